#include "compat/em/maximization.hpp"

#include "core/fixed_linalg.hpp"
#include "core/inline.hpp"
#include "core/scratch.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace markovgp {

namespace {

// Every step function is written once for a dimension N fixed at compile time (1 .. 6, where
// the loops unroll and the fixed-order products and inverses inline) and for N = 0, any
// dimension D; with N > 0 the D passed is N.

// tr(A B) = sum over i, then j, of A(i, j) B(j, i). A, B: D x D column-major.
template <int N>
MARKOVGP_ALWAYS_INLINE inline double trace_of_product(std::int32_t D, const double* A,
                                                      const double* B)
{
    if constexpr (N > 0) D = N;
    double s = 0.0;
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) s += A[i + j * D] * B[j + i * D];
    return s;
}

// <A, B> = sum over i, then j, of A(i, j) B(i, j). A, B: D x D column-major.
template <int N>
MARKOVGP_ALWAYS_INLINE inline double inner_product(std::int32_t D, const double* A, const double* B)
{
    if constexpr (N > 0) D = N;
    double s = 0.0;
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) s += A[i + j * D] * B[i + j * D];
    return s;
}

// E = m m^T + P: the second moment of a state. m: D values; P, E: D x D column-major.
template <int N>
MARKOVGP_ALWAYS_INLINE inline void second_moment(std::int32_t D, const double* m, const double* P,
                                                 double* E)
{
    if constexpr (N > 0) D = N;
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) E[i + j * D] = m[i] * m[j] + P[i + j * D];
}

// The working matrices of one call, each D x D column-major (element (i, j) at
// data()[i + j * D]), on the stack for a fixed dimension; the names follow the terms of F they
// build.
template <int N>
struct Workspace {
    using Square = Scratch<N * N>;
    explicit Workspace(std::int32_t D)
        : m(D),
          mp(D),
          P(D * D),
          Pp(D * D),
          C(D * D),
          Phi(D * D),
          Qj(D * D),
          E(D * D),
          Ep(D * D),
          X(D * D),
          inv(D * D),
          A(D * D),
          B(D * D),
          Jm(D * D),
          A1(D * D),
          B1(D * D),
          K1(D * D),
          L(D * D),
          A2(D * D),
          B2(D * D),
          O(D * D),
          S(D * D),
          A3(D * D),
          B3(D * D),
          K3(D * D),
          L3(D * D),
          O3(D * D),
          factor(D * D)
    {
    }
    Scratch<N> m, mp;
    Square P, Pp, C, Phi, Qj, E, Ep, X, inv, A, B, Jm, A1, B1, K1, L, A2, B2, O, S, A3, B3, K3, L3,
        O3, factor;
};

// The host data of steps t0 .. t0+count-1 (count <= block_steps), fetched with one call per
// sequence, so that the steps then run without calls into the host between them.
constexpr std::int32_t block_steps = 64;
struct StepBlock {
    const double* means[block_steps + 1];  // m_(t0-1) .. m_(t0+count-1)
    const double* covs[block_steps + 1];   // P_(t0-1) .. P_(t0+count-1)
    const double* lag_covs[block_steps];   // Cov(x_t, x_(t-1)) for t = t0 .. t0+count-1
    const double* Phi[block_steps];        // the transitions into those steps
    const double* Q[block_steps];
    const double* dPhidlambda[block_steps];  // their derivative records
    const double* dQdlambda[block_steps];
    const double* dQdSigvar[block_steps];

    void fetch(const StateSpaceModel& model, const SmoothedMoments& moments,
               const ModelDerivatives& derivatives, std::int32_t t0, std::int32_t count)
    {
        moments.means.fetch(t0 - 1, count + 1, means);
        moments.covs.fetch(t0 - 1, count + 1, covs);
        moments.lag_covs.fetch(t0 - 1, count, lag_covs);
        model.Phi.fetch(t0 - 1, count, Phi);
        model.Q.fetch(t0 - 1, count, Q);
        derivatives.dPhidlambda.fetch(t0, count, dPhidlambda);
        derivatives.dQdlambda.fetch(t0, count, dQdlambda);
        derivatives.dQdSigvar.fetch(t0, count, dQdSigvar);
    }
};

template <int N>
MARKOVGP_ALWAYS_INLINE inline void copy_matrix(std::int32_t D, const double* from, double* to)
{
    if constexpr (N > 0) D = N;
    for (std::int32_t e = 0; e < D * D; ++e) to[e] = from[e];
}

// The observation term of one step: log sigma2 + e / sigma2 with e = E[(y - x[0])^2]. The
// gradient entry starts at 0.0, so step 0 adding to it is the same as assigning.
void add_observation(double y, double m0, double E00, double sigma2, double& F, double& g2)
{
    const double e = (y * y - (y * m0) * 2.0) + E00;
    F = ((e / sigma2) + std::log(sigma2)) + F;
    g2 = (1 / sigma2 - e / (sigma2 * sigma2)) + g2;
}

// Step 0: log|V| + tr(V^-1 E_0) and its derivatives through V.
template <int N>
void first_step(std::int32_t D, const StateSpaceModel& model, double y0,
                const SmoothedMoments& moments, const ModelDerivatives& derivatives, double sigma2,
                const WarningSink& warnings, Workspace<N>& w, MaximizationResult& r)
{
    if constexpr (N > 0) D = N;
    const double ldV =
        fixed::spd_matrix_inverse<N>(D, model.V.data, w.inv.data(), w.factor.data(), warnings);
    const double* m = moments.means.at(0);
    for (std::int32_t i = 0; i < D; ++i) w.m[i] = m[i];
    copy_matrix<N>(D, moments.covs.at(0), w.P.data());
    second_moment<N>(D, w.m.data(), w.P.data(), w.E.data());
    r.objective = (trace_of_product<N>(D, w.inv.data(), w.E.data()) + ldV) + r.objective;

    const double* dV[2] = {derivatives.dVdlambda.at(0), derivatives.dVdSigvar.at(0)};
    for (int k = 0; k < 2; ++k) {
        fixed::sq_matrix_mult<N>("T", "N", D, dV[k], w.inv.data(), w.A.data());
        fixed::sq_matrix_mult<N>("N", "N", D, w.inv.data(), w.A.data(), w.B.data());
        r.gradient[static_cast<std::size_t>(k)] = inner_product<N>(D, w.inv.data(), dV[k]) -
                                                  trace_of_product<N>(D, w.B.data(), w.E.data());
    }
    add_observation(y0, w.m[0], w.E.data()[0], sigma2, r.objective, r.gradient[2]);
}

// Loads step t = t0 + k of the block: E_(t-1), X_t = C_(t-1) + m_t m_(t-1)^T, E_t, Phi_t and
// the jittered Q_t.
template <int N>
MARKOVGP_ALWAYS_INLINE inline void load_step(std::int32_t D, const StepBlock& b, std::int32_t k,
                                             double jitter, Workspace<N>& w)
{
    if constexpr (N > 0) D = N;
    const double* mp = b.means[k];
    const double* m = b.means[k + 1];
    for (std::int32_t i = 0; i < D; ++i) {
        w.mp[i] = mp[i];
        w.m[i] = m[i];
    }
    copy_matrix<N>(D, b.covs[k], w.Pp.data());
    copy_matrix<N>(D, b.lag_covs[k], w.C.data());
    copy_matrix<N>(D, b.covs[k + 1], w.P.data());
    copy_matrix<N>(D, b.Phi[k], w.Phi.data());
    copy_matrix<N>(D, b.Q[k], w.Qj.data());
    for (std::int32_t i = 0; i < D; ++i) w.Qj.data()[i + i * D] = w.Qj.data()[i + i * D] + jitter;

    second_moment<N>(D, w.mp.data(), w.Pp.data(), w.Ep.data());
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j)
            w.X.data()[i + j * D] = w.m[i] * w.mp[j] + w.C.data()[i + j * D];
    second_moment<N>(D, w.m.data(), w.P.data(), w.E.data());
}

// Step t = t0 + k >= 1 of the block: log|Qj| + tr(Qj^-1 E_t) - 2 tr(Phi^T Qj^-1 X_t) + tr(Phi^T
// Qj^-1 Phi E_(t-1)) and its derivatives through Phi_t and Q_t.
template <int N>
MARKOVGP_ALWAYS_INLINE inline void transition_step(std::int32_t D, const StepBlock& b,
                                                   std::int32_t k, const WarningSink& warnings,
                                                   Workspace<N>& w, MaximizationResult& r)
{
    if constexpr (N > 0) D = N;
    double* Qinv = w.inv.data();
    const double* Phi = w.Phi.data();
    const double ldQ =
        fixed::spd_matrix_inverse<N>(D, w.Qj.data(), Qinv, w.factor.data(), warnings);
    fixed::sq_matrix_mult<N>("T", "N", D, Phi, Qinv, w.A.data());
    fixed::sq_matrix_mult<N>("N", "N", D, w.A.data(), Phi, w.B.data());
    r.objective = (((trace_of_product<N>(D, Qinv, w.E.data()) + ldQ) -
                    2 * trace_of_product<N>(D, w.A.data(), w.X.data())) +
                   trace_of_product<N>(D, w.B.data(), w.Ep.data())) +
                  r.objective;

    // lambda moves both Phi and Q.
    const double* dPhi = b.dPhidlambda[k];
    const double* dQ = b.dQdlambda[k];
    fixed::sq_matrix_mult<N>("T", "N", D, dPhi, Qinv, w.Jm.data());
    fixed::sq_matrix_mult<N>("N", "N", D, dQ, Qinv, w.A1.data());
    fixed::sq_matrix_mult<N>("N", "N", D, Qinv, w.A1.data(), w.B1.data());
    fixed::sq_matrix_mult<N>("T", "N", D, Phi, w.B1.data(), w.K1.data());
    for (std::int32_t e = 0; e < D * D; ++e) w.L.data()[e] = w.Jm.data()[e] - w.K1.data()[e];
    fixed::sq_matrix_mult<N>("N", "N", D, Qinv, dPhi, w.A2.data());
    fixed::sq_matrix_mult<N>("T", "N", D, Phi, w.A2.data(), w.B2.data());
    fixed::sq_matrix_mult<N>("N", "N", D, w.L.data(), Phi, w.O.data());
    for (std::int32_t e = 0; e < D * D; ++e) w.S.data()[e] = w.B2.data()[e] + w.O.data()[e];
    r.gradient[0] =
        (((inner_product<N>(D, Qinv, dQ) - trace_of_product<N>(D, w.B1.data(), w.E.data())) -
          2 * trace_of_product<N>(D, w.L.data(), w.X.data())) +
         trace_of_product<N>(D, w.S.data(), w.Ep.data())) +
        r.gradient[0];

    // Sigvar moves Q only.
    const double* dQs = b.dQdSigvar[k];
    fixed::sq_matrix_mult<N>("N", "N", D, dQs, Qinv, w.A3.data());
    fixed::sq_matrix_mult<N>("N", "N", D, Qinv, w.A3.data(), w.B3.data());
    fixed::sq_matrix_mult<N>("T", "N", D, Phi, w.B3.data(), w.K3.data());
    for (std::int32_t e = 0; e < D * D; ++e) w.L3.data()[e] = -w.K3.data()[e];
    fixed::sq_matrix_mult<N>("N", "N", D, w.L3.data(), Phi, w.O3.data());
    r.gradient[1] =
        (((inner_product<N>(D, Qinv, dQs) - trace_of_product<N>(D, w.B3.data(), w.E.data())) -
          2 * trace_of_product<N>(D, w.L3.data(), w.X.data())) +
         trace_of_product<N>(D, w.O3.data(), w.Ep.data())) +
        r.gradient[1];
}

}  // namespace

MaximizationResult maximization_objective(const StateSpaceModel& model, const double* hyp,
                                          const double* y, const SmoothedMoments& moments,
                                          const ModelDerivatives& derivatives, double jitter,
                                          const WarningSink& warnings)
{
    const std::int32_t D = model.dim;
    const std::int32_t n = model.step_count;
    MaximizationResult r;
    if (n <= 0) return r;

    const double sigma2 = std::exp(hyp[2]);
    with_fixed_dim(D, [&](auto order) {
        constexpr int N = decltype(order)::value;
        Workspace<N> w(D);
        first_step<N>(D, model, y[0], moments, derivatives, sigma2, warnings, w, r);
        StepBlock b;
        for (std::int32_t t0 = 1; t0 < n; t0 += block_steps) {
            const std::int32_t count = std::min(block_steps, n - t0);
            b.fetch(model, moments, derivatives, t0, count);
            for (std::int32_t k = 0; k < count; ++k) {
                load_step<N>(D, b, k, jitter, w);
                transition_step<N>(D, b, k, warnings, w, r);
                add_observation(y[t0 + k], w.m[0], w.E.data()[0], sigma2, r.objective,
                                r.gradient[2]);
            }
        }
    });
    for (std::size_t k = 0; k < 3; ++k) r.gradient[k] = std::exp(hyp[k]) * r.gradient[k];
    return r;
}

}  // namespace markovgp
