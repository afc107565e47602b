// [nle, means, covs, lag_covs, quad_sum, log_det_sum] =
//     markov_smoother_pointnoise(hyp, noise, x, y, xs, V, Phi, Q)
#include "compat/smoother/forward_backward.hpp"
#include "compat/smoother/merged_inputs.hpp"
#include "compat/smoother/smoothed_cells.hpp"
#include "host/gateway.hpp"

namespace markovgp::gateways {

void markov_smoother_pointnoise(host::Call& call)
{
    enum { hyp, noise, x, y, xs, V, Phi, Q };
    call.check_input_count(8);
    call.check_sizes(call.rows(hyp) == 2 && call.rows(x) == call.rows(y));
    call.check_columns(call.cols(hyp) == 1 && call.cols(x) == 1 && call.cols(y) == 1 &&
                       call.cols(xs) == 1);
    call.check_output_count(6);

    // One variance per training point, or the filter would read past the end of the vector.
    call.require_matching_rows(noise, "noise", y, "y");
    const MergedInputs in = read_merged_inputs(call, x, xs);
    const double* variances = call.real_values(noise, "noise", in.n);
    const double* targets = call.real_values(y, "y", in.n);
    const StateSpaceModel model = call.state_space_model(V, Phi, Q, in.steps);

    double* neg_log_evidence = call.scalar_output(0);
    SmoothedCells cells(call, 1, in.steps, model.dim);
    double* quad_sum = call.scalar_output(4);
    double* log_det_sum = call.scalar_output(5);
    const std::vector<std::uint8_t> observed = merge_inputs(in.x, in.n, in.xs, in.ns);
    const FilterResult r =
        forward_backward(model, targets, ObservationNoise{0.0, variances}, observed.data(),
                         "markov_smoother", cells.sink(), call.warnings());
    *neg_log_evidence = r.neg_log_evidence;
    *quad_sum = r.quad_sum;
    *log_det_sum = r.log_det_sum;
}

}  // namespace markovgp::gateways
