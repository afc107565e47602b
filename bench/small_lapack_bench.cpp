// The inverses every smoother, sampler and M-step step makes (spd_matrix_inverse: a copy, the
// Cholesky factor, the log-determinant, the inverse and its symmetric completion) through the
// fixed-order forms of dpotrf and dpotri, against the same steps through the linked LAPACK. Both
// give the same bits; the row shows what a library call costs on a matrix this small.
#include "bench_common.hpp"
#include "core/lapack.hpp"
#include "core/linalg.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

using markovgp::lapack_int;

double library_inverse(int n, const double* A, double* Ainv, double* B)
{
    for (int e = 0; e < n * n; ++e) B[e] = A[e];
    const lapack_int order = n;
    lapack_int info = 0;
    dpotrf_("L", &order, B, &order, &info, 1);
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = s + std::log(B[i + i * n]);
    dpotri_("L", &order, B, &order, &info, 1);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) Ainv[i + j * n] = Ainv[j + i * n] = B[i + j * n];
    return 2 * s;
}

void BM_spd_inverse(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0)), D = static_cast<int>(state.range(1));
    // The predicted covariances of a filter on the benchmark model stand in for any SPD matrix.
    const bench::Problem p(D, count + 1);
    const std::size_t DD = static_cast<std::size_t>(D) * D;
    std::vector<double> A(DD * count);
    for (int k = 0; k < count; ++k)
        for (std::size_t e = 0; e < DD; ++e)
            A[k * DD + e] = p.Q(k)[e] + (e % (D + 1) == 0 ? 1.0 + 0.01 * p.y[k] * p.y[k] : 0.0);
    std::vector<double> core_inv(DD * count), floor_inv(DD * count), buffer(DD);
    double core_sum = 0, floor_sum = 0;
    const markovgp::WarningSink quiet{nullptr, [](void*, const char*) {}};
    auto core = [&] {
        core_sum = 0;
        for (int k = 0; k < count; ++k)
            core_sum += markovgp::spd_matrix_inverse(D, A.data() + k * DD, core_inv.data() + k * DD,
                                                     buffer.data(), quiet);
        benchmark::DoNotOptimize(core_inv.data());
    };
    auto floor = [&] {
        floor_sum = 0;
        for (int k = 0; k < count; ++k)
            floor_sum +=
                library_inverse(D, A.data() + k * DD, floor_inv.data() + k * DD, buffer.data());
        benchmark::DoNotOptimize(floor_inv.data());
    };
    core();
    floor();
    if (core_inv != floor_inv || core_sum != floor_sum) {
        std::fprintf(stderr, "spd_matrix_inverse and the library's inverse disagree\n");
        std::abort();
    }
    auto& rec =
        bench::record("spd_matrix_inverse", "the same steps, linked LAPACK", D, count, count, 1.0);
    bench::run_pair(state, rec, core, floor);
}

}  // namespace

BENCHMARK(BM_spd_inverse)->ArgsProduct({{10000}, {1, 2, 3, 4, 5, 6}})->UseManualTime();
