#include "core/kalman_filter.hpp"

#include "core/scratch.hpp"

#include <algorithm>
#include <cmath>

namespace markovgp {

FilterStore::FilterStore(std::int32_t step_count, std::int32_t dim)
    : filtered_means(boost::extents[step_count][dim]),
      filtered_covs(boost::extents[step_count][dim][dim]),
      transitions(boost::extents[std::max(step_count - 1, 0)][dim][dim]),
      predicted_covs(boost::extents[std::max(step_count - 1, 0)][dim][dim])
{
}

namespace {

const double log_2pi = std::log(6.283185307179586);

// The four sums, kept in locals while the steps run and copied into the result at the end.
struct Sums {
    double neg_log_evidence = 0.0;
    double half_quad_sum = 0.0;
    double log_det_sum = 0.0;
    double quad_sum = 0.0;
};

// Adds one observed step's terms to the four sums; log S and q / S are formed once.
inline void accumulate(Sums& sums, double S, double r)
{
    const double q = r * r;
    const double log_S = std::log(S);
    const double q_over_S = q / S;
    sums.neg_log_evidence += ((log_S + log_2pi) + q_over_S) * 0.5;
    sums.half_quad_sum += (q_over_S)*0.5;
    sums.log_det_sum += log_S;
    sums.quad_sum += q_over_S;
}

// Steps run in blocks: the model entries of a block are fetched first (one call per block
// rather than two per step), and for D >= 3 the innovation variances and residuals of its
// observed steps are added to the sums after it, in step order. The arithmetic of a block then
// makes no call (the logarithm is a library call, which clobbers every floating-point register),
// so its working values stay in registers; every sum still adds the same terms in the same
// order, so the results are the same bit for bit.
constexpr std::int32_t block_steps = 64;

// The filter's working values: m, P and K for the current step, and the step's prediction.
template <int FixedD>
struct FilterState {
    explicit FilterState(std::int32_t D) : m(D), K(D), mp(D), P(D * D), Pp(D * D), A(D * D) {}
    Scratch<FixedD> m, K, mp;
    Scratch<FixedD * FixedD> P, Pp, A;
};

// Step 0: prior mean zero and covariance V, observed with target y0 and noise sigma2 if asked.
template <int FixedD>
void first_step(std::int32_t D, const ColumnMajorMatrix& V, bool is_observed, double y0,
                double sigma2, FilterState<FixedD>& s, Sums& sums)
{
    if (!is_observed) {
        for (std::int32_t i = 0; i < D; ++i) {
            s.m[i] = 0.0;
            for (std::int32_t j = 0; j < D; ++j) s.P[i * D + j] = V(i, j);
        }
        return;
    }
    const double S = sigma2 + V(0, 0);
    const double r = y0 - 0.0;
    accumulate(sums, S, r);
    for (std::int32_t i = 0; i < D; ++i) s.K[i] = V(i, 0) / S;
    for (std::int32_t i = 0; i < D; ++i) s.m[i] = r * s.K[i];
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) s.P[i * D + j] = V(i, j) - V(0, j) * s.K[i];
}

// mp = Phi m and Pp = Q + (Phi P) Phi^T, every sum in increasing l from its starting value.
// phi, q: the model entries of the step, read in place (column-major: element (i, l) at
// i + l*D), which gives the same values as their row-major copies.
template <int FixedD>
inline void predict(std::int32_t D, const double* phi, const double* q, FilterState<FixedD>& s)
{
    for (std::int32_t i = 0; i < D; ++i) {
        double sum = 0.0;
        for (std::int32_t l = 0; l < D; ++l) sum += phi[i + l * D] * s.m[l];
        s.mp[i] = sum;
    }
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += s.P[l * D + j] * phi[i + l * D];
            s.A[i * D + j] = sum;
        }
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = q[i + j * D];
            for (std::int32_t l = 0; l < D; ++l) sum += s.A[i * D + l] * phi[j + l * D];
            s.Pp[i * D + j] = sum;
        }
}

// Conditions the prediction on target y with noise sigma2 (plain update, no symmetrisation).
// Returns the innovation variance S; the residual goes to r.
template <int FixedD>
inline double update(std::int32_t D, double y, double sigma2, FilterState<FixedD>& s, double& r)
{
    const double S = sigma2 + s.Pp[0];
    r = y - s.mp[0];
    for (std::int32_t i = 0; i < D; ++i) s.K[i] = s.Pp[i * D] / S;
    for (std::int32_t i = 0; i < D; ++i) s.m[i] = s.K[i] * r + s.mp[i];
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) s.P[i * D + j] = s.Pp[i * D + j] - s.Pp[j] * s.K[i];
    return S;
}

// A prediction-only step: the filtered moments are the predicted ones; the gain is kept.
template <int FixedD>
inline void skip_update(std::int32_t D, FilterState<FixedD>& s)
{
    for (std::int32_t i = 0; i < D; ++i) s.m[i] = s.mp[i];
    for (std::int32_t e = 0; e < D * D; ++e) s.P[e] = s.Pp[e];
}

template <int FixedD>
inline void store_filtered(std::int32_t D, std::int32_t t, FilterState<FixedD>& s,
                           FilterStore& store)
{
    double* m = store.filtered_means.data() + static_cast<std::ptrdiff_t>(t) * D;
    double* P = store.filtered_covs.data() + static_cast<std::ptrdiff_t>(t) * D * D;
    for (std::int32_t i = 0; i < D; ++i) m[i] = s.m[i];
    for (std::int32_t e = 0; e < D * D; ++e) P[e] = s.P[e];
}

template <int FixedD>
inline void store_step(std::int32_t D, std::int32_t k, const double* phi_k, FilterState<FixedD>& s,
                       FilterStore& store)
{
    host_to_rowmajor(phi_k, D, store.transitions.data() + static_cast<std::ptrdiff_t>(k) * D * D);
    double* Pp = store.predicted_covs.data() + static_cast<std::ptrdiff_t>(k) * D * D;
    for (std::int32_t e = 0; e < D * D; ++e) Pp[e] = s.Pp[e];
}

// What a run has to look at per step. evidence: every step observed, one noise variance, no
// store; evidence_terms: the same with one variance per step; general: any of the options. The
// specialised forms run the same operations without the per-step tests.
enum class Mode { evidence, evidence_terms, general };

template <int FixedD, Mode mode>
FilterResult run_filter(const StateSpaceModel& model, const double* targets,
                        const ObservationNoise& noise, const std::uint8_t* observed,
                        FilterStore* store)
{
    const std::int32_t D = FixedD > 0 ? FixedD : model.dim;
    const std::int32_t T = model.step_count;
    constexpr bool general = mode == Mode::general;
    Sums sums;
    FilterState<FixedD> s(D);
    host_to_rowmajor(model.V.data, D, s.P.data());  // the prior, which T = 0 returns as is
    auto is_observed = [&](std::int32_t t) {
        return !general || observed == nullptr || observed[t] != 0;
    };
    // In locals, so that the logarithm's call between two steps does not make them reloaded.
    const double one_variance = noise.variance;
    const double* const per_step = noise.per_step;
    auto variance = [&](std::int32_t c) {
        if constexpr (mode == Mode::evidence) return one_variance;
        if constexpr (mode == Mode::evidence_terms) return per_step[c];
        return per_step != nullptr ? per_step[c] : one_variance;
    };
    const bool storing = general && store != nullptr;
    // Up to D = 2 the logarithm overlaps best with the arithmetic of its own step; from D = 3
    // on, and at D = 2 with a variance per step, the arithmetic runs faster without calls between
    // the steps (see block_steps). Measured, not derived: bench/kalman_filter_bench.cpp.
    constexpr bool defer_sums = FixedD >= 3 || (mode == Mode::evidence_terms && FixedD == 2);

    std::int32_t c = 0;  // observed steps before the current one
    if (T > 0) {
        first_step(D, model.V, is_observed(0), is_observed(0) ? targets[0] : 0.0,
                   is_observed(0) ? variance(0) : 0.0, s, sums);
        if (is_observed(0)) ++c;
        if (storing) store_filtered(D, 0, s, *store);
    }
    const double* phis[block_steps];
    const double* qs[block_steps];
    double S_seen[block_steps];
    double r_seen[block_steps];
    for (std::int32_t first = 1; first < T; first += block_steps) {
        const std::int32_t count = std::min(block_steps, T - first);
        model.Phi.fetch(first - 1, count, phis);
        model.Q.fetch(first - 1, count, qs);
        std::int32_t seen = 0;
        for (std::int32_t b = 0; b < count; ++b) {
            const std::int32_t t = first + b;
            predict(D, phis[b], qs[b], s);
            if (is_observed(t)) {
                double r;
                const double S = update(D, targets[c], variance(c), s, r);
                if constexpr (defer_sums) {
                    S_seen[seen] = S;
                    r_seen[seen] = r;
                    ++seen;
                } else {
                    accumulate(sums, S, r);
                }
                ++c;
            } else {
                skip_update(D, s);
            }
            if (storing) {
                store_step(D, t - 1, phis[b], s, *store);
                store_filtered(D, t, s, *store);
            }
        }
        for (std::int32_t j = 0; j < seen; ++j) accumulate(sums, S_seen[j], r_seen[j]);
    }

    FilterResult result;
    result.neg_log_evidence = sums.neg_log_evidence;
    result.half_quad_sum = sums.half_quad_sum;
    result.log_det_sum = sums.log_det_sum;
    result.quad_sum = sums.quad_sum;
    result.gain.assign(s.K.data(), s.K.data() + D);
    result.filtered_mean.assign(s.m.data(), s.m.data() + D);
    result.filtered_cov.assign(s.P.data(), s.P.data() + D * D);
    return result;
}

template <int FixedD>
FilterResult run_any(const StateSpaceModel& model, const double* targets,
                     const ObservationNoise& noise, const std::uint8_t* observed,
                     FilterStore* store)
{
    if (observed == nullptr && store == nullptr) {
        if (noise.per_step == nullptr)
            return run_filter<FixedD, Mode::evidence>(model, targets, noise, observed, store);
        return run_filter<FixedD, Mode::evidence_terms>(model, targets, noise, observed, store);
    }
    return run_filter<FixedD, Mode::general>(model, targets, noise, observed, store);
}

}  // namespace

FilterResult kalman_filter(const StateSpaceModel& model, const double* targets,
                           const ObservationNoise& noise, const std::uint8_t* observed,
                           FilterStore* store)
{
    return with_fixed_dim(model.dim, [&](auto fixed) {
        return run_any<decltype(fixed)::value>(model, targets, noise, observed, store);
    });
}

FilterResult kalman_filter_generic(const StateSpaceModel& model, const double* targets,
                                   const ObservationNoise& noise, const std::uint8_t* observed,
                                   FilterStore* store)
{
    return run_any<0>(model, targets, noise, observed, store);
}

}  // namespace markovgp
