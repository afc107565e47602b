// [mu, var, C] = markov_model_posterior(model, theta, x, y, pointvar, xs, part [, options])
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

using model_inputs_detail::reject;

}  // namespace

// Computes the mean, variance and, on request, covariance of the selected model parts at the test
// inputs, given the data. Arguments are read and checked first, and output sizes next, so most
// refusals come before the pass starts. The pass writes through the pointers held in out, which
// lead either straight to the host's matrices or to local vectors copied over at the end.
void markov_model_posterior(host::Call& call)
{
    enum { description, theta, x, y, pointvar, xs, part, options };
    call.check_input_range(7, 8);
    check_model_shapes(call, description, theta, x, y, pointvar, xs);
    call.check_output_range(1, 3);
    const bool signed_sites = read_signed_sites(call, options);

    ModelInputs in =
        read_model_inputs(call, description, theta, x, y, pointvar, xs, nullptr, signed_sites);
    const model::TermOrigins origins = model::term_origins(in.parsed);
    // Held in this scope so that flags stored here by read_test_inputs last until the pass is done
    // with out.
    std::unique_ptr<bool[]> derivative;
    model::Predictions out = read_test_inputs<model::Predictions>(call, xs, derivative);
    const std::vector<int> parts = read_parts(call, part, origins);
    // The covariance takes count squared doubles: 10,000 test inputs would need 800 MB.
    if (call.output_count() == 3 && out.count > model::max_covariance_inputs)
        reject(xs, "xs",
               "has " + std::to_string(out.count) + " test inputs: their covariance (output 3) " +
                   "is given for at most " + std::to_string(model::max_covariance_inputs));
    check_selection(xs, part, in, origins, parts, out.x, out.derivative, out.count);

    // Must precede the narrowing of out.count to 32 bits below. The variance has the mean's shape,
    // so slot 1 needs no check of its own.
    call.require_output_fits(0, out.count, 1);
    if (call.output_count() == 3) call.require_output_fits(2, out.count, out.count);
    const auto M = static_cast<std::int32_t>(out.count);
    const auto count = static_cast<std::size_t>(out.count);
    // Sites of either sign can prove improper only in the pass: their results are staged and
    // the outputs made after it, so that the refusal leaves nothing created. Ordinary sites
    // write into the outputs themselves.
    std::vector<double> staged_mean, staged_variance, staged_covariance;
    if (signed_sites) {
        staged_mean.resize(count);
        out.mean = staged_mean.data();
    } else {
        out.mean = call.matrix_output(0, M, 1).data;
    }
    if (call.output_count() >= 2 && !signed_sites) {
        out.variance = call.matrix_output(1, M, 1).data;
    } else {
        // Also reached by ordinary sites when only the mean is asked for: out.variance then points
        // to scratch that is dropped on return.
        staged_variance.resize(count);
        out.variance = staged_variance.data();
    }
    if (call.output_count() == 3) {
        if (signed_sites) {
            staged_covariance.resize(count * count);
            out.covariance = staged_covariance.data();
        } else {
            out.covariance = call.matrix_output(2, M, M).data;
        }
    }
    const model::ObservationModel noise = model::gaussian_noise(in.model, in.theta, in.data);
    try {
        model::model_posterior(in.model, origins, in.theta,
                               signed_sites ? noise.with_signed_variances() : noise, parts, out);
    } catch (const model::ModelError& e) {
        // Sites of either sign whose posterior is not proper.
        if (e.id() != "pointvar") throw;
        // Only the id "pointvar" becomes an argument error; other model errors pass on unchanged.
        reject(pointvar, "pointvar", std::string("is refused: ") + e.what());
    }
    if (!signed_sites) return;
    std::copy(staged_mean.begin(), staged_mean.end(), call.matrix_output(0, M, 1).data);
    // The variance was staged even for a one-output call, so the output count decides whether it
    // is copied.
    if (call.output_count() >= 2)
        std::copy(staged_variance.begin(), staged_variance.end(), call.matrix_output(1, M, 1).data);
    if (call.output_count() == 3)
        std::copy(staged_covariance.begin(), staged_covariance.end(),
                  call.matrix_output(2, M, M).data);
}

}  // namespace markovgp::gateways
