// The passes at run-time sizes in their two builds: the x86-64-v3 one (AVX2, FMA) gives the
// portable one's evidence, gradient, posterior and paths to rounding, and MARKOVGP_CPU chooses
// between them at each call.
#include "model/cpu_dispatch.hpp"
#include "model/model_evidence.hpp"
#include "model/model_posterior.hpp"
#include "model/model_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

// Sets MARKOVGP_CPU for its lifetime (unsets it for null), then puts back what was there.
class CpuChoice {
public:
    // The environment belongs to the whole process, so these objects must be nested, the last one
    // made being the first destroyed, for the original value to come back.
    explicit CpuChoice(const char* value)
    {
        // The old value is copied into a string before set runs, because setenv may invalidate the
        // pointer that getenv returned.
        if (const char* old = std::getenv("MARKOVGP_CPU")) saved_ = old, had_ = true;
        set(value);
    }
    ~CpuChoice() { set(had_ ? saved_.c_str() : nullptr); }
    // A copy would restore the variable a second time, possibly in the middle of another object's
    // lifetime.
    CpuChoice(const CpuChoice&) = delete;
    CpuChoice& operator=(const CpuChoice&) = delete;

private:
    static void set(const char* value)
    {
        if (value != nullptr)
            setenv("MARKOVGP_CPU", value, 1);
        else
            unsetenv("MARKOVGP_CPU");
    }
    std::string saved_;
    // Kept apart from saved_ so that a variable that was set but empty is restored as empty, not
    // unset.
    bool had_ = false;
};

// Looks a description up by its exact text and returns a copy. The table is built once, on the
// first call.
std::vector<double> model_of(const char* name)
{
    struct Named {
        const char* name;
        std::vector<double> description;
    };
    static const std::vector<Named> all = {
        {"matern52 + cosine * matern32 + constant", {100, 3, 3, 0, 101, 2, 9, 0, 2, 0, 10, 0}},
        {"periodic(3) * matern32", {101, 2, 7, 3, 2, 0}},
        {"four matern52", {100, 4, 3, 0, 3, 0, 3, 0, 3, 0}},
        {"periodic(5) + matern12", {100, 2, 7, 5, 1, 0}},
        {"cosine * matern32 * matern12 + 2 (matern52 * periodic(3)) + constant",
         {100, 3, 101, 3, 9, 0, 2, 0, 1, 0, 102, 0, 101, 2, 3, 0, 7, 3, 10, 0}},
    };
    for (const Named& n : all)
        if (std::string(n.name) == name) return n.description;
    return {};
}

// Each string must match an entry of the table in model_of character for character, otherwise the
// lookup returns an empty description. The posterior test picks its model by position, so the
// order matters as well.
const char* const model_names[] = {
    "matern52 + cosine * matern32 + constant", "periodic(3) * matern32", "four matern52",
    "periodic(5) + matern12",
    "cosine * matern32 * matern12 + 2 (matern52 * periodic(3)) + constant"};

ComposedModel composed(const std::vector<double>& description)
{
    return ComposedModel(
        parse_description(description.data(), static_cast<std::int64_t>(description.size())));
}

// Positive hyperparameters of moderate size for any model, then the noise variance.
std::vector<double> theta_for(const ComposedModel& m)
{
    std::vector<double> theta;
    // The values cycle with period five: 0.7, 1.07, 1.44, 1.81, 2.18, then 0.7 again. With the
    // noise variance the vector has param_count() + 1 entries.
    for (int j = 0; j < m.param_count(); ++j) theta.push_back(0.7 + 0.37 * (j % 5));
    theta.push_back(0.05);
    return theta;
}

struct Data {
    std::vector<double> x, y;
};

// The fixed seed gives both builds identical observations. The inputs are sorted before any y is
// drawn, so each y belongs to the x at the same index.
Data data(int n)
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(0, 20);
    std::normal_distribution<double> z;
    Data d;
    for (int i = 0; i < n; ++i) d.x.push_back(u(gen));
    std::sort(d.x.begin(), d.x.end());
    for (double x : d.x) d.y.push_back(std::sin(x) + 0.3 * z(gen));
    return d;
}

struct Evidence {
    double value;
    std::vector<double> gradient;
};

// The choice is made first and lives until the return, since the build is selected when the
// evaluation runs. Model and hyperparameters are made afresh, so nothing carries over from one
// build's run to the other's.
Evidence evidence_on(const char* cpu, const std::vector<double>& description, const Data& d)
{
    const CpuChoice choice(cpu);
    ComposedModel m = composed(description);
    std::vector<double> theta = theta_for(m);
    // The gradient is sized beforehand, one entry per element of theta, because model_evidence
    // writes it through a bare pointer.
    Evidence e{0, std::vector<double>(theta.size())};
    const Observations obs{d.x.data(), d.y.data(), nullptr, static_cast<std::int64_t>(d.x.size())};
    e.value = model_evidence(m, theta.data(), obs, e.gradient.data());
    return e;
}

// Gives the scale for absolute tolerances; an empty vector gives 0. A NaN is passed over, because
// std::max keeps big when the comparison is false.
double largest_magnitude(const std::vector<double>& v)
{
    double big = 0;
    for (double x : v) big = std::max(big, std::abs(x));
    return big;
}

// Each block ends its choice before the next begins. Left unset, the variable selects the wider
// build where it is available; asking for that build by name where it is not throws instead of
// falling back.
TEST(CpuDispatch, MarkovgpCpuChoosesTheBuildAndRejectsUnknownValues)
{
    {
        const CpuChoice choice("portable");
        EXPECT_STREQ(dynamic_passes().cpu, "portable");
    }
    {
        const CpuChoice choice(nullptr);
        EXPECT_STREQ(dynamic_passes().cpu, x86_64_v3_available() ? "x86-64-v3" : "portable");
    }
    {
        const CpuChoice choice("x86-64-v3");
        if (x86_64_v3_available())
            EXPECT_STREQ(dynamic_passes().cpu, "x86-64-v3");
        else
            EXPECT_THROW(dynamic_passes(), ModelError);
    }
    const CpuChoice choice("avx512");
    EXPECT_THROW(dynamic_passes(), ModelError);
}

TEST(CpuDispatch, BothBuildsGiveTheEvidenceAndGradientToRounding)
{
    if (!x86_64_v3_available()) GTEST_SKIP() << "no x86-64-v3 build or processor";
    const Data d = data(300);
    for (const char* name : model_names) {
        SCOPED_TRACE(name);
        const std::vector<double> description = model_of(name);
        // Guards the premise of the test: a model no larger than max_fixed_state_dim would not
        // have to use the run-time-size passes compared here.
        ASSERT_GT(composed(description).dim(), max_fixed_state_dim);
        const Evidence portable = evidence_on("portable", description, d);
        const Evidence wide = evidence_on("x86-64-v3", description, d);
        EXPECT_NEAR(wide.value, portable.value, 1e-12 * std::abs(portable.value));
        // Gradient entries are judged against the largest one, since a small entry left by
        // cancellation can lose relative accuracy. With a largest entry of 200, each may differ by
        // 2e-10.
        const double scale = largest_magnitude(portable.gradient);
        for (std::size_t j = 0; j < portable.gradient.size(); ++j)
            EXPECT_NEAR(wide.gradient[j], portable.gradient[j], 1e-12 * scale) << "theta " << j;
        // Not the same numbers: the wider build ran (its fused multiply-adds round differently).
        EXPECT_NE(wide.value, portable.value);
    }
}

struct Chain {
    std::vector<double> mean, variance, paths;
};

// Runs the posterior and then the sampler under one choice, at the same points and with the same
// settings for either build.
Chain chain_on(const char* cpu, const std::vector<double>& description, const Data& d)
{
    const CpuChoice choice(cpu);
    ComposedModel m = composed(description);
    const TermOrigins origins =
        term_origins(parse_description(description.data(), std::int64_t(description.size())));
    const std::vector<double> theta = theta_for(m);
    const Observations obs{d.x.data(), d.y.data(), nullptr, static_cast<std::int64_t>(d.x.size())};
    std::vector<double> xs;
    // The 25 points run from -1 to 20.6, so they cover the data's range of 0 to 20 and reach past
    // both ends.
    for (int i = 0; i < 25; ++i) xs.push_back(-1 + 0.9 * i);
    const auto M = static_cast<std::int64_t>(xs.size());
    // Sized before the calls, which get bare pointers into these vectors; paths has room for 25 *
    // 3 = 75 values.
    Chain c{std::vector<double>(M), std::vector<double>(M), std::vector<double>(M * 3)};
    Predictions p{xs.data(), M, nullptr, c.mean.data(), c.variance.data(), nullptr};
    model_posterior(m, origins, theta.data(), obs, {}, p);
    model_sampler(m, origins, theta.data(), obs, {},
                  PathRequest{xs.data(), M, nullptr, 3, 5, c.paths.data()});
    return c;
}

// The tolerance is relative to the largest entry of want, not to each entry, so values near zero
// are not held to their own size.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                  const char* what)
{
    const double scale = largest_magnitude(want);
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol * scale) << what << " " << i;
}

TEST(CpuDispatch, BothBuildsGiveThePosteriorAndThePathsToRounding)
{
    if (!x86_64_v3_available()) GTEST_SKIP() << "no x86-64-v3 build or processor";
    const Data d = data(200);
    const std::vector<double> description = model_of(model_names[4]);
    const Chain portable = chain_on("portable", description, d);
    const Chain wide = chain_on("x86-64-v3", description, d);
    expect_close(wide.mean, portable.mean, 1e-11, "mean");
    expect_close(wide.variance, portable.variance, 1e-11, "variance");
    // Comparing paths entry by entry makes sense only if both builds draw the same random numbers.
    // The tolerance is a hundred times wider than for the mean and variance.
    expect_close(wide.paths, portable.paths, 1e-9, "path");
}

}  // namespace
}  // namespace markovgp::model
