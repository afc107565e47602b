// [nle, log_det_sum, quad_sum] = markov_evidence_terms(hyp, noise, x, y, V, Phi, Q)
#include "compat/evidence/evidence.hpp"
#include "host/gateway.hpp"

namespace markovgp::gateways {

void markov_evidence_terms(host::Call& call)
{
    enum { hyp, noise, x, y, V, Phi, Q };
    call.check_input_count(7);
    call.check_sizes(call.rows(hyp) == 2 && call.rows(x) == call.rows(y));
    call.check_columns(call.cols(hyp) == 1 && call.cols(x) == 1 && call.cols(y) == 1);
    call.check_output_count(3);

    // The step count comes from the noise vector; it must match y, or y would be overrun.
    call.require_matching_rows(noise, "noise", y, "y");
    const std::int32_t T = call.row_count(noise, "noise");
    const double* variances = call.real_values(noise, "noise", T);
    const double* targets = call.real_values(y, "y", T);
    const StateSpaceModel model = call.state_space_model(V, Phi, Q, T);

    double* neg_log_evidence = call.scalar_output(0);
    double* log_det_sum = call.scalar_output(1);
    double* quad_sum = call.scalar_output(2);
    const EvidenceTerms e = evidence_terms(model, targets, variances);
    *neg_log_evidence = e.neg_log_evidence;
    *log_det_sum = e.log_det_sum;
    *quad_sum = e.quad_sum;
}

}  // namespace markovgp::gateways
