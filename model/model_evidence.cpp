#include "model/model_evidence.hpp"

#include "model/cpu_dispatch.hpp"
#include "model/leaf_sums.hpp"
#include "model/sensitivity_evidence.hpp"
#include "model/size_passes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace markovgp::model {

std::int64_t reverse_record_budget = std::int64_t{256} << 20;
bool single_leaf_passes = true;

double evidence_variance_unit(const ComposedModel& model, double noise)
{
    const double scale = model.prior_variance() + noise;
    if (!(scale < 0x1p100 && scale > 0x1p-100) && scale > 0 && std::isfinite(scale))
        return std::ldexp(1.0, 2 * static_cast<int>(std::lround(0.5 * std::log2(scale))));
    return 1;
}

void work_in_variance_unit(ComposedModel& model, ObservationModel& sites)
{
    const double unit = evidence_variance_unit(model, sites.shared_variance());
    model.set_variance_unit(unit);
    sites.set_variance_unit(unit);
}

namespace {

double evaluate(ComposedModel& model, const double* theta, const ObservationModel& sites,
                double* gradient)
{
    // Sites of either sign take the general filter, the one pass of every size that has their
    // mode; the compiled passes (a leaf alone, a sum of a few) have not.
    const bool ordinary = !sites.signed_variances();
    if (single_leaf_passes && ordinary) {
        // A kernel alone: its own pass, with its step inlined.
        if (const Leaf* leaf = model.single_leaf(); leaf != nullptr)
            if (const SingleLeafPass pass = leaf->single_leaf_pass())
                return pass(model, theta, sites, gradient);
        // A sum of a few small leaves: its combination's own pass, where one is compiled.
        if (const SingleLeafPass pass = leaf_sum_pass(model))
            return pass(model, theta, sites, gradient);
    }
    // One small block (a single kernel): carrying the derivatives forward costs less than the
    // reverse pass with its recomputed segments (65 against 130 ns a step for Matern-3/2); with
    // more blocks or hyperparameters the reverse pass is the cheaper one.
    if (gradient != nullptr && model.terms().size() == 1 && model.dim() <= max_sensitivity_dim &&
        ordinary)
        return sensitivity_evidence(model, theta, sites, gradient);
    return with_state_size(model.dim(), [&](auto size) {
        constexpr int N = decltype(size)::value;
        if constexpr (N == Eigen::Dynamic)
            return dynamic_passes().evidence(model, theta, sites, gradient);
        else
            return filter::EvidencePass<N>::run(model, theta, sites, gradient);
    });
}

// A finite evidence whose gradient over- or underflows somewhere (the derivative in a cosine's
// period of 1e-300 over unit gaps is of order 1e600) is refused rather than returned with a NaN.
double checked(double nle, const ComposedModel& model, const ObservationModel& sites,
               const double* gradient)
{
    if (gradient == nullptr || !std::isfinite(nle)) return nle;
    for (int j = 0; j < model.param_count() + sites.param_count(); ++j)
        if (!std::isfinite(gradient[j]))
            throw ModelError("the evidence's derivative in hyperparameter " +
                             std::to_string(j + 1) + " cannot be represented (it overflows)");
    return nle;
}

}  // namespace

double model_evidence(ComposedModel& model, const double* theta, const ObservationModel& sites,
                      double* gradient)
{
    return checked(evaluate(model, theta, sites, gradient), model, sites, gradient);
}

double model_evidence(ComposedModel& model, const double* theta, const Observations& data,
                      double* gradient)
{
    return model_evidence(model, theta, gaussian_noise(model, theta, data), gradient);
}

}  // namespace markovgp::model
