// [mu, var, C] = markov_model_posterior(model, theta, x, y, pointvar, xs, part)
#include "host/gateway.hpp"
#include "model/model_inputs.hpp"
#include "model/model_posterior.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace markovgp::gateways {

namespace {

[[noreturn]] void reject(int arg, const char* name, const std::string& problem)
{
    throw host::ArgumentError(std::string(name) + " (argument " + std::to_string(arg + 1) + ") " +
                              problem);
}

// The test inputs: an M x 1 column of finite values, or M x 2 with a second column of 0 (the
// value) or 1 (the derivative) per input, whose flags go to `derivative`.
model::Predictions read_test_inputs(host::Call& call, int arg, std::unique_ptr<bool[]>& derivative)
{
    model::Predictions p;
    p.count = call.row_count(arg, "xs");
    const std::int64_t columns = call.cols(arg);
    p.x = call.real_values(arg, "xs", p.count * columns);
    for (std::int64_t k = 0; k < p.count; ++k)
        if (!std::isfinite(p.x[k]))
            reject(arg, "xs", "must be finite (entry " + std::to_string(k + 1) + ")");
    if (columns == 2) {
        derivative =
            std::make_unique<bool[]>(static_cast<std::size_t>(std::max<std::int64_t>(p.count, 1)));
        for (std::int64_t k = 0; k < p.count; ++k) {
            const double order = p.x[p.count + k];
            if (order != 0 && order != 1)
                reject(arg, "xs",
                       "must have 0 (value) or 1 (derivative) in its second column (row " +
                           std::to_string(k + 1) + ")");
            derivative[k] = order == 1;
        }
        p.derivative = derivative.get();
    }
    return p;
}

// The selected top-level parts, 0-based: [] for all, else distinct 1-based indices.
std::vector<int> read_parts(host::Call& call, int arg, const model::TermOrigins& origins)
{
    const std::int64_t n = call.rows(arg) * call.cols(arg);
    if (n > 0 && call.rows(arg) != 1 && call.cols(arg) != 1)
        reject(arg, "part", "must be a vector of part indices or []");
    const double* values = call.real_values(arg, "part", n);
    const std::string range = origins.part_count == 1
                                  ? "be [] or 1: the model's root is not a sum"
                                  : "hold indices of the model's top-level parts, 1 to " +
                                        std::to_string(origins.part_count);
    std::vector<int> parts;
    for (std::int64_t k = 0; k < n; ++k) {
        const double v = values[k];
        if (!(v >= 1 && v <= origins.part_count) || v != std::floor(v))
            reject(arg, "part", "must " + range + " (entry " + std::to_string(k + 1) + ")");
        const int p = static_cast<int>(v) - 1;
        for (const int earlier : parts)
            if (earlier == p)
                reject(arg, "part",
                       "must not name a part twice (entry " + std::to_string(k + 1) + ")");
        parts.push_back(p);
    }
    return parts;
}

}  // namespace

void markov_model_posterior(host::Call& call)
{
    enum { description, theta, x, y, pointvar, xs, part };
    call.check_input_count(7);
    call.check_sizes(call.rows(y) == call.rows(x) &&
                     (call.rows(pointvar) == 0 || call.rows(pointvar) == call.rows(x)));
    call.check_columns(call.cols(description) == 1 && call.cols(theta) == 1 && call.cols(x) == 1 &&
                       call.cols(y) == 1 &&
                       (call.rows(pointvar) == 0 || call.cols(pointvar) == 1) &&
                       (call.cols(xs) == 1 || call.cols(xs) == 2));
    call.check_output_range(1, 3);

    ModelInputs in = read_model_inputs(call, description, theta, x, y, pointvar);
    // Already checked by read_model_inputs: parsing again only recovers the tree.
    const model::ParsedModel parsed = model::parse_description(
        call.real_values(description, "model", call.rows(description)), call.rows(description));
    const model::TermOrigins origins = model::term_origins(parsed);
    std::unique_ptr<bool[]> derivative;
    model::Predictions out = read_test_inputs(call, xs, derivative);
    const std::vector<int> parts = read_parts(call, part, origins);
    if (call.output_count() == 3 && out.count > model::max_covariance_inputs)
        reject(xs, "xs",
               "has " + std::to_string(out.count) + " test inputs: their covariance (output 3) " +
                   "is given for at most " + std::to_string(model::max_covariance_inputs));
    try {
        model::selected_observation(in.model, origins, in.theta, parts, derivative != nullptr);
    } catch (const model::ModelError& e) {
        reject(derivative ? xs : part, derivative ? "xs" : "part",
               std::string("asks for what the model cannot give: ") + e.what());
    }

    call.require_output_fits(0, out.count, 1);
    out.mean = call.matrix_output(0, static_cast<std::int32_t>(out.count), 1).data;
    std::vector<double> unreported;
    if (call.output_count() >= 2) {
        out.variance = call.matrix_output(1, static_cast<std::int32_t>(out.count), 1).data;
    } else {
        unreported.resize(static_cast<std::size_t>(out.count));
        out.variance = unreported.data();
    }
    if (call.output_count() == 3) {
        call.require_output_fits(2, out.count, out.count);
        const auto M = static_cast<std::int32_t>(out.count);
        out.covariance = call.matrix_output(2, M, M).data;
    }
    model::model_posterior(in.model, origins, in.theta, in.data, parts, out);
}

}  // namespace markovgp::gateways
