// kalman_filter per step against a plain fixed-size loop doing the same arithmetic on the same
// contiguous model: the ratio of the two is what the dispatch, the model sequence and the
// row-major copies cost.
#include "core/kalman_filter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using markovgp::ColumnMajorMatrix;
using markovgp::FilterResult;
using markovgp::ObservationNoise;
using markovgp::StateSpaceModel;

struct Problem {
    int D = 0, T = 0;
    std::vector<double> V, phi, q, y;  // phi, q: T-1 column-major D x D entries, back to back
    std::vector<const double*> phi_table, q_table;

    Problem(int dim, int steps) : D(dim), T(steps)
    {
        std::mt19937 gen(7);
        std::normal_distribution<double> normal;
        V.assign(D * D, 0.0);
        for (int i = 0; i < D; ++i) V[i + i * D] = 1.0;
        phi.resize(static_cast<std::size_t>(T - 1) * D * D);
        q.resize(phi.size());
        for (int k = 0; k + 1 < T; ++k)
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) {
                    const std::size_t e = static_cast<std::size_t>(k) * D * D + i + j * D;
                    phi[e] = (i == j ? 0.9 : 0.0) + 0.01 * normal(gen);
                    q[e] = i == j ? 0.1 : 0.0;
                }
        y.resize(T);
        for (double& v : y) v = normal(gen);
        for (int k = 0; k + 1 < T; ++k) {
            phi_table.push_back(phi.data() + static_cast<std::size_t>(k) * D * D);
            q_table.push_back(q.data() + static_cast<std::size_t>(k) * D * D);
        }
    }

    StateSpaceModel model() const
    {
        return StateSpaceModel{D, T, ColumnMajorMatrix{V.data(), D, D},
                               markovgp::table_sequence(phi_table), markovgp::table_sequence(q_table)};
    }
};

// The floor: the same recursion and order of operations, compile-time D, reading the model in
// place (column-major) without copies or indirection.
template <int D>
double plain_filter(const Problem& p, double sigma2)
{
    double m[D] = {}, K[D], mp[D], P[D][D], Pp[D][D], A[D][D];
    const double l2pi = std::log(6.283185307179586);
    double nle = 0.0;
    const double S0 = sigma2 + p.V[0], r0 = p.y[0];
    nle += ((std::log(S0) + l2pi) + r0 * r0 / S0) * 0.5;
    for (int i = 0; i < D; ++i) K[i] = p.V[i] / S0;
    for (int i = 0; i < D; ++i) m[i] = r0 * K[i];
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) P[i][j] = p.V[i + j * D] - p.V[j * D] * K[i];
    for (int t = 1; t < p.T; ++t) {
        const double* phi = p.phi.data() + static_cast<std::size_t>(t - 1) * D * D;
        const double* q = p.q.data() + static_cast<std::size_t>(t - 1) * D * D;
        for (int i = 0; i < D; ++i) {
            double s = 0.0;
            for (int l = 0; l < D; ++l) s += phi[i + l * D] * m[l];
            mp[i] = s;
        }
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                double s = 0.0;
                for (int l = 0; l < D; ++l) s += P[l][j] * phi[i + l * D];
                A[i][j] = s;
            }
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                double s = q[i + j * D];
                for (int l = 0; l < D; ++l) s += A[i][l] * phi[j + l * D];
                Pp[i][j] = s;
            }
        const double S = sigma2 + Pp[0][0], r = p.y[t] - mp[0];
        const double qq = r * r, ls = std::log(S), qs = qq / S;
        nle += ((ls + l2pi) + qs) * 0.5;
        for (int i = 0; i < D; ++i) K[i] = Pp[i][0] / S;
        for (int i = 0; i < D; ++i) m[i] = K[i] * r + mp[i];
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) P[i][j] = Pp[i][j] - Pp[0][j] * K[i];
    }
    return nle;
}

template <int D>
void BM_plain_filter(benchmark::State& state)
{
    const Problem p(D, static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(plain_filter<D>(p, 0.1));
    state.SetItemsProcessed(state.iterations() * p.T);
}

void BM_kalman_filter(benchmark::State& state)
{
    const Problem p(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)));
    const StateSpaceModel model = p.model();
    for (auto _ : state) {
        const FilterResult r = markovgp::kalman_filter(model, p.y.data(), ObservationNoise{0.1, nullptr}, nullptr, nullptr);
        benchmark::DoNotOptimize(r.neg_log_evidence);
    }
    state.SetItemsProcessed(state.iterations() * p.T);
}

void sizes(benchmark::internal::Benchmark* b, int D)
{
    for (int T : {1000, 100000, 1000000}) b->Args({T, D});
}

}  // namespace

BENCHMARK(BM_kalman_filter)->Apply([](auto* b) { for (int D = 1; D <= 6; ++D) sizes(b, D); });
BENCHMARK_TEMPLATE(BM_plain_filter, 1)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_plain_filter, 2)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_plain_filter, 3)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_plain_filter, 4)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_plain_filter, 5)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_plain_filter, 6)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK_MAIN();
