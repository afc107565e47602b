// [nle, means, covs, lag_covs] = markov_expect(hyp, x, y, V, Phi, Q)
// markov_expect_b: the same command in a second plug-in.
//
// The E-step of an EM fit: the smoothed moments of every step given all targets, in the layout
// markov_maximize takes. No targets (x and y with 0 rows): a zero evidence and empty 0 x 1 cells.
#include "compat/smoother/forward_backward.hpp"
#include "compat/smoother/smoothed_cells.hpp"
#include "host/gateway.hpp"

#include <cmath>

namespace markovgp::gateways {

namespace {

void expectation_step(host::Call& call)
{
    enum { hyp, x, y, V, Phi, Q };
    call.check_input_count(6);
    call.check_sizes(call.rows(hyp) == 3 && call.rows(y) == call.rows(x));
    call.check_columns(call.cols(hyp) == 1 && call.cols(x) == 1 && call.cols(y) == 1);
    call.check_output_count(4);

    const std::int32_t N = call.row_count(x, "x");
    const double* log_params = call.real_values(hyp, "hyp", 3);
    const double* targets = call.real_values(y, "y", N);
    const StateSpaceModel model = call.state_space_model(V, Phi, Q, N);

    double* neg_log_evidence = call.scalar_output(0);
    SmoothedCells cells(call, 1, N, model.dim);
    const FilterResult r =
        forward_backward(model, targets, ObservationNoise{std::exp(log_params[2]), nullptr},
                         nullptr, "markov_matern", cells.sink(), call.warnings());
    *neg_log_evidence = r.neg_log_evidence;
}

}  // namespace

void markov_expect(host::Call& call) { expectation_step(call); }
void markov_expect_b(host::Call& call) { expectation_step(call); }

}  // namespace markovgp::gateways
