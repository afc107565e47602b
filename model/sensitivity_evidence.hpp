// The evidence and its gradient by forward sensitivities: the filter carries the derivatives of
// its moments in every hyperparameter, in one pass with no stored moments. For small states and
// few hyperparameters this costs less than the reverse pass with its recomputed segments
// (model_evidence.cpp chooses).
#pragma once

#include "model/model_evidence.hpp"

namespace markovgp::model {

// The largest state dimension the sensitivity filter takes (compile-time sizes 1 .. this).
constexpr int max_sensitivity_dim = 6;  // max_fixed_state_dim (model/size_passes.hpp)

// As model_evidence with a gradient (not null), for model.dim() <= max_sensitivity_dim.
// With `second`, targets at the same inputs with the same variances and missing targets, the
// gradient is of log|K + R| / 2 + t' (K + R)^-1 t2 / 2 (t2 the second's targets) instead, whose
// quadratic term is bilinear: -a' dK a2 / 2 + tr((K + R)^-1 dK) / 2, a and a2 the two targets'
// weights, in one pass (the Laplace evidence's gradient needs it); the value returned is then
// not an evidence.
double sensitivity_evidence(ComposedModel& model, const double* theta,
                            const ObservationModel& sites, double* gradient,
                            const ObservationModel* second = nullptr);

// The same for site variances of either sign (an expectation propagation's sites): -log |Z| as
// smooth_signed_sites gives it, and its gradient in the kernel's hyperparameters; +Inf and NaN
// where an innovation variance is too near 0 to be trusted.
double signed_sensitivity_evidence(ComposedModel& model, const double* theta,
                                   const ObservationModel& sites, double* gradient);

}  // namespace markovgp::model
