// forward_backward (markov_smoother, markov_expect) per step against a plain fixed-size floor:
// the same forward pass with its store, and the same backward pass with the same inverses (the
// fixed-order dpotrf and dpotri on a column-major copy of each predicted covariance). Both write
// every step's smoothed mean, covariance and lag-one covariance into the same contiguous arrays.
#include "bench_common.hpp"
#include "compat/smoother/forward_backward.hpp"
#include "core/small_lapack.hpp"
#include "floor_filter.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One instance is filled by the core and one by the floor, in the same layout, so that they can be
// compared entry by entry.
struct Outputs {
    std::vector<double> means, covs, lags;  // T x D, T x D x D, (T-1) x D x D; column-major entries
    Outputs(int T, int D)
        : means(static_cast<std::size_t>(T) * D),
          covs(static_cast<std::size_t>(T) * D * D),
          lags(static_cast<std::size_t>(std::max(T - 1, 0)) * D * D)
    {
    }
};

// The sink passes no dimension, so the context pair carries D beside the destination. lag is null
// at a step with no successor; otherwise slot t holds the covariance of step t + 1 (rows) with
// step t (columns).
void copy_to_outputs(void* context, std::int32_t t, const double* mean, const double* cov,
                     const double* lag)
{
    auto& o = *static_cast<std::pair<Outputs*, int>*>(context);
    const std::size_t D = static_cast<std::size_t>(o.second);
    std::memcpy(o.first->means.data() + t * D, mean, D * sizeof(double));
    std::memcpy(o.first->covs.data() + t * D * D, cov, D * D * sizeof(double));
    if (lag != nullptr) std::memcpy(o.first->lags.data() + t * D * D, lag, D * D * sizeof(double));
}

// Pinv = Pp^-1 as the core forms it: column-major copy, the fixed-order dpotrf and dpotri, the
// symmetric result from the lower triangle.
template <int D>
void plain_inverse(const double* Pp, double (&Pinv)[D][D])
{
    // The factorisation and the inversion work in place, so the stored row-major Pp is copied and
    // stays intact for the later use in W.
    double B[D * D];
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) B[i + j * D] = Pp[i * D + j];
    markovgp::small_lapack::factorise<D>(B);
    markovgp::small_lapack::invert_from_factor<D>(B);
    // Only the lower triangle is read; mirroring it makes Pinv exactly symmetric.
    for (int i = 0; i < D; ++i)
        for (int j = 0; j <= i; ++j) Pinv[i][j] = Pinv[j][i] = B[i + j * D];
}

// A Rauch-Tung-Striebel backward pass over the stored forward pass. It needs T >= 2, since the
// lag-one start reads the gap T - 2 before the loop.
template <int D>
void plain_smoother(const bench::Problem& p, Outputs& o)
{
    bench::PlainStore s;
    // The noise variance has to equal the one given to the core in BM_forward_backward, or the
    // comparison there aborts.
    bench::plain_forward<D>(p, 0.1, s);
    const int T = p.T;
    // C and X are column-major like the outputs they are copied to; the two-dimensional arrays and
    // the store are row-major.
    double M[D], C[D * D], X[D * D], A[D][D], B[D][D], Pinv[D][D], G[D][D],
        J[D][D] = {}, Jn[D][D] = {}, W[D][D], F[D][D], E[D][D], U[D][D], H[D][D], mp[D], ms[D];
    auto m_of = [&](int t) { return s.m.data() + static_cast<std::size_t>(t) * D; };
    auto P_of = [&](int t) { return s.P.data() + static_cast<std::size_t>(t) * D * D; };
    auto Phi_of = [&](int t) { return s.Phi.data() + static_cast<std::size_t>(t) * D * D; };
    auto Pp_of = [&](int t) { return s.Pp.data() + static_cast<std::size_t>(t) * D * D; };
    auto emit = [&](int t, bool lag) {
        std::memcpy(o.means.data() + static_cast<std::size_t>(t) * D, M, sizeof M);
        std::memcpy(o.covs.data() + static_cast<std::size_t>(t) * D * D, C, sizeof C);
        if (lag) std::memcpy(o.lags.data() + static_cast<std::size_t>(t) * D * D, X, sizeof X);
    };
    // At the last step no later data exists, so the filtered moments are already the smoothed
    // ones.
    for (int i = 0; i < D; ++i) M[i] = m_of(T - 1)[i];
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) C[i + j * D] = P_of(T - 1)[i * D + j];
    emit(T - 1, false);
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) A[i][j] = i == j ? 1.0 : 0.0;
    // A becomes I - K H, where H picks the first state, so only column 0 changes.
    for (int i = 0; i < D; ++i) A[i][0] = A[i][0] - s.K[i];
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) {
            double sum = 0.0;
            for (int l = 0; l < D; ++l) sum += Phi_of(T - 2)[i * D + l] * P_of(T - 2)[l * D + j];
            B[i][j] = sum;
        }
    // X = (I - K H) Phi P is the lag-one covariance of the last pair of steps, from which the
    // recursion below starts.
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) {
            double sum = 0.0;
            for (int l = 0; l < D; ++l) sum += A[i][l] * B[l][j];
            X[i + j * D] = sum;
        }
    // Index t of Phi and Pp is the gap from t to t + 1. On entry M and C still hold the smoothed
    // moments of t + 1.
    for (int t = T - 2; t >= 0; --t) {
        const double *m = m_of(t), *P = P_of(t), *Phi = Phi_of(t), *Pp = Pp_of(t);
        plain_inverse<D>(Pp, Pinv);
        // G = P Phi^T; the row index j on Phi does the transposing.
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                double sum = 0.0;
                for (int l = 0; l < D; ++l) sum += P[i * D + l] * Phi[j * D + l];
                G[i][j] = sum;
            }
        // The smoothing gain J = G Pp^-1. For D = 1, P = 0.5, Phi = 0.9 and Q = 0.1: Pp = 0.505
        // and J = 0.45 / 0.505 = 0.891.
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                double sum = 0.0;
                for (int l = 0; l < D; ++l) sum += G[i][l] * Pinv[l][j];
                J[i][j] = sum;
            }
        // The predicted mean is not in the store, so it is formed again from the filtered one.
        for (int i = 0; i < D; ++i) {
            double sum = 0.0;
            for (int l = 0; l < D; ++l) sum += Phi[i * D + l] * m[l];
            mp[i] = sum;
        }
        // M is overwritten entry by entry below while each sum needs the whole old mean, hence the
        // copy.
        for (int i = 0; i < D; ++i) ms[i] = M[i];
        for (int i = 0; i < D; ++i) {
            double sum = m[i];
            for (int l = 0; l < D; ++l) sum += (ms[l] - mp[l]) * J[i][l];
            M[i] = sum;
        }
        // Smoothed minus predicted covariance at t + 1; it must be taken before C is replaced by
        // the value for t.
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) W[i][j] = C[i + j * D] - Pp[i * D + j];
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                double sum = 0.0;
                for (int l = 0; l < D; ++l) sum += J[i][l] * W[l][j];
                F[i][j] = sum;
            }
        // C = P + J W J^T. Continuing the numbers above with a smoothed variance of 0.3 at t + 1:
        // W = -0.205 and C = 0.5 - 0.794 * 0.205 = 0.337.
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                double sum = P[i * D + j];
                for (int l = 0; l < D; ++l) sum += F[i][l] * J[j][l];
                C[i + j * D] = sum;
            }
        // At t = T - 2 X already holds its pair from before the loop, so the recursion first runs
        // at T - 3, and not at all for T = 2.
        if (t < T - 2) {
            const double *Pn = P_of(t + 1), *Phin = Phi_of(t + 1);
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) {
                    double sum = 0.0;
                    for (int l = 0; l < D; ++l) sum += Pn[i * D + l] * J[j][l];
                    E[i][j] = sum;
                }
            // X still belongs to the pair (t + 2, t + 1) here; it is replaced only in the last
            // loop of this block.
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) {
                    double sum = 0.0;
                    for (int l = 0; l < D; ++l) sum += Phin[i * D + l] * Pn[l * D + j];
                    U[i][j] = X[i + j * D] - sum;
                }
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) {
                    double sum = 0.0;
                    for (int l = 0; l < D; ++l) sum += Jn[i][l] * U[l][j];
                    H[i][j] = sum;
                }
            // X = Pn J^T + Jn (X - Phin Pn) J^T, now for the pair (t + 1, t).
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) {
                    double sum = E[i][j];
                    for (int l = 0; l < D; ++l) sum += H[i][l] * J[j][l];
                    X[i + j * D] = sum;
                }
        }
        // Saved only after the lag update, which needs the gain of t + 1 in Jn and that of t in J.
        std::memcpy(Jn, J, sizeof J);
        emit(t, true);
    }
}

void BM_forward_backward(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0)), D = static_cast<int>(state.range(1));
    const bench::Problem p(D, N);
    const markovgp::StateSpaceModel model = p.model();
    auto& rec = bench::record("forward_backward", "plain loop, same inverses", D, N, N, 1.5);
    Outputs core_out(N, D), floor_out(N, D);
    // The sink holds a bare pointer to this pair, so the pair and core_out must live as long as
    // core is called.
    std::pair<Outputs*, int> context{&core_out, D};
    const markovgp::SmoothedMomentSink sink{&context, &copy_to_outputs};
    const markovgp::WarningSink warnings = markovgp::stdout_warnings();
    auto core = [&] {
        const auto r =
            markovgp::forward_backward(model, p.y.data(), markovgp::ObservationNoise{0.1, nullptr},
                                       nullptr, "markov_smoother", sink, warnings);
        benchmark::DoNotOptimize(r.neg_log_evidence);
    };
    auto floor = [&] {
        // Turns the runtime D into a template argument, so the floor's loops have constant bounds.
        bench::with_dim(D, [&](auto d) { plain_smoother<decltype(d)::value>(p, floor_out); });
        benchmark::DoNotOptimize(floor_out.covs.data());
    };
    // One untimed call of each fills both outputs for the check below.
    core();
    floor();
    // The comparison is exact, so the floor must keep the core's order of operations: a regrouped
    // sum can differ in the last bit and stop the run.
    if (core_out.means != floor_out.means || core_out.covs != floor_out.covs ||
        core_out.lags != floor_out.lags) {
        std::fprintf(stderr, "forward_backward and its floor disagree\n");
        std::abort();
    }
    bench::run_pair(state, rec, core, floor);
}

}  // namespace

// Manual time is required because run_pair reports only the core's share of each iteration, which
// also times the floor.
BENCHMARK(BM_forward_backward)->Apply(bench::steps_and_dims)->UseManualTime();
