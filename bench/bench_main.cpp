/*
 * Makes the random model that a core and its floor are both run on, counts heap allocations, and
 * keeps the result rows until the table is printed. A benchmark asks record() for its row and
 * run_pair appends timings to it, reading the allocation counter around one core call. main lets
 * the benchmark library run everything first and prints afterwards, because the medians and the
 * worst ratios need all rounds. The rows and the counter are process-wide state that outlives any
 * single benchmark.
 */
#include "bench_common.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <tuple>

namespace {
// Constant-initialised, so allocations made by static constructors before main are counted
// correctly too.
std::atomic<std::int64_t> allocations{0};
}  // namespace

// Every allocation of the process is counted, so that a benchmark can show how many one core
// call makes and that the count does not grow with the steps.
void* operator new(std::size_t size)
{
    // Relaxed order is enough: the count orders no other memory.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be mistaken for exhaustion, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace bench {

std::int64_t allocation_count() { return allocations.load(std::memory_order_relaxed); }

// The draws are taken in a fixed order (phi, y, noise), so equal arguments give the same problem;
// reordering these loops changes the data behind every timing.
Problem::Problem(int dim, int steps, std::uint32_t seed) : D(dim), T(steps)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    V.assign(static_cast<std::size_t>(D) * D, 0.0);
    for (int i = 0; i < D; ++i) V[static_cast<std::size_t>(i + i * D)] = 1.0;
    // With T = 0 the plain T - 1 would be -1 and wrap to a huge size.
    const std::size_t gaps = static_cast<std::size_t>(std::max(T - 1, 0));
    phi.resize(gaps * D * D);
    q.resize(phi.size());
    for (std::size_t k = 0; k < gaps; ++k)
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                // Row i, column j of gap k, column-major: D = 2, k = 1, i = 0, j = 1 gives 4 + 0 +
                // 2 = 6.
                const std::size_t e = k * D * D + static_cast<std::size_t>(i + j * D);
                phi[e] = (i == j ? 0.9 : 0.0) + 0.01 * normal(gen);
                q[e] = i == j ? 0.1 : 0.0;
            }
    y.resize(static_cast<std::size_t>(T));
    for (double& v : y) v = normal(gen);
    noise.resize(static_cast<std::size_t>(T));
    // The offset keeps each variance at 0.05 or more, so it can be divided by.
    for (double& v : noise) v = 0.05 + 0.1 * std::abs(normal(gen));
    // The tables point into phi and q, so they are filled only once both have their final size.
    for (std::size_t k = 0; k < gaps; ++k) {
        phi_table.push_back(phi.data() + k * D * D);
        q_table.push_back(q.data() + k * D * D);
    }
}

markovgp::StateSpaceModel Problem::model() const
{
    // The model is built from pointers into this Problem, which therefore has to outlive it.
    return markovgp::StateSpaceModel{D, T, markovgp::ColumnMajorMatrix{V.data(), D, D},
                                     markovgp::table_sequence(phi_table),
                                     markovgp::table_sequence(q_table)};
}

namespace {
// Rows in the order they were first made; keyed by what they measure.
std::vector<std::unique_ptr<Record>>& records()
{
    // Rows are held by pointer so that a Record& taken by a benchmark stays valid when the vector
    // grows.
    static std::vector<std::unique_ptr<Record>> r;
    return r;
}
}  // namespace

Record& record(const std::string& core, const std::string& floor, int D, std::int64_t N, double per,
               double target)
{
    // The library may call one benchmark function several times while it settles the iteration
    // count; the same four keys then find the same row and its rounds add up. per and target of a
    // later call are ignored.
    for (auto& r : records())
        if (r->core == core && r->floor == floor && r->D == D && r->N == N) return *r;
    records().push_back(std::make_unique<Record>());
    Record& r = *records().back();
    r.core = core;
    r.floor = floor;
    r.D = D;
    r.N = N;
    r.per = per;
    r.target = target;
    return r;
}

double median(std::vector<double> v)
{
    // v is a copy, so sorting leaves the caller's rounds in order. {3, 1, 10, 2} sorts to 1, 2, 3,
    // 10 and gives 2.5.
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void steps_and_dims(benchmark::internal::Benchmark* b)
{
    // N goes first, so a benchmark reads the steps from range(0) and D from range(1).
    for (int D = 1; D <= 6; ++D)
        for (int N : {1000, 10000, 100000, 1000000}) b->Args({N, D});
}

void print_summary()
{
    if (records().empty()) return;
    std::printf("\n%-26s %-30s %2s %8s %11s %11s %7s %6s %6s %7s %s\n", "core", "floor", "D", "N",
                "core ns/u", "floor ns/u", "ratio", "target", "rounds", "allocs", "");
    // The worst ratio of each core, for the closing lines.
    std::map<std::string, std::tuple<double, double, int, std::int64_t>> worst;
    for (const auto& r : records()) {
        const double ratio = median(r->ratios);
        const bool met = ratio <= r->target;
        std::printf("%-26s %-30s %2d %8lld %11.2f %11.2f %7.3f %6.2f %6zu %7lld %s\n",
                    r->core.c_str(), r->floor.c_str(), r->D, static_cast<long long>(r->N),
                    median(r->core_seconds) / r->per * 1e9, median(r->floor_seconds) / r->per * 1e9,
                    ratio, r->target, r->ratios.size(), static_cast<long long>(r->core_allocations),
                    met ? "met" : "NOT MET");
        // On a tie the earlier row stays. The row's own target is kept with its ratio, so the
        // closing verdict compares a matching pair.
        auto it = worst.find(r->core);
        if (it == worst.end() || ratio > std::get<0>(it->second))
            worst[r->core] = {ratio, r->target, r->D, r->N};
    }
    std::printf("\n");
    for (const auto& [core, w] : worst)
        std::printf("%-26s worst ratio %.3f (D = %d, N = %lld), target %.2f: %s\n", core.c_str(),
                    std::get<0>(w), std::get<2>(w), static_cast<long long>(std::get<3>(w)),
                    std::get<1>(w), std::get<0>(w) <= std::get<1>(w) ? "met" : "NOT MET");
}

}  // namespace bench

int main(int argc, char** argv)
{
    // Initialize removes the flags it knows from argv; whatever remains is reported as
    // unrecognised and ends the run with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_summary();
    return 0;
}
