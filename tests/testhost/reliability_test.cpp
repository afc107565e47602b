// Every built command in the test host under trouble: each allocation of a valid call failing in
// turn, and numerically hostile models (covariances that are not positive definite, non-finite
// entries, zero noise, huge and tiny scales). Every call must return or end with a message,
// print nothing but its own warning lines, and leave no array behind.
#include "fuzz/valid_calls.hpp"
#include "plugin_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

namespace markovgp::testing {
namespace {

using fuzz::Call;
using fuzz::Node;

Call valid_call_of(const std::string& name)
{
    return fuzz::valid_call(fuzz::command_index(name), fuzz::seed_params);
}

testhost::CallResult run(const testhost::Plugin& plugin, const Call& call)
{
    std::vector<testhost::Array> arrays;
    for (const Node& a : call.args) arrays.push_back(fuzz::to_array(a));
    return plugin.call(call.nlhs, std::vector<testhost::ArrayRef>(arrays.begin(), arrays.end()));
}

class EveryCommand : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryCommand, EachAllocationFailingInTurnEndsTheCallCleanly)
{
    const testhost::Plugin plugin = load_command(GetParam());
    const Call call = valid_call_of(GetParam());
    const std::size_t live_before = testhost::live_array_count();
    for (std::size_t n = 0;; ++n) {
        testhost::fail_allocations_after(n);
        const testhost::CallResult r = run(plugin, call);
        ASSERT_FALSE(r.escaped_exception) << r;
        ASSERT_TRUE(r.violations.empty()) << r;
        ASSERT_FALSE(r.inputs_modified) << r;
        if (r.ok) {
            EXPECT_TRUE(r.clean() || GetParam() == "temp") << r;
            break;
        }
        EXPECT_EQ(r.error.rfind("out of memory", 0), 0u) << "allocation " << n << ": " << r.error;
        EXPECT_EQ(testhost::live_array_count(), live_before) << "allocation " << n;
        ASSERT_LT(n, 10000u) << "the call never succeeds";
    }
    EXPECT_EQ(testhost::live_array_count(), live_before);
}

// ---- numerical trouble

// Where a command's valid call keeps the pieces the cases below change (-1: it has none).
struct Roles {
    int hyp = -1;  // hyp(3) is the log noise variance, or the variance itself (projected)
    bool log_noise = true;
    int noise = -1;  // per-point noise variances
    int y = -1;
    int V = -1, Phi = -1, Q = -1;
    int covs = -1;                    // cell of smoothed covariances (the M-step)
    int X = -1;                       // kernel inputs
    std::vector<std::string> labels;  // the warnings the command may print
};

// What the model commands add: hyp holds the kernel's own hyperparameters, and the command
// refuses some of the cases with a message.
struct ModelRoles {
    std::vector<int> variances,
        time_scales;  // entries of hyp (time scales: length-scales, periods)
    // Cases the command refuses, by name, with the start of the message it must give.
    std::vector<std::pair<std::string, std::string>> refusals;
};

Roles roles_of(const std::string& name)
{
    Roles r;
    if (name == "markov_evidence") r = Roles{0, true, -1, 2, 3, 4, 5, -1, -1, {}};
    if (name == "markov_evidence_terms") r = Roles{-1, true, 1, 3, 4, 5, 6, -1, -1, {}};
    if (name == "markov_smoother") r = Roles{0, true, -1, 2, 4, 5, 6, -1, -1, {"markov_smoother"}};
    if (name == "markov_smoother_pointnoise")
        r = Roles{-1, true, 1, 3, 5, 6, 7, -1, -1, {"markov_smoother"}};
    if (name == "markov_expect" || name == "markov_expect_b")
        r = Roles{0, true, -1, 2, 3, 4, 5, -1, -1, {"markov_matern"}};
    if (name == "markov_maximize" || name == "markov_maximize_b")
        r = Roles{0, true, -1, 2, 6, 7, 8, 4, -1, {"spd_matrix_inverse"}};
    if (name == "markov_path_sampler")
        r = Roles{0, true, -1, 2, 4, 5, 6, -1, -1, {"markov_sampler_matern", "nrandnorm"}};
    if (name == "projected_evidence" || name == "projected_evidence_b" ||
        name == "projected_evidence_c")
        r = Roles{0, false, -1, 2, 3, 4, 5, -1, -1, {}};
    if (name == "sum_sqexp_kernel") r = Roles{0, false, -1, -1, -1, -1, -1, -1, 1, {}};
    if (name == "markov_model_evidence" || name == "markov_model_posterior" ||
        name == "markov_model_sampler")
        r = Roles{1, false, 4, 3, -1, -1, -1, -1, -1, {}};
    return r;
}

ModelRoles model_roles_of(const std::string& name)
{
    ModelRoles m;
    if (name == "markov_model_evidence" || name == "markov_model_posterior" ||
        name == "markov_model_sampler") {
        // theta: (ell, s2) of matern52, (period, s2) of the cosine, (ell, s2) of matern32, noise.
        m.variances = {1, 3, 5};
        m.time_scales = {0, 2, 4};
        m.refusals = {{"NaN and infinite targets", "y (argument 4) must be finite or NaN"},
                      {"negative observation noise",
                       "theta (argument 2) must end with a noise variance >= 0"},
                      // The product's variances multiply to 1e600.
                      {"huge scales", "theta (argument 2) is out of range: "}};
        // The posterior holds at time scales of 1e-300; the derivative in the cosine's period
        // (of order 1e600 over unit gaps) does not.
        if (name == "markov_model_evidence")
            m.refusals.push_back({"time scales of 1e-300", "theta (argument 2) is out of range: "});
    }
    return m;
}

ModelRoles model_roles_of(const Call& c)
{
    return model_roles_of(fuzz::command_names().at(static_cast<std::size_t>(c.command)));
}

// Applies f to the node at `arg` and, for a cell, to each of its entries.
void each_matrix(Call& c, int arg, const std::function<void(Node&)>& f)
{
    if (arg < 0) return;
    Node& n = c.args[static_cast<std::size_t>(arg)];
    if (n.kind == fuzz::Kind::Cell) {
        for (Node& e : n.children) f(e);
    } else {
        f(n);
    }
}

std::function<void(Node&)> scaled_by(double factor)
{
    return [factor](Node& n) {
        for (double& v : n.re) v *= factor;
    };
}

std::function<void(Node&)> first_element(double value)
{
    return [value](Node& n) {
        if (!n.re.empty()) n.re[0] = value;
    };
}

// Sets the given entries of hyp to value, or multiplies them by factor.
void set_entries(Call& c, const Roles& r, const std::vector<int>& entries, double value)
{
    for (int k : entries)
        c.args[static_cast<std::size_t>(r.hyp)].re[static_cast<std::size_t>(k)] = value;
}
void scale_entries(Call& c, const Roles& r, const std::vector<int>& entries, double factor)
{
    for (int k : entries)
        c.args[static_cast<std::size_t>(r.hyp)].re[static_cast<std::size_t>(k)] *= factor;
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

enum class Warns { Never, Must, May };

struct Trouble {
    const char* name;
    // Changes the valid call; returns false when the command has nothing to change.
    std::function<bool(Call&, const Roles&)> apply;
    Warns warns;  // for commands that have warning labels; the others never print
};

const std::vector<Trouble>& troubles()
{
    static const std::vector<Trouble> cases = {
        {"every covariance zero",
         [](Call& c, const Roles& r) {
             const std::vector<int> variances = model_roles_of(c).variances;
             if (r.V < 0 && variances.empty()) return false;
             each_matrix(c, r.V, scaled_by(0.0));
             each_matrix(c, r.Q, scaled_by(0.0));
             set_entries(c, r, variances, 0.0);
             return true;
         },
         Warns::Must},
        {"prior covariance negative definite",
         [](Call& c, const Roles& r) {
             each_matrix(c, r.V, scaled_by(-10.0));
             return r.V >= 0;
         },
         Warns::May},
        {"smoothed covariances negative definite",
         [](Call& c, const Roles& r) {
             each_matrix(c, r.covs, scaled_by(-1.0));
             return r.covs >= 0;
         },
         Warns::May},
        {"NaN in a transition",
         [](Call& c, const Roles& r) {
             each_matrix(c, r.Phi, first_element(nan));
             return r.Phi >= 0;
         },
         Warns::May},
        {"infinite process noise",
         [](Call& c, const Roles& r) {
             each_matrix(c, r.Q, first_element(inf));
             return r.Q >= 0;
         },
         Warns::May},
        {"NaN and infinite targets",
         [](Call& c, const Roles& r) {
             if (r.y < 0) return false;
             Node& y = c.args[static_cast<std::size_t>(r.y)];
             y.re.front() = nan;
             y.re.back() = -inf;
             return true;
         },
         Warns::May},
        {"zero observation noise",
         [](Call& c, const Roles& r) {
             if (r.hyp >= 0)
                 c.args[static_cast<std::size_t>(r.hyp)].re.back() = r.log_noise ? -inf : 0.0;
             each_matrix(c, r.noise, scaled_by(0.0));
             return r.hyp >= 0 || r.noise >= 0;
         },
         Warns::May},
        {"negative observation noise",
         [](Call& c, const Roles& r) {
             if (r.hyp >= 0 && !r.log_noise)
                 c.args[static_cast<std::size_t>(r.hyp)].re.back() = -5.0;
             each_matrix(c, r.noise, scaled_by(-20.0));
             return (r.hyp >= 0 && !r.log_noise) || r.noise >= 0;
         },
         Warns::May},
        {"huge scales",
         [](Call& c, const Roles& r) {
             each_matrix(c, r.V, scaled_by(1e300));
             each_matrix(c, r.Q, scaled_by(1e300));
             each_matrix(c, r.covs, scaled_by(1e300));
             each_matrix(c, r.X, scaled_by(1e300));
             const std::vector<int> variances = model_roles_of(c).variances;
             scale_entries(c, r, variances, 1e300);
             if (r.hyp >= 0)
                 c.args[static_cast<std::size_t>(r.hyp)].re.back() = r.log_noise ? 700.0 : 1e300;
             return r.V >= 0 || r.X >= 0 || !variances.empty();
         },
         Warns::May},
        {"tiny scales",
         [](Call& c, const Roles& r) {
             each_matrix(c, r.V, scaled_by(1e-300));
             each_matrix(c, r.Q, scaled_by(1e-300));
             each_matrix(c, r.covs, scaled_by(1e-300));
             each_matrix(c, r.X, scaled_by(1e-300));
             const std::vector<int> variances = model_roles_of(c).variances;
             scale_entries(c, r, variances, 1e-300);
             if (r.hyp >= 0)
                 c.args[static_cast<std::size_t>(r.hyp)].re.back() = r.log_noise ? -700.0 : 1e-300;
             return r.V >= 0 || r.X >= 0 || !variances.empty();
         },
         Warns::May},
        {"time scales of 1e300",
         [](Call& c, const Roles& r) {
             const std::vector<int> time_scales = model_roles_of(c).time_scales;
             set_entries(c, r, time_scales, 1e300);
             return !time_scales.empty();
         },
         Warns::May},
        {"time scales of 1e-300",
         [](Call& c, const Roles& r) {
             const std::vector<int> time_scales = model_roles_of(c).time_scales;
             set_entries(c, r, time_scales, 1e-300);
             return !time_scales.empty();
         },
         Warns::May},
        {"non-finite kernel hyperparameters and inputs",
         [](Call& c, const Roles& r) {
             if (r.X < 0) return false;
             Node& hyp = c.args[static_cast<std::size_t>(r.hyp)];
             hyp.re[0] = 1000.0;
             hyp.re.back() = nan;
             c.args[static_cast<std::size_t>(r.X)].re[0] = inf;
             return true;
         },
         Warns::Never},
    };
    return cases;
}

bool only_warnings_of(const std::string& printed, const std::vector<std::string>& labels)
{
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        bool known = false;
        for (const std::string& label : labels)
            known = known ||
                    line == "WARNING from " + label + ": Matrix is probably not positive definite!";
        if (!known) return false;
    }
    return true;
}

TEST_P(EveryCommand, NumericalTroubleReturnsWithOnlyItsWarnings)
{
    const testhost::Plugin plugin = load_command(GetParam());
    const Roles roles = roles_of(GetParam());
    const ModelRoles model_roles = model_roles_of(GetParam());
    const std::size_t live_before = testhost::live_array_count();
    for (const Trouble& trouble : troubles()) {
        Call call = valid_call_of(GetParam());
        if (!trouble.apply(call, roles)) {
            continue;
        }
        SCOPED_TRACE(trouble.name);
        const auto refusal =
            std::find_if(model_roles.refusals.begin(), model_roles.refusals.end(),
                         [&](const auto& refused) { return refused.first == trouble.name; });
        {
            const testhost::CallResult r = run(plugin, call);
            if (refusal != model_roles.refusals.end()) {
                EXPECT_FALSE(r.ok) << r;
                EXPECT_EQ(r.error.rfind(refusal->second, 0), 0u) << r;
                EXPECT_FALSE(r.escaped_exception || r.inputs_modified || !r.violations.empty())
                    << r;
            } else {
                ASSERT_TRUE(r.clean() || (GetParam() == "temp" && r.ok)) << r;
            }
            EXPECT_TRUE(only_warnings_of(r.printed, roles.labels)) << r.printed;
            if (trouble.warns == Warns::Must && !roles.labels.empty()) {
                EXPECT_FALSE(r.printed.empty());
            }
        }
        EXPECT_EQ(testhost::live_array_count(), live_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, EveryCommand, ::testing::ValuesIn(built_commands()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// ---- faults the fuzzer found, by hand

TEST(FuzzRegression, KernelSizeCheckHoldsForColumnCountsNearTheLimit)
{
    const testhost::Plugin plugin = load_command("sum_sqexp_kernel");
    for (const std::size_t cols : {std::size_t{1} << 62, std::size_t{9223372036854775807},
                                   std::size_t{9223372036854775808u}, ~std::size_t{0}})
        EXPECT_EQ(failure_message(plugin, 1, {testhost::column({0.0}), testhost::empty(0, cols)}),
                  "Check input argument sizes! Quitting...");
}

// Only the row count of w is read: counts past the 32-bit range, or past the signed 64-bit range
// of a host whose mwSize is unsigned, are refused rather than narrowed or turned negative.
TEST(FuzzRegression, ProjectionCountFromHugeRowCounts)
{
    const std::vector<std::string> built = built_commands();
    if (std::find(built.begin(), built.end(), "projected_evidence") == built.end())
        GTEST_SKIP() << "projected_evidence is not built";
    const testhost::Plugin plugin = load_command("projected_evidence");
    Call call = fuzz::valid_call(fuzz::command_index("projected_evidence"), fuzz::seed_params);
    std::vector<testhost::Array> args;
    for (const Node& a : call.args) args.push_back(fuzz::to_array(a));
    for (const std::size_t rows :
         {std::size_t{2147483648u}, std::size_t{9223372036854775808u}, ~std::size_t{0}}) {
        args[9] = testhost::empty(rows, 0);
        const std::string message =
            failure_message(plugin, 5, std::vector<testhost::ArrayRef>(args.begin(), args.end()));
        EXPECT_EQ(message.rfind("w (argument 10) has more rows than", 0), 0u) << message;
    }
}

// A result refused once computed (an evidence that lost every digit; sites of either sign whose
// posterior is not proper) is refused before any output exists: the host reclaims nothing.
TEST(FuzzRegression, RefusedResultsLeaveNoOutputBehind)
{
    const std::vector<std::string> built = built_commands();
    for (const char* name :
         {"markov_model_evidence", "markov_model_posterior", "markov_model_sampler"})
        if (std::find(built.begin(), built.end(), name) == built.end())
            GTEST_SKIP() << name << " is not built";
    using testhost::column;
    using testhost::scalar;
    const testhost::Array signed_sites = testhost::structure({{"signed_sites", scalar(1)}});
    // The fuzzer's evidence: a sum with a product, one point of y = -5.4e274, its gradient.
    const testhost::Array sum = column({100, 2, 3, 0, 101, 2, 9, 0, 2, 0});
    const testhost::Array theta =
        column({1.92905, 0.871276, 6.06066, 0.615699, 2.55892, 0.787529, 0.117497});
    const testhost::Array empty = testhost::empty(0, 0);
    const testhost::CallResult evidence =
        load_command("markov_model_evidence")
            .call(2, {sum, theta, scalar(0.563623), scalar(-5.4038e274), empty});
    // One site of minus half the prior variance: an improper posterior.
    const testhost::Array matern = column({2, 0}), kernel = column({1, 1, 0});
    const testhost::Array x = scalar(1), y = scalar(0.5), site = scalar(-0.5);
    const testhost::Array xs = column({1, 2});
    const testhost::CallResult posterior =
        load_command("markov_model_posterior")
            .call(3, {matern, kernel, x, y, site, xs, empty, signed_sites});
    const testhost::CallResult sampler =
        load_command("markov_model_sampler")
            .call(1, {matern, kernel, x, y, site, xs, empty, scalar(2), scalar(1), signed_sites});
    for (const testhost::CallResult* r : {&evidence, &posterior, &sampler}) {
        EXPECT_FALSE(r->ok) << *r;
        EXPECT_EQ(r->reclaimed, 0u) << *r;
    }
}

}  // namespace
}  // namespace markovgp::testing
