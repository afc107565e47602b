// [nle, grad, approximations] = markov_model_evidence(model, theta, x, y, pointvar)
//
// approximations: one row per approximate leaf in prefix order, [order, kernel error,
// tolerance, order meeting the tolerance (0: none)]; asked for, it replaces the warnings.
#include "host/gateway.hpp"
#include "model/model_evidence.hpp"
#include "model/model_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace markovgp::gateways {

void markov_model_evidence(host::Call& call)
{
    enum { description, theta, x, y, pointvar };
    call.check_input_count(5);
    check_model_shapes(call, description, theta, x, y, pointvar);
    call.check_output_range(1, 3);

    std::vector<model::Approximation> report;
    ModelInputs in = read_model_inputs(call, description, theta, x, y, pointvar, -1,
                                       call.output_count() == 3 ? &report : nullptr);

    // The evidence is computed before any output exists: a refusal (a filter that lost every
    // digit is one) leaves nothing created.
    std::vector<double> gradient;
    if (call.output_count() >= 2)
        gradient.resize(static_cast<std::size_t>(in.model.param_count()) + 1);
    double neg_log_evidence = 0;
    try {
        neg_log_evidence = model::model_evidence(in.model, in.theta, in.data,
                                                 gradient.empty() ? nullptr : gradient.data());
    } catch (const model::ModelError& e) {
        throw host::ArgumentError("theta",
                                  std::string("theta (argument 2) is out of range: ") + e.what());
    }
    // Finite inputs give a finite evidence in exact arithmetic; a filter that lost every digit
    // (a prior variance many orders beyond what the data pin down) is refused, not returned.
    if (!std::isfinite(neg_log_evidence))
        throw host::ArgumentError(
            "theta",
            "theta (argument 2) is out of range: the evidence cannot be computed in double "
            "precision at these hyperparameters (a prior variance too many orders of magnitude "
            "beyond the data's, such as a linear trend's slope variance of 1e300 at unit gaps)");

    *call.scalar_output(0) = neg_log_evidence;
    if (!gradient.empty()) {
        double* out = call.matrix_output(1, static_cast<std::int32_t>(gradient.size()), 1).data;
        std::copy(gradient.begin(), gradient.end(), out);
    }
    if (call.output_count() == 3) {
        const auto rows = static_cast<std::int32_t>(report.size());
        double* table = call.matrix_output(2, rows, 4).data;
        for (std::int32_t r = 0; r < rows; ++r) {
            table[r] = report[r].order;
            table[rows + r] = report[r].error;
            table[2 * rows + r] = report[r].leaf->tolerance;
            table[3 * rows + r] = report[r].required;
        }
    }
}

}  // namespace markovgp::gateways
