// [nle, means, covs, lag_covs] = markov_smoother(hyp, x, y, xs, V, Phi, Q)
#include "compat/smoother/forward_backward.hpp"
#include "compat/smoother/merged_inputs.hpp"
#include "compat/smoother/smoothed_cells.hpp"
#include "host/gateway.hpp"

#include <cmath>

namespace markovgp::gateways {

void markov_smoother(host::Call& call)
{
    enum { hyp, x, y, xs, V, Phi, Q };
    call.check_input_count(7);
    call.check_sizes(call.rows(hyp) == 3 && call.rows(y) == call.rows(x));
    call.check_columns(call.cols(hyp) == 1 && call.cols(x) == 1 && call.cols(y) == 1 &&
                       call.cols(xs) == 1);
    call.check_output_count(4);

    // Only the third entry is used below, as the logarithm of the one noise variance shared by all
    // observed steps.
    const double* log_params = call.real_values(hyp, "hyp", 3);
    const MergedInputs in = read_merged_inputs(call, x, xs);
    const double* targets = call.real_values(y, "y", in.n);
    // Sized for the merged sequence of training and test steps, not for the training inputs alone.
    const StateSpaceModel model = call.state_space_model(V, Phi, Q, in.steps);

    double* neg_log_evidence = call.scalar_output(0);
    // Takes output slots 1 to 3, filled from the last step to the first while forward_backward
    // runs.
    SmoothedCells cells(call, 1, in.steps, model.dim);
    // The flags pair targets with steps: x = {1, 3} and xs = {2} give 1, 0, 1, so step 1 is only
    // predicted and y[1] is used at step 2.
    const std::vector<std::uint8_t> observed = merge_inputs(in.x, in.n, in.xs, in.ns);
    const FilterResult r =
        forward_backward(model, targets, ObservationNoise{std::exp(log_params[2]), nullptr},
                         observed.data(), "markov_smoother", cells.sink(), call.warnings());
    *neg_log_evidence = r.neg_log_evidence;
}

}  // namespace markovgp::gateways
