/*
 * Two thin wrappers around a single kalman_filter call, which differ in whether the noise is one
 * shared variance or an array with one per step, and in which sums they return.
 */
#include "compat/evidence/evidence.hpp"

namespace markovgp {

Evidence negative_log_evidence(const StateSpaceModel& model, const double* y, double sigma2)
{
    const FilterResult r =
        kalman_filter(model, y, ObservationNoise{sigma2, nullptr}, nullptr, nullptr);
    return Evidence{r.neg_log_evidence, r.half_quad_sum};
}

EvidenceTerms evidence_terms(const StateSpaceModel& model, const double* y, const double* noise)
{
    const FilterResult r = kalman_filter(model, y, ObservationNoise{0.0, noise}, nullptr, nullptr);
    return EvidenceTerms{r.neg_log_evidence, r.log_det_sum, r.quad_sum};
}

}  // namespace markovgp
