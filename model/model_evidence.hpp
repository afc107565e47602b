// The negative log evidence of a composed model and its gradient in every hyperparameter: a
// Kalman filter over the sorted inputs, and for the gradient a reverse-mode pass through the
// same filter. The reverse pass needs what each step made in reverse order: the forward pass
// keeps it for as many of the last steps as reverse_record_budget allows, and before them
// checkpoints from which the reverse pass recomputes the steps a segment at a time (memory
// O(sqrt(T) D^2) for those, for the price of one more forward pass over them).
#pragma once

#include "model/composed_model.hpp"
#include "model/observation_model.hpp"

#include <cstdint>

namespace markovgp::model {

// The bytes the gradient's forward pass may keep for its reverse pass (256 MB; a D-state model
// needs about 8 (D^2 + 2 D + 2) per step). Lowered only by tests, to exercise the recomputation.
extern std::int64_t reverse_record_budget;
// Whether a model of one leaf runs on the leaf's own pass (Leaf::single_leaf_pass) where it has
// one, and a sum of a few leaves on its combination's (model/leaf_sums.hpp); turned off only by
// tests and benchmarks, to compare them with the general filter.
extern bool single_leaf_passes;

// -log p(y | theta), theta = the model's hyperparameters followed by the noise variance
// (model.param_count() + 1 values). When gradient is not null it receives the derivatives
// in each entry of theta (param_count() + 1 values). Where an innovation variance is not
// positive and finite the evidence is +Inf and the gradient NaN. Throws ModelError, naming the
// hyperparameter, where the evidence is finite but a derivative cannot be represented.
double model_evidence(ComposedModel& model, const double* theta, const Observations& data,
                      double* gradient);

// The variance unit (ComposedModel::set_variance_unit) an evidence filter works in at the
// model's hyperparameters and noise variance: 1 for a prior variance of y between 2^-100 and
// 2^100, else the power of 4 nearest it, so that variances of 1e-300 or 1e300 and the data's
// squares (of 1e-150 or 1e150) neither under- nor overflow where they multiply.
double evidence_variance_unit(const ComposedModel& model, double noise);

// The Gaussian likelihood whose noise variance is theta's entry after the kernel's
// (theta[model.param_count()]), with the data's per-point noise.
inline ObservationModel gaussian_noise(const ComposedModel& model, const double* theta,
                                       const Observations& data)
{
    return ObservationModel::gaussian(data, theta[model.param_count()]);
}

// Sets the variance unit of evidence_variance_unit on the model and the sites alike.
void work_in_variance_unit(ComposedModel& model, ObservationModel& sites);

// The same with the sites in place of the Gaussian noise: theta holds the kernel's
// hyperparameters alone (the sites hold their own), and the gradient the derivatives in those
// and then in the sites' hyperparameters (model.param_count() + sites.param_count() values).
// For signed sites (ObservationModel::signed_sites) -log |Z|, +Inf where an innovation variance
// cancels to within rounding.
double model_evidence(ComposedModel& model, const double* theta, const ObservationModel& sites,
                      double* gradient);

}  // namespace markovgp::model
