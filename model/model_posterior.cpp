/*
 * Turns a selection of top-level parts into observation rows and hands them to the smoothing pass
 * that fits the model's state size. The overload taking observations only wraps them as Gaussian
 * sites and calls the other, so both share one path. That path builds a value row, adds a
 * derivative row if a test input asks for one, and then runs the pass. A pass that reports failure
 * leaves NaN in the results.
 */
#include "model/model_posterior.hpp"

#include "model/cpu_dispatch.hpp"
#include "model/size_passes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace markovgp::model {

TermOrigins term_origins(const ParsedModel& parsed)
{
    TermOrigins o;
    o.part_count = parsed.root.code == kSum ? static_cast<int>(parsed.root.parts.size()) : 1;
    return o;
}

RowVector selected_observation(ComposedModel& model, const TermOrigins& origins,
                               const double* theta, const std::vector<int>& parts, bool derivative)
{
    if (origins.part_count != model.part_count())
        throw ModelError("the term origins do not belong to this model");
    for (const int p : parts)
        if (p < 0 || p >= model.part_count())
            throw ModelError("part", "part " + std::to_string(p + 1) +
                                         " is not a top-level part of the model (it has " +
                                         std::to_string(model.part_count()) + ")");
    // The rows are read only after this call, because the derivative row H F depends on the drift
    // at theta. The model stays at theta afterwards.
    model.set_params(theta);
    const RowVector all = derivative ? model.derivative_observation() : model.observation();
    // The row keeps the full state dimension: an unselected term stays in the model and merely
    // contributes zero here. With terms of dimension 2 and 3 as parts 0 and 1, selecting part 1
    // leaves entries 0 and 1 zero and copies entries 2 to 4.
    RowVector h = RowVector::Zero(model.dim());
    for (const Term& term : model.terms()) {
        if (!parts.empty() && std::find(parts.begin(), parts.end(), term.part) == parts.end())
            continue;
        // Tested after the skip above, so a term without a derivative refuses the request only
        // when it is itself selected.
        if (derivative && term.underivable)
            throw ModelError("derivative",
                             std::string(term.underivable) +
                                 " has no derivative: its paths are not differentiable (part " +
                                 std::to_string(term.part + 1) + ")");
        h.segment(term.offset, term.dim) = all.segment(term.offset, term.dim);
    }
    return h;
}

void model_posterior(ComposedModel& model, const TermOrigins& origins, const double* theta,
                     const Observations& data, const std::vector<int>& parts,
                     const Predictions& out)
{
    model_posterior(model, origins, theta, gaussian_noise(model, theta, data), parts, out);
}

void model_posterior(ComposedModel& model, const TermOrigins& origins, const double* theta,
                     const ObservationModel& sites, const std::vector<int>& parts,
                     const Predictions& out)
{
    if (out.covariance && out.count > max_covariance_inputs)
        throw ModelError(
            "xs", "the covariance of more than " + std::to_string(max_covariance_inputs) +
                      " test inputs is not given (there are " + std::to_string(out.count) + ")");
    const bool any_derivative =
        out.derivative &&
        std::any_of(out.derivative, out.derivative + out.count, [](bool d) { return d; });
    RowVector h[2];
    h[0] = selected_observation(model, origins, theta, parts, false);
    // Without a flagged input the value row stands in, so a selection that has no derivative can
    // still be asked for values.
    h[1] = any_derivative ? selected_observation(model, origins, theta, parts, true) : h[0];
    const bool ok = with_state_size(model.dim(), [&](auto size) {
        constexpr int N = decltype(size)::value;
        if constexpr (N == Eigen::Dynamic)
            return dynamic_passes().posterior(model, theta, sites, h, out);
        else
            return chain::ChainPasses<N>::posterior(model, theta, sites, h, out);
    });
    // Anything the pass wrote before failing is overwritten. Mean and variance must point to count
    // entries, while covariance may be null.
    if (!ok) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill(out.mean, out.mean + out.count, nan);
        std::fill(out.variance, out.variance + out.count, nan);
        if (out.covariance) std::fill(out.covariance, out.covariance + out.count * out.count, nan);
    }
}

}  // namespace markovgp::model
