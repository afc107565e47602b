// [nle, half_quad] = markov_evidence(hyp, x, y, V, Phi, Q)
#include "compat/evidence/evidence.hpp"
#include "host/gateway.hpp"

#include <cmath>

namespace markovgp::gateways {

void markov_evidence(host::Call& call)
{
    enum { hyp, x, y, V, Phi, Q };
    call.check_input_count(6);
    call.check_sizes(call.rows(hyp) == 3 && call.rows(y) == call.rows(x));
    call.check_columns(call.cols(hyp) == 1 && call.cols(x) == 1 && call.cols(y) == 1);
    call.check_output_count(2);

    const std::int32_t T = call.row_count(x, "x");
    const double* log_params = call.real_values(hyp, "hyp", 3);
    // T was counted on x, but check_sizes has already required y to have as many rows, so the same
    // count holds for the targets.
    const double* targets = call.real_values(y, "y", T);
    const StateSpaceModel model = call.state_space_model(V, Phi, Q, T);

    double* neg_log_evidence = call.scalar_output(0);
    double* half_quad_sum = call.scalar_output(1);
    // Only the third hyperparameter is read here, as a log variance: 0 means a noise variance of
    // 1. The other two have no effect, since the dynamics arrive ready-made in V, Phi and Q.
    const Evidence e = negative_log_evidence(model, targets, std::exp(log_params[2]));
    *neg_log_evidence = e.neg_log_evidence;
    *half_quad_sum = e.half_quad_sum;
}

}  // namespace markovgp::gateways
