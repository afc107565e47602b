// The negative log evidence of a composed model and its gradient in every hyperparameter: a
// Kalman filter over the sorted inputs, and for the gradient a reverse-mode pass through the
// same filter. The reverse pass needs each step's filtered moments in reverse order; they are
// recomputed a segment at a time from checkpoints kept by the forward pass, so the memory is
// O(sqrt(T) D^2) rather than O(T D^2), for the price of one more forward pass.
#pragma once

#include "model/composed_model.hpp"

#include <cstdint>

namespace markovgp::model {

// The observations: x sorted (non-decreasing) and finite; y with NaN where a target is missing
// (left out of the evidence exactly); point_noise (optional, may be null) the per-point noise
// variances added to the model's noise variance. Each has `count` entries.
struct Observations {
    const double* x = nullptr;
    const double* y = nullptr;
    const double* point_noise = nullptr;
    std::int64_t count = 0;
};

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

// The variance unit an evidence filter works in, set on the model: the noise variance in it, the
// factors that bring per-point variances and targets into it, and each observed step's constant
// log(2 pi unit) / 2 of -log p.
struct VarianceUnit {
    double noise = 0;
    double inv_unit = 1, inv_root_unit = 1;
    double step_constant = 0;

    // Step k's noise variance and target in the unit.
    double noise_at(const Observations& data, std::int64_t k) const
    {
        return data.point_noise != nullptr ? noise + data.point_noise[k] * inv_unit : noise;
    }
    double target(const Observations& data, std::int64_t k) const
    {
        return data.y[k] * inv_root_unit;
    }
};
VarianceUnit work_in_variance_unit(ComposedModel& model, double noise);

}  // namespace markovgp::model
