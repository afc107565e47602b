// kalman_filter per step, as markov_evidence and markov_evidence_terms run it (every step
// observed, no store), against a plain fixed-size loop doing the same arithmetic on the same
// contiguous model: the ratio is what the dispatch, the model sequence and the core's
// organisation cost.
#include "bench_common.hpp"
#include "core/kalman_filter.hpp"
#include "evidence/evidence.hpp"

#include <cmath>

namespace {

using markovgp::FilterResult;
using markovgp::ObservationNoise;

struct PlainSums {
    double nle = 0, half_quad = 0, log_det = 0, quad = 0;
};

// The floor: the recursion with its four sums, compile-time D, reading the model in place
// (column-major) straight from the contiguous arrays. PerStep: the noise variance of step t is
// p.noise[t]; otherwise sigma2 at every step.
template <int D, bool PerStep>
PlainSums plain_filter(const bench::Problem& p, double sigma2)
{
    const double* noise = p.noise.data();
    double m[D] = {}, K[D], mp[D], P[D][D], Pp[D][D], A[D][D];
    const double l2pi = std::log(6.283185307179586);
    PlainSums s;
    auto accumulate = [&](double S, double r) {
        const double qq = r * r, ls = std::log(S), qs = qq / S;
        s.nle += ((ls + l2pi) + qs) * 0.5;
        s.half_quad += qs * 0.5;
        s.log_det += ls;
        s.quad += qs;
    };
    const double S0 = (PerStep ? noise[0] : sigma2) + p.V[0], r0 = p.y[0] - 0.0;
    accumulate(S0, r0);
    for (int i = 0; i < D; ++i) K[i] = p.V[i] / S0;
    for (int i = 0; i < D; ++i) m[i] = r0 * K[i];
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) P[i][j] = p.V[i + j * D] - p.V[j * D] * K[i];
    for (int t = 1; t < p.T; ++t) {
        const double* phi = p.Phi(t - 1);
        const double* q = p.Q(t - 1);
        for (int i = 0; i < D; ++i) {
            double sum = 0.0;
            for (int l = 0; l < D; ++l) sum += phi[i + l * D] * m[l];
            mp[i] = sum;
        }
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                double sum = 0.0;
                for (int l = 0; l < D; ++l) sum += P[l][j] * phi[i + l * D];
                A[i][j] = sum;
            }
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                double sum = q[i + j * D];
                for (int l = 0; l < D; ++l) sum += A[i][l] * phi[j + l * D];
                Pp[i][j] = sum;
            }
        const double S = (PerStep ? noise[t] : sigma2) + Pp[0][0], r = p.y[t] - mp[0];
        accumulate(S, r);
        for (int i = 0; i < D; ++i) K[i] = Pp[i][0] / S;
        for (int i = 0; i < D; ++i) m[i] = K[i] * r + mp[i];
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) P[i][j] = Pp[i][j] - Pp[0][j] * K[i];
    }
    return s;
}

template <bool PerStep>
PlainSums plain_any(const bench::Problem& p)
{
    switch (p.D) {
    case 1: return plain_filter<1, PerStep>(p, 0.1);
    case 2: return plain_filter<2, PerStep>(p, 0.1);
    case 3: return plain_filter<3, PerStep>(p, 0.1);
    case 4: return plain_filter<4, PerStep>(p, 0.1);
    case 5: return plain_filter<5, PerStep>(p, 0.1);
    default: return plain_filter<6, PerStep>(p, 0.1);
    }
}

void check_same(double a, double b)
{
    if (a != b) {
        std::fprintf(stderr, "core and floor disagree: %.17g vs %.17g\n", a, b);
        std::abort();
    }
}

void BM_evidence(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0)), D = static_cast<int>(state.range(1));
    const bench::Problem p(D, N);
    const markovgp::StateSpaceModel model = p.model();
    auto& rec = bench::record("kalman_filter (evidence)", "plain fixed-size loop", D, N, N, 1.25);
    // The two compute the same values bit for bit.
    check_same(markovgp::negative_log_evidence(model, p.y.data(), 0.1).neg_log_evidence,
               plain_any<false>(p).nle);
    bench::run_pair(
        state, rec,
        [&] {
            const FilterResult r = markovgp::kalman_filter(
                model, p.y.data(), ObservationNoise{0.1, nullptr}, nullptr, nullptr);
            benchmark::DoNotOptimize(r.neg_log_evidence);
        },
        [&] { benchmark::DoNotOptimize(plain_any<false>(p).nle); });
}

void BM_evidence_terms(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0)), D = static_cast<int>(state.range(1));
    const bench::Problem p(D, N);
    const markovgp::StateSpaceModel model = p.model();
    auto& rec = bench::record("kalman_filter (terms)", "plain fixed-size loop", D, N, N, 1.25);
    check_same(markovgp::evidence_terms(model, p.y.data(), p.noise.data()).log_det_sum,
               plain_any<true>(p).log_det);
    bench::run_pair(
        state, rec,
        [&] {
            const FilterResult r = markovgp::kalman_filter(
                model, p.y.data(), ObservationNoise{0.0, p.noise.data()}, nullptr, nullptr);
            benchmark::DoNotOptimize(r.neg_log_evidence);
        },
        [&] { benchmark::DoNotOptimize(plain_any<true>(p).nle); });
}

}  // namespace

BENCHMARK(BM_evidence)->Apply(bench::steps_and_dims)->UseManualTime();
BENCHMARK(BM_evidence_terms)->Apply(bench::steps_and_dims)->UseManualTime();
