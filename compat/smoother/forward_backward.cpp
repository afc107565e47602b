/*
 * Runs a Kalman filter forward and then a Rauch-Tung-Striebel smoother backward, handing the
 * smoothed mean, covariance and lag-one covariance of each step to a sink. The filter fills a
 * store with its moments, transitions and predicted covariances; the backward pass only reads that
 * store and keeps its own recursion in one reused set of working arrays. Steps reach the sink from
 * the last to the first, and each one is computed from the smoothed values its successor left
 * behind, so the calls within a step depend on their order. The two entry points share this path
 * and differ in the filter they run and in whether the state dimension is fixed at compile time.
 */
#include "compat/smoother/forward_backward.hpp"

#include "core/fixed_linalg.hpp"
#include "core/scratch.hpp"

#include <vector>

namespace markovgp {

namespace {

// The backward pass's working values. M, C and X are the smoothed mean, covariance and lag-one
// covariance handed to the sink, column-major; every other matrix is row-major.
template <int FixedD>
struct BackwardState {
    explicit BackwardState(std::int32_t D)
        : M(D),
          ms(D),
          mp(D),
          C(D * D),
          X(D * D),
          A(D * D),
          B(D * D),
          Pinv(D * D),
          G(D * D),
          J(D * D),
          Jn(D * D),
          W(D * D),
          F(D * D),
          E(D * D),
          U(D * D),
          H(D * D),
          buffer(D * D)
    {
    }
    Scratch<FixedD> M, ms, mp;
    Scratch<FixedD * FixedD> C, X, A, B, Pinv, G, J, Jn, W, F, E, U, H, buffer;
};

// Row-major views of the store's entries for step t.
struct StoreView {
    // Keeps raw pointers into the store, so the store must outlive the view and not be resized
    // meanwhile. Entries lie back to back: with D = 3, step 2 has its mean at offset 6 and its
    // covariance at offset 18.
    StoreView(const FilterStore& store, std::int32_t D)
        : means(store.filtered_means.data()),
          covs(store.filtered_covs.data()),
          transitions(store.transitions.data()),
          predicted(store.predicted_covs.data()),
          dim(D)
    {
    }
    const double* m(std::int32_t t) const { return means + t * dim; }
    const double* P(std::int32_t t) const { return covs + t * dim * dim; }
    // Entry t belongs to the gap from step t to t+1, so the backward pass reads none beyond T-2.
    const double* Phi(std::int32_t t) const { return transitions + t * dim * dim; }
    // Indexed by the step predicted from: entry t is the covariance predicted for step t+1.
    const double* Pp(std::int32_t t) const { return predicted + t * dim * dim; }

    const double* means;
    const double* covs;
    const double* transitions;
    const double* predicted;
    std::int32_t dim;
};

// The last step's smoothed moments are its filtered ones.
template <int FixedD>
void last_step(std::int32_t D, std::int32_t t, const StoreView& v, BackwardState<FixedD>& s)
{
    const double* m = v.m(t);
    const double* P = v.P(t);
    for (std::int32_t i = 0; i < D; ++i) s.M[i] = m[i];
    // The store is row-major and the sink's matrices are column-major, hence the swapped indices.
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) s.C[i + j * D] = P[i * D + j];
}

// X = (I - K e_0^T) (Phi_(T-2) P_(T-2)): the lag-one covariance between the last two steps.
template <int FixedD>
void lag_covariance_start(std::int32_t D, std::int32_t T, const StoreView& v, const double* K,
                          BackwardState<FixedD>& s)
{
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) s.A[i * D + j] = i == j ? 1.0 : 0.0;
    // K e_0^T is nonzero only in column 0, so only that column of the identity changes. With D = 2
    // and K = (0.5, 0.2), A becomes the rows (0.5, 0) and (-0.2, 1).
    for (std::int32_t i = 0; i < D; ++i) s.A[i * D] = s.A[i * D] - K[i];

    const double* Phi = v.Phi(T - 2);
    const double* P = v.P(T - 2);
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += Phi[i * D + l] * P[l * D + j];
            s.B[i * D + j] = sum;
        }
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += s.A[i * D + l] * s.B[l * D + j];
            // Rows of X belong to the later step and columns to the earlier one. With D = 1, K =
            // 0.4, Phi = 0.5 and P = 1, X = 0.6 * 0.5 = 0.3.
            s.X[i + j * D] = sum;
        }
}

// J = (P_t Phi_t^T) Pp_t^-1, the gain that carries step t+1's correction back to step t.
template <int FixedD>
void smoother_gain(std::int32_t D, const double* P, const double* Phi, const double* Pp,
                   const char* label, const WarningSink& warnings, BackwardState<FixedD>& s)
{
    fixed::invert_spd_rowmajor<FixedD>(D, Pp, s.Pinv.data(), s.buffer.data(), label, warnings);
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = 0.0;
            // Phi is read as [j * D + l], row j rather than column j, which gives the product with
            // its transpose without forming it.
            for (std::int32_t l = 0; l < D; ++l) sum += P[i * D + l] * Phi[j * D + l];
            s.G[i * D + j] = sum;
        }
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += s.G[i * D + l] * s.Pinv[l * D + j];
            s.J[i * D + j] = sum;
        }
}

// M = m_t + J (M - Phi_t m_t), with M holding the smoothed mean of step t+1 on entry.
template <int FixedD>
void smoothed_mean(std::int32_t D, const double* m, const double* Phi, BackwardState<FixedD>& s)
{
    for (std::int32_t i = 0; i < D; ++i) {
        double sum = 0.0;
        for (std::int32_t l = 0; l < D; ++l) sum += Phi[i * D + l] * m[l];
        s.mp[i] = sum;
    }
    // Each new component needs the whole mean of step t+1, so it is copied before M is overwritten
    // in place.
    for (std::int32_t i = 0; i < D; ++i) s.ms[i] = s.M[i];
    for (std::int32_t i = 0; i < D; ++i) {
        double sum = m[i];
        // With D = 1, m = 2, Phi = 0.5, J = 0.4 and a successor mean of 3, the prediction is 1 and
        // the smoothed mean is 2 + (3 - 1) * 0.4 = 2.8.
        for (std::int32_t l = 0; l < D; ++l) sum += (s.ms[l] - s.mp[l]) * s.J[i * D + l];
        s.M[i] = sum;
    }
}

// C = P_t + (J (C - Pp_t)) J^T, with C holding the smoothed covariance of step t+1 on entry.
template <int FixedD>
void smoothed_covariance(std::int32_t D, const double* P, const double* Pp,
                         BackwardState<FixedD>& s)
{
    // W takes everything needed from the old C and turns it row-major, so C can be overwritten
    // below. With D = 1, C = 0.75, Pp = 1.25, J = 0.4 and P = 1, W is -0.5 and the new C is 1 -
    // 0.2 * 0.4 = 0.92.
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) s.W[i * D + j] = s.C[i + j * D] - Pp[i * D + j];
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += s.J[i * D + l] * s.W[l * D + j];
            s.F[i * D + j] = sum;
        }
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = P[i * D + j];
            for (std::int32_t l = 0; l < D; ++l) sum += s.F[i * D + l] * s.J[j * D + l];
            s.C[i + j * D] = sum;
        }
}

// X = P_(t+1) J^T + (Jn (X - Phi_(t+1) P_(t+1))) J^T, with X holding the lag-one covariance
// between steps t+2 and t+1 on entry and Jn the gain of step t+1.
template <int FixedD>
void lag_covariance(std::int32_t D, const double* P_next, const double* Phi_next,
                    BackwardState<FixedD>& s)
{
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += P_next[i * D + l] * s.J[j * D + l];
            s.E[i * D + j] = sum;
        }
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += Phi_next[i * D + l] * P_next[l * D + j];
            // U is how far the smoothed lag-one covariance of the later pair departs from its
            // filtered value Phi P; X is read here for the last time before it is replaced.
            s.U[i * D + j] = s.X[i + j * D] - sum;
        }
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += s.Jn[i * D + l] * s.U[l * D + j];
            s.H[i * D + j] = sum;
        }
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) {
            double sum = s.E[i * D + j];
            for (std::int32_t l = 0; l < D; ++l) sum += s.H[i * D + l] * s.J[j * D + l];
            s.X[i + j * D] = sum;
        }
}

// Emits T-1 first, then T-2 down to 0. T must be at least 1, since the first access is to step
// T-1.
template <int FixedD>
void backward_pass(std::int32_t dim, std::int32_t T, const FilterStore& store, const double* K,
                   const char* label, const SmoothedMomentSink& sink, const WarningSink& warnings)
{
    // For a positive FixedD the loop bounds are compile-time constants; 0 means the size comes
    // from dim at run time.
    const std::int32_t D = FixedD > 0 ? FixedD : dim;
    const StoreView v(store, D);
    BackwardState<FixedD> s(D);

    last_step(D, T - 1, v, s);
    // The lag-one pointer is null for the last step, which has no successor to pair with.
    sink.emit(sink.context, T - 1, s.M.data(), s.C.data(), nullptr);
    if (T < 2) return;
    lag_covariance_start(D, T, v, K, s);

    for (std::int32_t t = T - 2; t >= 0; --t) {
        // The gain comes first because the three updates after it read J.
        smoother_gain(D, v.P(t), v.Phi(t), v.Pp(t), label, warnings, s);
        smoothed_mean(D, v.m(t), v.Phi(t), s);
        smoothed_covariance(D, v.P(t), v.Pp(t), s);
        // At t = T-2 X already holds the pair (T-1, T-2) from the start value. With T = 4, t = 1
        // is the first step to come here, turning the pair (3, 2) into (2, 1).
        if (t < T - 2) lag_covariance(D, v.P(t + 1), v.Phi(t + 1), s);
        // Copied only after the lag-one update, which still needs the gain of step t+1 in Jn.
        for (std::int32_t e = 0; e < D * D; ++e) s.Jn[e] = s.J[e];
        // The pointers refer to working arrays that the next step overwrites, so a sink that keeps
        // the values has to copy them during the call.
        sink.emit(sink.context, t, s.M.data(), s.C.data(), s.X.data());
    }
}

using FilterRun = FilterResult (*)(const StateSpaceModel&, const double*, const ObservationNoise&,
                                   const std::uint8_t*, FilterStore*);

// Runs the filter to fill the store, then passes the store and the last step's gain to backward.
// Both are locals, valid only during that call.
template <typename Backward>
FilterResult run(FilterRun filter, Backward backward, const StateSpaceModel& model,
                 const double* targets, const ObservationNoise& noise, const std::uint8_t* observed)
{
    const std::int32_t T = model.step_count;
    FilterStore store(T, model.dim);
    FilterResult result = filter(model, targets, noise, observed, &store);
    // With no steps the filter's result is returned as is and the sink is never called.
    if (T == 0) return result;

    // A last step without a target contributes no correction to the lag-one covariance.
    const bool last_observed = observed == nullptr || observed[T - 1] != 0;
    // A zero gain makes I - K e_0^T the identity, so the lag-one covariance starts as plain Phi P.
    // The zeros keep the gain's length because all D entries are read.
    const std::vector<double> gain =
        last_observed ? result.gain : std::vector<double>(result.gain.size(), 0.0);
    backward(store, gain.data());
    return result;
}

}  // namespace

FilterResult forward_backward(const StateSpaceModel& model, const double* targets,
                              const ObservationNoise& noise, const std::uint8_t* observed,
                              const char* label, const SmoothedMomentSink& sink,
                              const WarningSink& warnings)
{
    auto backward = [&](const FilterStore& store, const double* K) {
        // The dimension arrives as the type of fixed, which selects the matching backward_pass
        // instantiation.
        with_fixed_dim(model.dim, [&](auto fixed) {
            backward_pass<decltype(fixed)::value>(model.dim, model.step_count, store, K, label,
                                                  sink, warnings);
        });
    };
    return run(&kalman_filter, backward, model, targets, noise, observed);
}

// Does the same work as forward_backward but pairs kalman_filter_generic with the run-time-sized
// backward pass, bypassing the dispatch on dimension.
FilterResult forward_backward_generic(const StateSpaceModel& model, const double* targets,
                                      const ObservationNoise& noise, const std::uint8_t* observed,
                                      const char* label, const SmoothedMomentSink& sink,
                                      const WarningSink& warnings)
{
    auto backward = [&](const FilterStore& store, const double* K) {
        backward_pass<0>(model.dim, model.step_count, store, K, label, sink, warnings);
    };
    return run(&kalman_filter_generic, backward, model, targets, noise, observed);
}

}  // namespace markovgp
