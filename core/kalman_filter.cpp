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

// Adds one observed step's terms to the four sums; log S and q / S are formed once.
void accumulate(FilterResult& sums, double S, double r)
{
    const double q = r * r;
    const double log_S = std::log(S);
    const double q_over_S = q / S;
    sums.neg_log_evidence += ((log_S + log_2pi) + q_over_S) * 0.5;
    sums.half_quad_sum += q_over_S * 0.5;
    sums.log_det_sum += log_S;
    sums.quad_sum += q_over_S;
}

// The filter's working values: m, P and K for the current step, and the step's prediction.
template <int FixedD>
struct FilterState {
    explicit FilterState(std::int32_t D)
        : m(D), K(D), mp(D), P(D * D), Pp(D * D), A(D * D), phi(D * D), q(D * D)
    {
    }
    Scratch<FixedD> m, K, mp;
    Scratch<FixedD * FixedD> P, Pp, A, phi, q;
};

// Step 0: prior mean zero and covariance V, observed with target y0 and noise sigma2 if asked.
template <int FixedD>
void first_step(std::int32_t D, const ColumnMajorMatrix& V, bool is_observed, double y0,
                double sigma2, FilterState<FixedD>& s, FilterResult& sums)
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
template <int FixedD>
void predict(std::int32_t D, FilterState<FixedD>& s)
{
    for (std::int32_t i = 0; i < D; ++i) {
        double sum = 0.0;
        for (std::int32_t l = 0; l < D; ++l) sum += s.phi[i * D + l] * s.m[l];
        s.mp[i] = sum;
    }
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += s.P[l * D + j] * s.phi[i * D + l];
            s.A[i * D + j] = sum;
        }
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = s.q[i * D + j];
            for (std::int32_t l = 0; l < D; ++l) sum += s.A[i * D + l] * s.phi[j * D + l];
            s.Pp[i * D + j] = sum;
        }
}

// Conditions the prediction on target y with noise sigma2 (plain update, no symmetrisation).
template <int FixedD>
void update(std::int32_t D, double y, double sigma2, FilterState<FixedD>& s, FilterResult& sums)
{
    const double S = sigma2 + s.Pp[0];
    const double r = y - s.mp[0];
    accumulate(sums, S, r);
    for (std::int32_t i = 0; i < D; ++i) s.K[i] = s.Pp[i * D] / S;
    for (std::int32_t i = 0; i < D; ++i) s.m[i] = s.K[i] * r + s.mp[i];
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j)
            s.P[i * D + j] = s.Pp[i * D + j] - s.Pp[j] * s.K[i];
}

// A prediction-only step: the filtered moments are the predicted ones; the gain is kept.
template <int FixedD>
void skip_update(std::int32_t D, FilterState<FixedD>& s)
{
    for (std::int32_t i = 0; i < D; ++i) s.m[i] = s.mp[i];
    for (std::int32_t e = 0; e < D * D; ++e) s.P[e] = s.Pp[e];
}

template <int FixedD>
void store_filtered(std::int32_t D, std::int32_t t, FilterState<FixedD>& s, FilterStore& store)
{
    std::copy(s.m.data(), s.m.data() + D, store.filtered_means[t].origin());
    std::copy(s.P.data(), s.P.data() + D * D, store.filtered_covs[t].origin());
}

template <int FixedD>
void store_step(std::int32_t D, std::int32_t k, FilterState<FixedD>& s, FilterStore& store)
{
    std::copy(s.phi.data(), s.phi.data() + D * D, store.transitions[k].origin());
    std::copy(s.Pp.data(), s.Pp.data() + D * D, store.predicted_covs[k].origin());
}

// Plain = every step observed, one noise variance and no store: the evidence path, compiled
// without the per-step tests the other options need. Both forms run the same operations.
template <int FixedD, bool Plain>
FilterResult run_filter(const StateSpaceModel& model, const double* targets,
                        const ObservationNoise& noise, const std::uint8_t* observed,
                        FilterStore* store)
{
    const std::int32_t D = FixedD > 0 ? FixedD : model.dim;
    const std::int32_t T = model.step_count;
    FilterResult sums;
    FilterState<FixedD> s(D);
    host_to_rowmajor(model.V.data, D, s.P.data());  // the prior, which T = 0 returns as is
    auto is_observed = [&](std::int32_t t) { return Plain || observed == nullptr || observed[t] != 0; };
    auto variance = [&](std::int32_t c) { return Plain ? noise.variance : noise.at(c); };

    std::int32_t c = 0;  // observed steps before the current one
    if (T > 0) {
        first_step(D, model.V, is_observed(0), is_observed(0) ? targets[0] : 0.0,
                   is_observed(0) ? variance(0) : 0.0, s, sums);
        if (is_observed(0)) ++c;
        if (!Plain && store != nullptr) store_filtered(D, 0, s, *store);
    }
    for (std::int32_t t = 1; t < T; ++t) {
        load_step(model, D, t - 1, s.phi.data(), s.q.data());
        predict(D, s);
        if (is_observed(t)) {
            update(D, targets[c], variance(c), s, sums);
            ++c;
        } else {
            skip_update(D, s);
        }
        if (!Plain && store != nullptr) {
            store_step(D, t - 1, s, *store);
            store_filtered(D, t, s, *store);
        }
    }

    sums.gain.assign(s.K.data(), s.K.data() + D);
    sums.filtered_mean.assign(s.m.data(), s.m.data() + D);
    sums.filtered_cov.assign(s.P.data(), s.P.data() + D * D);
    return sums;
}

template <int FixedD>
FilterResult run_any(const StateSpaceModel& model, const double* targets,
                     const ObservationNoise& noise, const std::uint8_t* observed,
                     FilterStore* store)
{
    if (observed == nullptr && store == nullptr && noise.per_step == nullptr)
        return run_filter<FixedD, true>(model, targets, noise, observed, store);
    return run_filter<FixedD, false>(model, targets, noise, observed, store);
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
