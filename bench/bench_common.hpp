// What every core benchmark shares: a stable random model along the steps, the timing of a core
// beside its floor in alternating rounds of one run, the table of results printed at the end,
// and a count of heap allocations.
//
// A floor is a plain fixed-size loop doing the same arithmetic as the core (the same operations
// in the same order, and the same fixed-order factorisations, inverses and products where the
// core makes them) on contiguous arrays. Each round times the core and the floor once, in
// alternating order, so that both see the same state of a shared machine; the ratio reported is the
// median of the rounds' ratios.
#pragma once

#include "core/scratch.hpp"
#include "core/storage.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace bench {

// Heap allocations made by this process so far (operator new of any form).
std::int64_t allocation_count();

// D x D entries of Phi and Q for T-1 gaps, back to back, column-major, plus V and targets:
// Phi near 0.9 I and Q = 0.1 I keep every covariance well conditioned for any D.
struct Problem {
    int D = 0, T = 0;
    std::vector<double> V, phi, q, y, noise;
    std::vector<const double*> phi_table, q_table;

    Problem(int dim, int steps, std::uint32_t seed = 7);
    const double* Phi(int k) const { return phi.data() + static_cast<std::size_t>(k) * D * D; }
    const double* Q(int k) const { return q.data() + static_cast<std::size_t>(k) * D * D; }
    markovgp::StateSpaceModel model() const;
};

// One row of the table printed at the end.
struct Record {
    std::string core;   // what is measured
    std::string floor;  // what it is measured against
    int D = 0;
    std::int64_t N = 0;
    double per = 0;     // units per call (steps, or entries), for the ns-per-unit columns
    double target = 0;  // the largest ratio allowed
    std::vector<double> core_seconds, floor_seconds, ratios;
    std::int64_t core_allocations = -1;  // heap allocations of one core call
};

Record& record(const std::string& core, const std::string& floor, int D, std::int64_t N, double per,
               double target);
void print_summary();

double median(std::vector<double> v);

template <typename F>
double seconds_of(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(stop - start).count();
}

// The fewest rounds a row of the table is made of.
constexpr std::size_t min_rounds = 5;

// Times core() and floor() once per benchmark iteration, in alternating order, and reports the
// core's time as the iteration time (the benchmark must use manual time); rounds are added after
// the benchmark's own iterations until there are min_rounds.
template <typename Core, typename Floor>
void run_pair(benchmark::State& state, Record& rec, Core&& core, Floor&& floor)
{
    {
        const std::int64_t before = allocation_count();
        core();
        rec.core_allocations = allocation_count() - before;
    }
    bool core_first = (rec.ratios.size() % 2) == 0;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (core_first) {
            a = seconds_of(core);
            b = seconds_of(floor);
        } else {
            b = seconds_of(floor);
            a = seconds_of(core);
        }
        core_first = !core_first;
        state.SetIterationTime(a);
        rec.core_seconds.push_back(a);
        rec.floor_seconds.push_back(b);
        rec.ratios.push_back(a / b);
    }
    // Long calls get few benchmark iterations; a median needs a few more rounds.
    while (rec.ratios.size() < min_rounds) {
        const double a = seconds_of(core);
        const double b = seconds_of(floor);
        rec.core_seconds.push_back(a);
        rec.floor_seconds.push_back(b);
        rec.ratios.push_back(a / b);
    }
    state.counters["ratio"] = median(rec.ratios);
    state.counters["core_ns_per"] = median(rec.core_seconds) / rec.per * 1e9;
    state.counters["floor_ns_per"] = median(rec.floor_seconds) / rec.per * 1e9;
    state.counters["allocs"] = static_cast<double>(rec.core_allocations);
}

// The sizes every per-step benchmark runs: N = 10^3 .. 10^6 steps, D = 1 .. 6.
void steps_and_dims(benchmark::internal::Benchmark* b);

// Runs body(std::integral_constant<int, D>) for the problem's D (1 .. 6) and returns its result:
// the cores' own switch, with its general-size branch taken as D = 6 since every floor is
// fixed-size.
template <typename Body>
decltype(auto) with_dim(int D, Body&& body)
{
    return markovgp::with_fixed_dim(D, [&](auto dim) -> decltype(auto) {
        if constexpr (decltype(dim)::value == 0)
            return body(std::integral_constant<int, 6>{});
        else
            return body(dim);
    });
}

}  // namespace bench
