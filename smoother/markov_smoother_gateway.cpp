// [nle, means, covs, lag_covs] = markov_smoother(hyp, x, y, xs, V, Phi, Q)
#include "host/gateway.hpp"
#include "smoother/forward_backward.hpp"
#include "smoother/merge_inputs.hpp"
#include "smoother/smoothed_cells.hpp"

#include <cmath>

namespace markovgp::gateways {

void markov_smoother(host::Call& call)
{
    // The enumerators are zero-based argument positions and must keep the order of the call's
    // signature; the error texts count from 1, so xs is 3 here and 4 there.
    enum { hyp, x, y, xs, V, Phi, Q };
    call.check_input_count(7);
    call.check_sizes(call.rows(hyp) == 3 && call.rows(y) == call.rows(x));
    call.check_columns(call.cols(hyp) == 1 && call.cols(x) == 1 && call.cols(y) == 1 &&
                       call.cols(xs) == 1);
    call.check_output_count(4);

    const std::int32_t n = call.row_count(x, "x");
    const std::int32_t ns = call.row_count(xs, "xs");
    const double* log_params = call.real_values(hyp, "hyp", 3);
    const double* inputs = call.real_values(x, "x", n);
    const double* targets = call.real_values(y, "y", n);
    const double* test_inputs = call.real_values(xs, "xs", ns);
    // The host built Phi and Q for the merged order; unsorted inputs would silently disagree.
    if (!is_ascending(inputs, n))
        throw host::ArgumentError("x (argument 2) must be ascending, without NaN");
    if (!is_ascending(test_inputs, ns))
        throw host::ArgumentError("xs (argument 4) must be ascending, without NaN");
    // The sum is taken in 64 bits so that an oversized total is rejected before the 32-bit
    // addition below could overflow.
    if (std::int64_t{n} + ns > 2147483647)
        throw host::ArgumentError(
            "x and xs (arguments 2 and 4) have more than 2147483647 inputs together");
    const std::int32_t T = n + ns;
    // The model covers all T = n + ns merged steps, training and test: 5 training and 3 test
    // inputs need 8.
    const StateSpaceModel model = call.state_space_model(V, Phi, Q, T);

    double* neg_log_evidence = call.scalar_output(0);
    // Output 0 is the scalar evidence, so the cells start at output 1.
    SmoothedCells cells(call, 1, T, model.dim);
    const std::vector<std::uint8_t> observed = merge_inputs(inputs, n, test_inputs, ns);
    // The third hyperparameter is the log of the noise: a stored 0 gives exp(0) = 1.
    const FilterResult r =
        forward_backward(model, targets, ObservationNoise{std::exp(log_params[2]), nullptr},
                         observed.data(), "markov_smoother", cells.sink(), call.warnings());
    *neg_log_evidence = r.neg_log_evidence;
}

}  // namespace markovgp::gateways
