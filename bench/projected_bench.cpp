// sensitivity_filter (projected_evidence, _b, _c) per step against the evidence core,
// kalman_filter as markov_evidence runs it, on the same model: the fitter carries 3 + M
// derivatives of the filtered moments beside the moments themselves, so the target is a ratio of
// at most (3 + M) x 1.5.
#include "bench_common.hpp"
#include "compat/projected/sensitivity_filter.hpp"
#include "core/kalman_filter.hpp"

#include <string>

namespace {

using markovgp::DenseArithmetic;

// Derivative entries of the right sizes for every step, back to back, with their tables.
struct Derivatives {
    std::vector<double> square, wide;  // D x D per step; D x D x M per step
    std::vector<const double*> square_table, wide_table;
    std::vector<double> dV;

    Derivatives(int D, int T, int M)
    {
        std::mt19937 gen(13);
        std::normal_distribution<double> normal;
        const std::size_t gaps = static_cast<std::size_t>(std::max(T - 1, 0));
        const std::size_t DD = static_cast<std::size_t>(D) * D;
        square.resize(gaps * DD);
        wide.resize(gaps * DD * static_cast<std::size_t>(std::max(M, 1)));
        for (double& v : square) v = 0.01 * normal(gen);
        for (double& v : wide) v = 0.01 * normal(gen);
        for (std::size_t k = 0; k < gaps; ++k) {
            square_table.push_back(square.data() + k * DD);
            wide_table.push_back(wide.data() + k * DD * static_cast<std::size_t>(std::max(M, 1)));
        }
        dV.assign(DD, 0.0);
        for (int i = 0; i < D; ++i) dV[static_cast<std::size_t>(i + i * D)] = 0.1;
    }
};

void BM_projected(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0)), D = static_cast<int>(state.range(1));
    const int M = static_cast<int>(state.range(2));
    const auto arithmetic = static_cast<DenseArithmetic>(state.range(3));
    const char* names[] = {"projected (fresh)", "projected (accumulated)", "projected (columns)"};
    const bench::Problem p(D, N);
    const markovgp::StateSpaceModel model = p.model();
    const Derivatives d(D, N, M);
    using markovgp::table_sequence;
    const markovgp::StepDerivatives steps{
        table_sequence(d.square_table), table_sequence(d.square_table),
        table_sequence(d.square_table), table_sequence(d.wide_table), table_sequence(d.wide_table)};
    const std::vector<double> m0(static_cast<std::size_t>(D), 0.0);
    const markovgp::ColumnMajorMatrix dV{d.dV.data(), D, D};
    auto& rec =
        bench::record(std::string(names[static_cast<int>(arithmetic)]) + " M=" + std::to_string(M),
                      "kalman_filter (evidence)", D, N, N, (3.0 + M) * 1.5);
    bench::run_pair(
        state, rec,
        [&] {
            const auto r = markovgp::sensitivity_filter(0.1, p.y.data(), model, m0.data(), dV, dV,
                                                        steps, M, arithmetic);
            benchmark::DoNotOptimize(r.neg_log_evidence);
        },
        [&] {
            const auto r = markovgp::kalman_filter(
                model, p.y.data(), markovgp::ObservationNoise{0.1, nullptr}, nullptr, nullptr);
            benchmark::DoNotOptimize(r.neg_log_evidence);
        });
}

// Every size for projected_evidence's organisation; the other two (projected_evidence_b, _c)
// at 10^4 steps.
void sizes(benchmark::internal::Benchmark* b)
{
    for (int M : {1, 3})
        for (int D = 1; D <= 6; ++D) {
            for (int N : {1000, 10000, 100000, 1000000}) b->Args({N, D, M, 0});
            for (int arithmetic = 1; arithmetic < 3; ++arithmetic)
                b->Args({10000, D, M, arithmetic});
        }
}

}  // namespace

BENCHMARK(BM_projected)->Apply(sizes)->UseManualTime();
