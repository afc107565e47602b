// [nle, means, covs, lag_covs, quad_sum, log_det_sum] =
//     markov_smoother_pointnoise(hyp, noise, x, y, xs, V, Phi, Q)
#include "host/gateway.hpp"
#include "smoother/forward_backward.hpp"
#include "smoother/merge_inputs.hpp"
#include "smoother/smoothed_cells.hpp"

namespace markovgp::gateways {

void markov_smoother_pointnoise(host::Call& call)
{
    enum { hyp, noise, x, y, xs, V, Phi, Q };
    call.check_input_count(8);
    // hyp has two rows here because the noise is an argument of its own, not a third
    // hyperparameter.
    call.check_sizes(call.rows(hyp) == 2 && call.rows(x) == call.rows(y));
    call.check_columns(call.cols(hyp) == 1 && call.cols(x) == 1 && call.cols(y) == 1 &&
                       call.cols(xs) == 1);
    call.check_output_count(6);

    const std::int32_t n = call.row_count(x, "x");
    const std::int32_t ns = call.row_count(xs, "xs");
    // One variance per training point, or the filter would read past the end of the vector.
    call.require_matching_rows(noise, "noise", y, "y");
    const double* variances = call.real_values(noise, "noise", n);
    const double* inputs = call.real_values(x, "x", n);
    const double* targets = call.real_values(y, "y", n);
    const double* test_inputs = call.real_values(xs, "xs", ns);
    if (!is_ascending(inputs, n))
        throw host::ArgumentError("x (argument 3) must be ascending, without NaN");
    if (!is_ascending(test_inputs, ns))
        throw host::ArgumentError("xs (argument 5) must be ascending, without NaN");
    // Widened to 64 bits first: n = 2147483647 with ns = 1 would overflow a 32-bit sum, and T
    // below must fit in 32 bits.
    if (std::int64_t{n} + ns > 2147483647)
        throw host::ArgumentError(
            "x and xs (arguments 3 and 5) have more than 2147483647 inputs together");
    const std::int32_t T = n + ns;
    const StateSpaceModel model = call.state_space_model(V, Phi, Q, T);

    double* neg_log_evidence = call.scalar_output(0);
    // Outputs 1 to 3 belong to the cells, which is why the two sums follow at 4 and 5.
    SmoothedCells cells(call, 1, T, model.dim);
    double* quad_sum = call.scalar_output(4);
    double* log_det_sum = call.scalar_output(5);
    // Marks which merged steps carry a training target; the targets array has just n values for T
    // steps, so the smoother needs these flags to pair them up.
    const std::vector<std::uint8_t> observed = merge_inputs(inputs, n, test_inputs, ns);
    // The scalar noise is left at zero and the pointer supplies the variances; they are indexed
    // like x and y, not by merged step.
    const FilterResult r =
        forward_backward(model, targets, ObservationNoise{0.0, variances}, observed.data(),
                         "markov_smoother", cells.sink(), call.warnings());
    *neg_log_evidence = r.neg_log_evidence;
    *quad_sum = r.quad_sum;
    *log_det_sum = r.log_det_sum;
}

}  // namespace markovgp::gateways
