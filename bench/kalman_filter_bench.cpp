// kalman_filter per step, as markov_evidence and markov_evidence_terms run it (every step
// observed, no store), against a plain fixed-size loop doing the same arithmetic on the same
// contiguous model: the ratio is what the dispatch, the model sequence and the core's
// organisation cost.
#include "bench_common.hpp"
#include "compat/evidence/evidence.hpp"
#include "core/kalman_filter.hpp"
#include "floor_filter.hpp"

#include <cmath>

namespace {

using bench::PlainSums;
using markovgp::FilterResult;
using markovgp::ObservationNoise;

// The floor: the plain recursion, storing nothing. PerStep: the noise variance of step t is
// p.noise[t]; otherwise sigma2 at every step.
template <int D, bool PerStep>
PlainSums plain_filter(const bench::Problem& p, double sigma2)
{
    const double* noise = p.noise.data();
    return bench::plain_recursion<D>(
        p, [=](int t) { return PerStep ? noise[t] : sigma2; }, [](int, auto&&...) {});
}

template <bool PerStep>
PlainSums plain_any(const bench::Problem& p)
{
    PlainSums s;
    bench::with_dim(p.D, [&](auto d) { s = plain_filter<decltype(d)::value, PerStep>(p, 0.1); });
    return s;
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
