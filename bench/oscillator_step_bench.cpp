// The oscillator leaf's step (A, Q and, with derivatives, dA, dQ) over gaps of 0.05 to 1.05
// beside the step as it was before (oscillator_leaf_before.hpp: an exponential, an expm1 and a
// sin and cos when under-damped, and up to twelve exponentials with derivatives when strongly
// over-damped), both ours, in one process. The two must agree to 1e-12 first.
#include "bench_common.hpp"
#include "model/kernels/oscillator_leaf.hpp"
#include "oscillator_leaf_before.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace markovgp::model::oscillator_before {
SingleLeafPass OscillatorLeaf::single_leaf_pass() const { return nullptr; }
}  // namespace markovgp::model::oscillator_before

namespace {

using Mat2 = Eigen::Matrix2d;

struct StepCase {
    const char* name;
    double omega0, quality;
};

// Under-damped mostly within and mostly past the series of c, s and Q; over-damped on both
// sides of Q11's integral form.
const std::vector<StepCase>& step_cases()
{
    static const std::vector<StepCase> cases = {
        {"under-damped, omega0 dt 0.025 .. 0.5", 0.5, 20},
        {"under-damped, omega0 dt 0.25 .. 5", 5, 20},
        {"over-damped Qf 0.4", 2, 0.4},
        {"over-damped Qf 0.1", 2, 0.1},
    };
    return cases;
}

std::vector<double> gaps(int n)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> gap(0.05, 1.05);
    std::vector<double> out(static_cast<std::size_t>(n));
    for (double& g : out) g = gap(gen);
    return out;
}

template <class Leaf>
struct Stepper {
    Leaf leaf;
    Mat2 A, Q, dA[3], dQ[3];
    Stepper(double omega0, double quality)
    {
        const double theta[] = {omega0, quality, 1.3};
        leaf.set_params(theta);
    }
    void step(double dt, bool derivatives)
    {
        leaf.step_into(dt, A, Q, derivatives ? dA : nullptr, derivatives ? dQ : nullptr);
    }
    double run(const std::vector<double>& dts, bool derivatives)
    {
        double sum = 0;
        for (double dt : dts) {
            step(dt, derivatives);
            sum += A(0, 1) + Q(1, 1) + (derivatives ? dA[1](1, 1) + dQ[1](0, 0) : 0.0);
        }
        return sum;
    }
};

// X against the step before, relative to |before_ij| + 1e-2 sqrt(S_ii S_jj) with S the step
// before's Q (or its largest entry, for A and the derivatives).
double difference(const Mat2& X, const Mat2& before, const Mat2* S)
{
    double worst = 0;
    const double largest = before.cwiseAbs().maxCoeff();
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            const double scale =
                S ? std::abs(before(i, j)) + 1e-2 * std::sqrt((*S)(i, i) * (*S)(j, j)) : largest;
            const double d = std::abs(X(i, j) - before(i, j));
            worst = std::max(worst, scale > 0 ? d / scale : d);
        }
    return worst;
}

void BM_oscillator_step(benchmark::State& state)
{
    const StepCase& c = step_cases()[static_cast<std::size_t>(state.range(0))];
    const bool derivatives = state.range(1) != 0;
    const int n = 100000;
    const std::vector<double> dts = gaps(n);
    Stepper<markovgp::model::oscillator::OscillatorLeaf> now(c.omega0, c.quality);
    Stepper<markovgp::model::oscillator_before::OscillatorLeaf> before(c.omega0, c.quality);
    double worst = 0;
    for (double dt : dts) {
        now.step(dt, true);
        before.step(dt, true);
        worst = std::max(
            {worst, difference(now.A, before.A, nullptr), difference(now.Q, before.Q, &before.Q)});
        for (int j = 0; j < 3; ++j)
            worst = std::max({worst, difference(now.dA[j], before.dA[j], nullptr),
                              difference(now.dQ[j], before.dQ[j], nullptr)});
    }
    if (!(worst <= 1e-12)) {
        std::fprintf(stderr, "oscillator step (%s) and the step before differ by %g\n", c.name,
                     worst);
        std::abort();
    }
    auto& rec = bench::record(
        std::string("oscillator step") + (derivatives ? " with derivatives, " : ", ") + c.name,
        "the step before", 2, n, n, 1.0);
    bench::run_pair(
        state, rec, [&] { benchmark::DoNotOptimize(now.run(dts, derivatives)); },
        [&] { benchmark::DoNotOptimize(before.run(dts, derivatives)); });
}

void step_sizes(benchmark::internal::Benchmark* b)
{
    for (int c = 0; c < 4; ++c)
        for (int derivatives = 0; derivatives < 2; ++derivatives) b->Args({c, derivatives});
}

}  // namespace

BENCHMARK(BM_oscillator_step)->Apply(step_sizes)->UseManualTime();
