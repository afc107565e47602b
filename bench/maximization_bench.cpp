// maximization_objective (markov_maximize) per step against a plain floor over contiguous
// arrays with the same fixed-order LAPACK and BLAS forms: per step one dpotrf/dpotri inverse with
// its log-determinant and thirteen dgemm products of D x D matrices, and the same reductions.
#include "bench_common.hpp"
#include "compat/em/maximization.hpp"
#include "core/small_lapack.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Smoothed moments and derivative matrices, one entry per step, back to back (column-major).
struct MStepData {
    // The vectors own the numbers and the t_ tables only point into them, so a copy of this struct
    // would still point at the original's buffers.
    int D, N;
    std::vector<double> means, covs, lags, dVl, dVs, dPhil, dQl, dQs;
    std::vector<const double*> t_means, t_covs, t_lags, t_dVl, t_dVs, t_dPhil, t_dQl, t_dQs;

    MStepData(int dim, int steps) : D(dim), N(steps)
    {
        // The fixed seed gives every run the same data; the order of the fill calls below is part
        // of that, since they draw from one generator.
        std::mt19937 gen(11);
        std::normal_distribution<double> normal;
        const std::size_t DD = static_cast<std::size_t>(D) * D, n = static_cast<std::size_t>(N);
        // Each of the count matrices gets diag on its diagonal plus spread times a normal draw; a
        // spread of 0 leaves it exactly diagonal but still consumes the draws.
        auto fill = [&](std::vector<double>& v, std::size_t count, double diag, double spread) {
            v.resize(count * DD);
            for (std::size_t k = 0; k < count; ++k)
                for (int i = 0; i < D; ++i)
                    for (int j = 0; j < D; ++j)
                        v[k * DD + static_cast<std::size_t>(i + j * D)] =
                            (i == j ? diag : 0.0) + spread * normal(gen);
        };
        means.resize(n * D);
        for (double& v : means) v = normal(gen);
        fill(covs, n, 0.5, 0.0);
        fill(lags, n, 0.1, 0.01);
        fill(dVl, 1, 0.2, 0.01);
        fill(dVs, 1, 1.0, 0.0);
        fill(dPhil, n, 0.0, 0.05);
        fill(dQl, n, 0.01, 0.001);
        fill(dQs, n, 0.1, 0.0);
        // Points t at entry k, at offset k * stride. It must run after the vector has its final
        // size, because a later resize could move the buffer.
        auto table = [&](const std::vector<double>& v, std::size_t count, std::size_t stride,
                         std::vector<const double*>& t) {
            for (std::size_t k = 0; k < count; ++k) t.push_back(v.data() + k * stride);
        };
        table(means, n, D, t_means);
        table(covs, n, DD, t_covs);
        table(lags, n, DD, t_lags);
        table(dVl, 1, DD, t_dVl);
        table(dVs, 1, DD, t_dVs);
        table(dPhil, n, DD, t_dPhil);
        table(dQl, n, DD, t_dQl);
        table(dQs, n, DD, t_dQs);
    }
};

// The products and inverses of the core, through the same fixed-order forms of dgemm, dpotrf and
// dpotri (the reference libraries' operations in their order).
template <int D>
void mult(const char* ta, const char* tb, const double* A, const double* B, double* C)
{
    markovgp::small_lapack::multiply<D>(*ta == 'T', *tb == 'T', A, B, C);
}

// Returns log det A and writes the full inverse to Ainv. A stays untouched: the work happens in B,
// which holds first the factor, then the inverse.
template <int D>
double inverse(const double* A, double* Ainv, double* B)
{
    for (int e = 0; e < D * D; ++e) B[e] = A[e];
    markovgp::small_lapack::factorise<D>(B);
    double s = 0.0;
    // The log-determinant is twice the sum of the logs of the factor's diagonal, for A = diag(4,
    // 9) 2 * (log 2 + log 3) = log 36. It has to be read before the next call overwrites the
    // factor.
    for (int i = 0; i < D; ++i) s = s + std::log(B[i + i * D]);
    markovgp::small_lapack::invert_from_factor<D>(B);
    // Only the lower triangle of B is read and mirrored, which makes Ainv exactly symmetric.
    for (int i = 0; i < D; ++i)
        for (int j = 0; j <= i; ++j) Ainv[i + j * D] = Ainv[j + i * D] = B[i + j * D];
    return 2 * s;
}

template <int D>
markovgp::MaximizationResult plain_mstep(const bench::Problem& p, const MStepData& d,
                                         const double* hyp, double jitter)
{
    // Trace of A * B without forming the product.
    auto tr = [](const double* A, const double* B) {
        double s = 0.0;
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) s += A[i + j * D] * B[j + i * D];
        return s;
    };
    // Trace of A' * B; it equals the trace of A * B when A is symmetric, as inv is.
    auto inner = [](const double* A, const double* B) {
        double s = 0.0;
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) s += A[i + j * D] * B[i + j * D];
        return s;
    };
    constexpr int DD = D * D;
    double inv[DD], buf[DD], E[DD], Ep[DD], X[DD], A[DD], B[DD], Jm[DD], A1[DD], B1[DD], K1[DD],
        L[DD], A2[DD], B2[DD], O[DD], S[DD], A3[DD], B3[DD], K3[DD], L3[DD], O3[DD], Qj[DD];
    markovgp::MaximizationResult r;
    const double sigma2 = std::exp(hyp[2]);
    // e is the expected squared residual, from the smoothed mean and second moment of the first
    // state component. With y = 1, m0 = 0.5, E00 = 0.75 and sigma2 = 0.1, e = 0.75, the objective
    // gains 7.5 + log 0.1 and the gradient in sigma2 gains 10 - 75 = -65.
    auto observation = [&](double y, double m0, double E00) {
        const double e = (y * y - (y * m0) * 2.0) + E00;
        r.objective = ((e / sigma2) + std::log(sigma2)) + r.objective;
        r.gradient[2] = (1 / sigma2 - e / (sigma2 * sigma2)) + r.gradient[2];
    };
    // The initial state's term uses V as it is; jitter goes only on the Q matrices.
    const double ldV = inverse<D>(p.V.data(), inv, buf);
    const double* m = d.means.data();
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) E[i + j * D] = m[i] * m[j] + d.covs[i + j * D];
    r.objective = (tr(inv, E) + ldV) + r.objective;
    const double* dV[2] = {d.dVl.data(), d.dVs.data()};
    for (int k = 0; k < 2; ++k) {
        // B becomes inv * dV' * inv, so the gradient is the derivative of log det V minus that of
        // the quadratic term. These assignments start the sums that the loop adds to.
        mult<D>("T", "N", dV[k], inv, A);
        mult<D>("N", "N", inv, A, B);
        r.gradient[static_cast<std::size_t>(k)] = inner(inv, dV[k]) - tr(B, E);
    }
    observation(p.y[0], m[0], E[0]);
    for (int t = 1; t < d.N; ++t) {
        const std::size_t k = static_cast<std::size_t>(t);
        const double* mp = d.means.data() + (k - 1) * D;
        const double* mt = d.means.data() + k * D;
        const double* Pp = d.covs.data() + (k - 1) * DD;
        const double* Pt = d.covs.data() + k * DD;
        // The lag covariance, Phi and Q of the move from t - 1 to t sit at index t - 1, whereas
        // the derivatives dPhi and dQ below sit at index t; entry 0 of those is never read.
        const double* C = d.lags.data() + (k - 1) * DD;
        const double* Phi = p.Phi(t - 1);
        const double* Q = p.Q(t - 1);
        // Q is copied so that the jitter does not alter the shared model.
        for (int e = 0; e < DD; ++e) Qj[e] = Q[e];
        for (int i = 0; i < D; ++i) Qj[i + i * D] = Qj[i + i * D] + jitter;
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                // Second moments of the previous state, of the current with the previous, and of
                // the current state: the outer product of the means plus the matching covariance.
                Ep[i + j * D] = mp[i] * mp[j] + Pp[i + j * D];
                X[i + j * D] = mt[i] * mp[j] + C[i + j * D];
                E[i + j * D] = mt[i] * mt[j] + Pt[i + j * D];
            }
        const double ldQ = inverse<D>(Qj, inv, buf);
        // A = Phi' inv and B = Phi' inv Phi are the cross and quadratic parts of the expected (z_t
        // - Phi z_(t-1))' inv (z_t - Phi z_(t-1)), expanded over E, X and Ep.
        mult<D>("T", "N", Phi, inv, A);
        mult<D>("N", "N", A, Phi, B);
        r.objective = (((tr(inv, E) + ldQ) - 2 * tr(A, X)) + tr(B, Ep)) + r.objective;
        const double* dPhi = d.dPhil.data() + k * DD;
        const double* dQ = d.dQl.data() + k * DD;
        mult<D>("T", "N", dPhi, inv, Jm);
        mult<D>("N", "N", dQ, inv, A1);
        mult<D>("N", "N", inv, A1, B1);
        mult<D>("T", "N", Phi, B1, K1);
        // L is the derivative of Phi' inv: dPhi' inv less Phi' inv dQ inv.
        for (int e = 0; e < DD; ++e) L[e] = Jm[e] - K1[e];
        mult<D>("N", "N", inv, dPhi, A2);
        mult<D>("T", "N", Phi, A2, B2);
        mult<D>("N", "N", L, Phi, O);
        // S is the derivative of Phi' inv Phi by the product rule, reusing L for two of its three
        // parts.
        for (int e = 0; e < DD; ++e) S[e] = B2[e] + O[e];
        r.gradient[0] = (((inner(inv, dQ) - tr(B1, E)) - 2 * tr(L, X)) + tr(S, Ep)) + r.gradient[0];
        // The second parameter enters only through Q, so the dPhi products drop out: L3 is just
        // -K3, and O3 alone takes the place of S.
        const double* dQs = d.dQs.data() + k * DD;
        mult<D>("N", "N", dQs, inv, A3);
        mult<D>("N", "N", inv, A3, B3);
        mult<D>("T", "N", Phi, B3, K3);
        for (int e = 0; e < DD; ++e) L3[e] = -K3[e];
        mult<D>("N", "N", L3, Phi, O3);
        r.gradient[1] =
            (((inner(inv, dQs) - tr(B3, E)) - 2 * tr(L3, X)) + tr(O3, Ep)) + r.gradient[1];
        observation(p.y[k], mt[0], E[0]);
    }
    // Chain rule: the sums are derivatives in exp(hyp[k]), and this turns them into derivatives in
    // hyp[k]. It must come once, after the last step; the -65 above would become -6.5 at sigma2 =
    // 0.1.
    for (std::size_t k = 0; k < 3; ++k) r.gradient[k] = std::exp(hyp[k]) * r.gradient[k];
    return r;
}

void BM_maximization(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0)), D = static_cast<int>(state.range(1));
    const bench::Problem p(D, N);
    const MStepData d(D, N);
    const markovgp::StateSpaceModel model = p.model();
    using markovgp::table_sequence;
    // These sequences are built from the pointer tables, so d has to outlive them.
    const markovgp::SmoothedMoments moments{table_sequence(d.t_means), table_sequence(d.t_covs),
                                            table_sequence(d.t_lags)};
    const markovgp::ModelDerivatives derivatives{table_sequence(d.t_dVl), table_sequence(d.t_dVs),
                                                 table_sequence(d.t_dPhil), table_sequence(d.t_dQl),
                                                 table_sequence(d.t_dQs)};
    const double hyp[3] = {0.1, -0.2, std::log(0.1)};
    const markovgp::WarningSink warnings = markovgp::stdout_warnings();
    auto& rec = bench::record("maximization_objective", "plain loop, same inverses, products", D, N,
                              N, 1.5);
    auto core = [&] {
        return markovgp::maximization_objective(model, hyp, p.y.data(), moments, derivatives, 1e-10,
                                                warnings);
    };
    auto floor = [&] {
        // with_dim turns the run-time D into a compile-time size, which the floor's fixed arrays
        // need.
        return bench::with_dim(
            D, [&](auto dim) { return plain_mstep<decltype(dim)::value>(p, d, hyp, 1e-10); });
    };
    const auto a = core();
    const auto b = floor();
    // Exact equality, checked before timing, is why the floor keeps the core's grouping of sums
    // and products: regrouping may change the last bits. A NaN on either side also aborts, since
    // it compares unequal to itself.
    if (a.objective != b.objective || a.gradient != b.gradient) {
        std::fprintf(stderr, "maximization_objective and its floor disagree\n");
        std::abort();
    }
    bench::run_pair(
        state, rec, [&] { benchmark::DoNotOptimize(core().objective); },
        [&] { benchmark::DoNotOptimize(floor().objective); });
}

}  // namespace

BENCHMARK(BM_maximization)->Apply(bench::steps_and_dims)->UseManualTime();
