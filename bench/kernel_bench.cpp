// sum_sqexp_kernel_matrix per matrix entry against a plain double loop that evaluates every
// entry on its own, in the same order of terms, with the per-dimension constants formed once. The
// core evaluates the lower triangle and mirrors it (the two triangles are equal bit for bit), so it
// may beat this floor.
#include "bench_common.hpp"
#include "compat/kernel/sum_sqexp_kernel.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

void plain_kernel(const double* hyp, const std::vector<double>& X, int N, int D, double* K)
{
    const double noise = std::exp(2 * hyp[2 * D]);
    double length_var[8], signal_var[8];
    for (int l = 0; l < D; ++l) {
        length_var[l] = std::exp(2 * hyp[l]);
        signal_var[l] = std::exp(2 * hyp[D + l]);
    }
    for (int j = 0; j < N; ++j)
        for (int i = 0; i < N; ++i) {
            double s = 0.0;
            for (int l = 0; l < D; ++l) {
                const double* x = X.data() + static_cast<std::size_t>(l) * N;
                const double d = x[i] - x[j];
                double a = (d * d) * (-0.5);
                a = a / length_var[l];
                s += std::exp(a) * signal_var[l];
            }
            if (i == j) s += noise;
            K[i + static_cast<std::size_t>(j) * N] = s;
        }
}

void BM_sum_sqexp_kernel(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0)), D = static_cast<int>(state.range(1));
    std::mt19937 gen(3);
    std::normal_distribution<double> normal;
    std::vector<double> X(static_cast<std::size_t>(N) * D), hyp(2 * D + 1);
    for (double& v : X) v = normal(gen);
    for (double& v : hyp) v = 0.1 * normal(gen);
    std::vector<double> core_K(static_cast<std::size_t>(N) * N), floor_K(core_K.size());
    auto& rec = bench::record("sum_sqexp_kernel_matrix", "plain loop over every entry", D, N,
                              static_cast<double>(N) * N, 1.5);
    auto core = [&] {
        markovgp::sum_sqexp_kernel_matrix(hyp.data(), markovgp::ColumnMajorMatrix{X.data(), N, D},
                                          core_K.data());
        benchmark::DoNotOptimize(core_K.data());
    };
    auto floor = [&] {
        plain_kernel(hyp.data(), X, N, D, floor_K.data());
        benchmark::DoNotOptimize(floor_K.data());
    };
    core();
    floor();
    if (core_K != floor_K) {
        std::fprintf(stderr, "sum_sqexp_kernel_matrix and its floor disagree\n");
        std::abort();
    }
    bench::run_pair(state, rec, core, floor);
}

}  // namespace

BENCHMARK(BM_sum_sqexp_kernel)->ArgsProduct({{1000, 3000}, {1, 2, 3, 4, 5, 6}})->UseManualTime();
