/*
 * Draws posterior paths by the same route as the posterior's mean and variance: observations
 * become Gaussian sites, the selection becomes a value row and perhaps a derivative row, and the
 * pass for the model's state size fills the output. If that pass reports failure, the whole output
 * becomes NaN.
 */
#include "model/model_sampler.hpp"

#include "core/normal_stream.hpp"
#include "model/cpu_dispatch.hpp"
#include "model/size_passes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace markovgp::model {

void model_sampler(ComposedModel& model, const TermOrigins& origins, const double* theta,
                   const Observations& data, const std::vector<int>& parts,
                   const PathRequest& request)
{
    model_sampler(model, origins, theta, gaussian_noise(model, theta, data), parts, request);
}

void model_sampler(ComposedModel& model, const TermOrigins& origins, const double* theta,
                   const ObservationModel& sites, const std::vector<int>& parts,
                   const PathRequest& request)
{
    const bool any_derivative =
        request.derivative && std::any_of(request.derivative, request.derivative + request.count,
                                          [](bool d) { return d; });
    RowVector h[2];
    h[0] = selected_observation(model, origins, theta, parts, false);
    h[1] = any_derivative ? selected_observation(model, origins, theta, parts, true) : h[0];
    // Comes after the rows are built, so a part out of range or a missing derivative still throws
    // when no path or test input is asked for.
    if (request.count == 0 || request.paths == 0) return;
    const bool ok = with_state_size(model.dim(), [&](auto size) {
        constexpr int N = decltype(size)::value;
        if constexpr (N == Eigen::Dynamic)
            return dynamic_passes().sample(model, theta, sites, h, request);
        else
            return chain::ChainPasses<N>::sample(model, theta, sites, h, request);
    });
    // Every path is overwritten, count times paths values in all.
    if (!ok)
        std::fill(request.out, request.out + request.count * request.paths,
                  std::numeric_limits<double>::quiet_NaN());
}

}  // namespace markovgp::model
