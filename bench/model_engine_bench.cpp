// The model engine's evidence (model_evidence on a composed model, the step made from each gap)
// beside a hand-written filter of the Matern-3/2 model that builds its step from the gap with one
// exponential and takes the logarithms of its innovation variances once per 8 steps; and, for
// larger models, the evidence with its gradient over the evidence alone (both sides ours).
#include "bench_common.hpp"
#include "floor_filter.hpp"
#include "model/composed_model.hpp"
#include "model/cpu_dispatch.hpp"
#include "model/description.hpp"
#include "model/model_evidence.hpp"

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using markovgp::model::ComposedModel;
using markovgp::model::Observations;

struct Data {
    std::vector<double> x, y;
    explicit Data(int n)
    {
        std::mt19937 gen(3);
        std::uniform_real_distribution<double> gap(0.05, 1.05);
        std::normal_distribution<double> noise(0.0, 0.1);
        x.resize(n);
        y.resize(n);
        double t = 0;
        for (int i = 0; i < n; ++i) {
            t += gap(gen);
            x[i] = t;
            y[i] = std::sin(t / 10) + noise(gen);
        }
    }
    Observations observations() const
    {
        return {x.data(), y.data(), nullptr, static_cast<std::int64_t>(x.size())};
    }
};

ComposedModel make_model(const std::vector<double>& description)
{
    return ComposedModel(markovgp::model::parse_description(
        description.data(), static_cast<std::int64_t>(description.size())));
}

// The floor: the Matern-3/2 filter in scaled coordinates (z = [f, f' / lambda]) written out,
// A and Q from e = exp(-lambda dt) (Q = P0 - A P0 A'), the innovation variances multiplied and
// logged every 8 steps.
double matern32_floor(const Data& d, double ell, double s2, double noise)
{
    const double lambda = std::sqrt(3.0) / ell;
    const std::size_t n = d.x.size();
    double m0 = 0, m1 = 0, p00 = s2, p01 = 0, p11 = s2;
    double quad = 0, log_det = 0, product = 1;
    for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) {
            const double x = lambda * (d.x[k] - d.x[k - 1]);
            const double e = std::exp(-x);
            const double a00 = e * (1 + x), a01 = e * x, a10 = -e * x, a11 = e * (1 - x);
            const double n0 = a00 * m0 + a01 * m1, n1 = a10 * m0 + a11 * m1;
            const double b00 = a00 * p00 + a01 * p01, b01 = a00 * p01 + a01 * p11;
            const double b10 = a10 * p00 + a11 * p01, b11 = a10 * p01 + a11 * p11;
            const double e2 = e * e;
            const double q00 = s2 * (1 - e2 * (1 + 2 * x + 2 * x * x));
            const double q01 = s2 * 2 * x * x * e2;
            const double q11 = s2 * (1 - e2 * (1 - 2 * x + 2 * x * x));
            p00 = b00 * a00 + b01 * a01 + q00;
            p01 = b00 * a10 + b01 * a11 + q01;
            p11 = b10 * a10 + b11 * a11 + q11;
            m0 = n0;
            m1 = n1;
        }
        const double S = p00 + noise, v = d.y[k] - m0;
        const double k0 = p00 / S, k1 = p01 / S;
        quad += v * v / S;
        product *= S;
        if ((k & 7) == 7) {
            log_det += std::log(product);
            product = 1;
        }
        m0 += k0 * v;
        m1 += k1 * v;
        p11 -= k1 * p01;
        p01 -= k0 * p01;
        p00 -= k0 * p00;
    }
    log_det += std::log(product);
    return 0.5 * (log_det + quad + static_cast<double>(n) * std::log(6.283185307179586));
}

void BM_matern32_evidence(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0));
    const Data d(N);
    ComposedModel model = make_model({2, 0});
    const std::vector<double> theta = {10, 1, 0.01};
    const Observations obs = d.observations();
    const double ours = markovgp::model::model_evidence(model, theta.data(), obs, nullptr);
    const double floor = matern32_floor(d, theta[0], theta[1], theta[2]);
    if (!(std::abs(ours - floor) <= 1e-8 * std::abs(floor))) {
        std::fprintf(stderr, "model engine and floor disagree: %.17g vs %.17g\n", ours, floor);
        std::abort();
    }
    auto& rec =
        bench::record("model_evidence matern32", "hand-written Matern-3/2 filter", 2, N, N, 1.25);
    bench::run_pair(
        state, rec,
        [&] {
            benchmark::DoNotOptimize(
                markovgp::model::model_evidence(model, theta.data(), obs, nullptr));
        },
        [&] { benchmark::DoNotOptimize(matern32_floor(d, theta[0], theta[1], theta[2])); });
}

// The gradient's cost over the evidence's, both ours.
struct GradientCase {
    const char* name;
    std::vector<double> description, theta;
    int D;
};

const std::vector<GradientCase>& gradient_cases()
{
    static const std::vector<GradientCase> cases = {
        {"matern32", {2, 0}, {10, 1, 0.01}, 2},
        {"oscillator + oscillator", {100, 2, 8, 0, 8, 0}, {0.5, 20, 1, 0.05, 3, 0.5, 0.01}, 4},
        {"periodic(8) * matern32", {101, 2, 7, 8, 2, 0}, {20, 1.5, 1, 50, 1, 0.01}, 34},
    };
    return cases;
}

void BM_gradient_over_evidence(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0));
    const GradientCase& c = gradient_cases()[static_cast<std::size_t>(state.range(1))];
    const Data d(N);
    ComposedModel model = make_model(c.description);
    const Observations obs = d.observations();
    std::vector<double> gradient(c.theta.size());
    auto& rec = bench::record(std::string("model_evidence gradient, ") + c.name,
                              "model_evidence alone", c.D, N, N, 2.5);
    bench::run_pair(
        state, rec,
        [&] {
            benchmark::DoNotOptimize(
                markovgp::model::model_evidence(model, c.theta.data(), obs, gradient.data()));
        },
        [&] {
            benchmark::DoNotOptimize(
                markovgp::model::model_evidence(model, c.theta.data(), obs, nullptr));
        });
}

void gradient_sizes(benchmark::internal::Benchmark* b)
{
    for (int n : {1000, 100000, 1000000})
        for (int c = 0; c < 3; ++c)
            if (!(c == 2 && n == 1000000)) b->Args({n, c});
}

// A kernel alone on its own compiled pass beside the general filter it took before (both
// ours, in the same process), and its gradient over its evidence.
struct LeafCase {
    const char* name;
    std::vector<double> description, theta;
    int D;
};

const std::vector<LeafCase>& leaf_cases()
{
    static const std::vector<LeafCase> cases = {
        {"matern12", {1, 0}, {10, 1, 0.01}, 1},
        {"matern32", {2, 0}, {10, 1, 0.01}, 2},
        {"matern52", {3, 0}, {10, 1, 0.01}, 3},
        {"oscillator", {8, 0}, {0.5, 20, 1, 0.01}, 2},
    };
    return cases;
}

// range(2): 0 the evidence on its own pass over the general filter's, 1 the same for the
// evidence with its gradient, 2 the gradient over the evidence, both on its own pass.
void BM_single_leaf(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0));
    const LeafCase& c = leaf_cases()[static_cast<std::size_t>(state.range(1))];
    const int what = static_cast<int>(state.range(2));
    const Data d(N);
    ComposedModel model = make_model(c.description);
    const Observations obs = d.observations();
    std::vector<double> gradient(c.theta.size());
    double* first = what == 0 ? nullptr : gradient.data();
    double* second = what == 1 ? gradient.data() : nullptr;
    static const char* const kinds[] = {"evidence", "gradient", "gradient over evidence"};
    auto& rec = bench::record(std::string("own pass ") + c.name + ", " + kinds[what],
                              what == 2 ? "its evidence" : "general filter", c.D, N, N,
                              what == 2 ? 2.0 : 1.0);
    const bool general_second = what != 2;
    bench::run_pair(
        state, rec,
        [&] {
            benchmark::DoNotOptimize(
                markovgp::model::model_evidence(model, c.theta.data(), obs, first));
        },
        [&] {
            markovgp::model::single_leaf_passes = !general_second;
            benchmark::DoNotOptimize(
                markovgp::model::model_evidence(model, c.theta.data(), obs, second));
            markovgp::model::single_leaf_passes = true;
        });
}

void single_leaf_sizes(benchmark::internal::Benchmark* b)
{
    for (int n : {100000, 1000000})
        for (int c = 0; c < 4; ++c)
            for (int what = 0; what < 3; ++what) b->Args({n, c, what});
    b->Args({1000, 1, 0});
}

// A sum of a few leaves on its combination's own pass (model/leaf_sum_pass.hpp) beside the
// general filter it took before, and its evidence beside the plain filter of the same state size
// on a precomputed model (bench/floor_filter.hpp), which makes no step at all.
const std::vector<LeafCase>& leaf_sum_cases()
{
    static const std::vector<LeafCase> cases = {
        {"matern32 + oscillator + matern32",
         {100, 3, 2, 0, 8, 0, 2, 0},
         {10, 1, 0.5, 20, 1, 3, 0.5, 0.01},
         6},
        {"oscillator + oscillator", {100, 2, 8, 0, 8, 0}, {0.5, 20, 1, 0.05, 3, 0.5, 0.01}, 4},
    };
    return cases;
}

// range(2): 0 the evidence over the general filter's, 1 the evidence with its gradient over the
// general filter's, 2 the evidence over the floor's.
void BM_leaf_sum(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0));
    const LeafCase& c = leaf_sum_cases()[static_cast<std::size_t>(state.range(1))];
    const int what = static_cast<int>(state.range(2));
    const Data d(N);
    ComposedModel model = make_model(c.description);
    const Observations obs = d.observations();
    std::vector<double> gradient(c.theta.size());
    double* g = what == 1 ? gradient.data() : nullptr;
    static const char* const kinds[] = {"evidence", "gradient", "evidence"};
    auto& rec = bench::record(std::string("leaf sum pass ") + c.name + ", " + kinds[what],
                              what == 2 ? "plain filter floor" : "general filter", c.D, N, N, 1.0);
    const auto ours = [&] {
        benchmark::DoNotOptimize(markovgp::model::model_evidence(model, c.theta.data(), obs, g));
    };
    if (what == 2) {
        const bench::Problem p(c.D, N);
        const auto keep = [](int, const double*, const auto*, const auto*, const double*,
                             const double*) {};
        bench::with_dim(c.D, [&](auto dim) {
            constexpr int D = decltype(dim)::value;
            bench::run_pair(state, rec, ours, [&] {
                benchmark::DoNotOptimize(bench::plain_recursion<D>(
                                             p, [](int) { return 0.01; }, keep)
                                             .nle);
            });
        });
        return;
    }
    bench::run_pair(state, rec, ours, [&] {
        markovgp::model::single_leaf_passes = false;
        benchmark::DoNotOptimize(markovgp::model::model_evidence(model, c.theta.data(), obs, g));
        markovgp::model::single_leaf_passes = true;
    });
}

void leaf_sum_sizes(benchmark::internal::Benchmark* b)
{
    for (int n : {10000, 100000, 1000000})
        for (int c = 0; c < 2; ++c)
            for (int what = 0; what < 3; ++what) b->Args({n, c, what});
}

}  // namespace

// The dispatched build of the passes at run-time sizes (x86-64-v3 where the processor has it)
// over the portable one, MARKOVGP_CPU toggled between the two sides of each round. The two
// oscillators run on a compile-time size, which has one build: their ratio is the control.
void BM_cpu_dispatch(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0));
    const GradientCase& c = gradient_cases()[static_cast<std::size_t>(state.range(1))];
    const bool with_gradient = state.range(2) != 0;
    const Data d(N);
    ComposedModel model = make_model(c.description);
    const Observations obs = d.observations();
    std::vector<double> gradient(c.theta.size());
    double* g = with_gradient ? gradient.data() : nullptr;
    auto& rec = bench::record(std::string("dispatched ") + markovgp::model::dynamic_passes().cpu +
                                  (with_gradient ? " gradient, " : " evidence, ") + c.name,
                              "portable build", c.D, N, N, 1.1);
    const auto on = [&](const char* cpu) {
        setenv("MARKOVGP_CPU", cpu, 1);
        benchmark::DoNotOptimize(markovgp::model::model_evidence(model, c.theta.data(), obs, g));
    };
    bench::run_pair(
        state, rec, [&] { on("auto"); }, [&] { on("portable"); });
    unsetenv("MARKOVGP_CPU");
}

void cpu_dispatch_sizes(benchmark::internal::Benchmark* b)
{
    for (int c = 1; c < 3; ++c)
        for (int with_gradient = 0; with_gradient < 2; ++with_gradient)
            b->Args({100000, c, with_gradient});
}

BENCHMARK(BM_single_leaf)->Apply(single_leaf_sizes)->UseManualTime();
BENCHMARK(BM_leaf_sum)->Apply(leaf_sum_sizes)->UseManualTime();
BENCHMARK(BM_matern32_evidence)->Arg(1000)->Arg(100000)->Arg(1000000)->UseManualTime();
BENCHMARK(BM_gradient_over_evidence)->Apply(gradient_sizes)->UseManualTime();
BENCHMARK(BM_cpu_dispatch)->Apply(cpu_dispatch_sizes)->UseManualTime();
