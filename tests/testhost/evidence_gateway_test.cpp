/*
 * Calls the markov_evidence and markov_evidence_terms plugins through the test host and checks
 * their outputs, their error texts and the count of live arrays. A test loads a plugin and, except
 * where there are no steps, takes its inputs from one small fixed model that also feeds the core
 * functions, so both sides see the same numbers. Failing calls are compared by message, in full or
 * by its start. Live-array baselines are taken after the inputs exist, so what is counted on top
 * belongs to the call.
 */
#include "compat/evidence/evidence.hpp"
#include "plugin_fixture.hpp"

#include <cmath>

namespace markovgp::testing {
namespace {

using testhost::Array;
using testhost::column;
using testhost::scalar;

// Valid inputs for 12 points and 3 states: V is 3 x 3, and Phi and Q need at least 11 entries, one
// per gap between points. The order of the members matters, since the arrays are initialised from
// rm, x and y declared above them.
struct EvidenceCall {
    RandomModel rm = random_model(3, 12, 4);
    std::vector<double> y = random_vector(12, 5);
    std::vector<double> x = std::vector<double>(12, 0.0);
    // The last entry is the log of the noise variance, so the core must be given exp(-0.7), about
    // 0.497.
    Array hyp = column({0.0, 0.0, -0.7});
    Array xs = column(x), ys = column(y), V = square(rm.V, 3);
    Array Phi = matrix_cell(rm.Phi, 3), Q = matrix_cell(rm.Q, 3);
};

TEST(MarkovEvidenceGateway, ReturnsTheCoreResultAndLeavesNothingBehind)
{
    const testhost::Plugin plugin = load_command("markov_evidence");
    EvidenceCall c;
    const std::size_t live_before = testhost::live_array_count();
    const testhost::CallResult r = plugin.call(2, {c.hyp, c.xs, c.ys, c.V, c.Phi, c.Q});
    ASSERT_TRUE(r.clean()) << r;
    // The comparisons below are exact, so the plugin has to reach the core with bit-identical
    // inputs, including this exponential.
    const Evidence want = negative_log_evidence(c.rm.model(), c.y.data(), std::exp(-0.7));
    EXPECT_EQ(r.out(0).scalar(), want.neg_log_evidence);
    EXPECT_EQ(r.out(1).scalar(), want.half_quad_sum);
    EXPECT_TRUE(r.printed.empty());
    EXPECT_EQ(testhost::live_array_count(), live_before + 2);  // the two outputs, owned by r
}

TEST(MarkovEvidenceTermsGateway, ReturnsTheCoreResult)
{
    const testhost::Plugin plugin = load_command("markov_evidence_terms");
    EvidenceCall c;
    const std::vector<double> noise = random_vector(12, 9, 0.1);
    std::vector<double> variances;
    // Squaring and adding 0.2 keeps each variance at 0.2 or more, whatever the sign of the random
    // draw.
    for (double v : noise) variances.push_back(0.2 + v * v);
    const testhost::CallResult r =
        plugin.call(3, {column({0, 0}), column(variances), c.xs, c.ys, c.V, c.Phi, c.Q});
    ASSERT_TRUE(r.clean()) << r;
    const EvidenceTerms want = evidence_terms(c.rm.model(), c.y.data(), variances.data());
    EXPECT_EQ(r.out(0).scalar(), want.neg_log_evidence);
    EXPECT_EQ(r.out(1).scalar(), want.log_det_sum);
    EXPECT_EQ(r.out(2).scalar(), want.quad_sum);
}

// Every allocation of the call in turn runs out of memory: each ends with the host's report and
// no array is left behind.
TEST(MarkovEvidenceGateway, AllocationFailuresEndTheCallCleanly)
{
    const testhost::Plugin plugin = load_command("markov_evidence");
    EvidenceCall c;
    const std::size_t live_before = testhost::live_array_count();
    // n is the number of allocations that succeed before one fails, and it is set again for each
    // call. The loop ends at the first n that lets the call finish.
    for (std::size_t n = 0;; ++n) {
        testhost::fail_allocations_after(n);
        const testhost::CallResult r = plugin.call(2, {c.hyp, c.xs, c.ys, c.V, c.Phi, c.Q});
        ASSERT_FALSE(r.escaped_exception) << r;
        ASSERT_TRUE(r.violations.empty()) << r;
        // This must come before the live count: a successful call still holds its two outputs in
        // r, which would break the equality.
        if (r.ok) break;
        EXPECT_NE(r.error.find("out of memory"), std::string::npos) << r.error;
        EXPECT_EQ(testhost::live_array_count(), live_before);
        // Bounds the loop: a call that still fails with n = 10 stops the test instead of looping
        // forever.
        ASSERT_LT(n, 10u);
    }
}

// Inputs that pass the four fixed checks but would be read out of bounds or misread.
TEST(MarkovEvidenceGateway, MalformedInputsEndWithAMessageNamingTheArgument)
{
    const testhost::Plugin plugin = load_command("markov_evidence");
    EvidenceCall c;
    const Array short_cell = matrix_cell({c.rm.Phi[0]}, 3);
    // Used with two points, which need only one entry, so the count passes and the 2 x 2 first
    // entry is what fails against the 3 x 3 V.
    const Array small_entry =
        testhost::cell_of({testhost::matrix(2, 2, {1, 0, 0, 1}), square(c.rm.Phi[0], 3)});
    // unset has the right count of 11 but no entry was filled in, so the complaint moves from the
    // cell to Phi{1}.
    const Array unset = testhost::cell(11, 1), no_v = testhost::empty(0, 0),
                sparse_v = testhost::sparse_matrix(3, 3, c.rm.V),
                int_v = testhost::int32_matrix(1, 1, {1}), q_matrix = square(c.rm.V, 3),
                three = column({0, 0, 0}), two = column({1, 2}),
                complex_hyp = testhost::complex_matrix(3, 1, {0, 0, 0}, {0, 0, 1}),
                single_y = testhost::single_matrix(12, 1, std::vector<float>(12, 1.f));
    const struct {
        std::vector<testhost::ArrayRef> args;
        const char* message;
    } cases[] = {
        {{c.hyp, c.xs, c.ys, no_v, c.Phi, c.Q},
         "V (argument 4) must be a real, non-sparse, non-empty square double matrix"},
        {{c.hyp, c.xs, c.ys, sparse_v, c.Phi, c.Q}, "V (argument 4)"},
        {{c.hyp, c.xs, c.ys, int_v, c.Phi, c.Q}, "V (argument 4)"},
        {{c.hyp, c.xs, c.ys, c.V, short_cell, c.Q},
         "Phi (argument 5) must have at least 11 entries"},
        {{c.hyp, c.xs, c.ys, c.V, c.Phi, q_matrix}, "Q (argument 6) must be a cell array"},
        {{c.hyp, c.xs, c.ys, c.V, unset, c.Q},
         "Phi{1} (argument 5) must be a real, non-sparse 3 x 3 double matrix"},
        {{three, two, two, c.V, small_entry, small_entry}, "Phi{1} (argument 5)"},
        {{complex_hyp, c.xs, c.ys, c.V, c.Phi, c.Q}, "hyp (argument 1)"},
        {{c.hyp, c.xs, single_y, c.V, c.Phi, c.Q}, "y (argument 3)"},
    };
    for (const auto& k : cases) {
        const std::string message = failure_message(plugin, 2, k.args);
        // Matches the start only, so a case may give just the argument's name and position.
        EXPECT_EQ(message.rfind(k.message, 0), 0u) << message;
    }

    // The host keeps running: a valid call still works.
    EXPECT_TRUE(plugin.call(2, {c.hyp, c.xs, c.ys, c.V, c.Phi, c.Q}).clean());
}

TEST(MarkovEvidenceGateway, FixedMessagesInTheirOrder)
{
    const testhost::Plugin plugin = load_command("markov_evidence");
    EvidenceCall c;
    EXPECT_EQ(failure_message(plugin, 2, {c.hyp}),
              "Incorrect number of arguments (should be 6). Quitting...");
    // sizes and columns both wrong: only the size message
    EXPECT_EQ(failure_message(plugin, 2,
                              {testhost::matrix(2, 2, {0, 0, 0, 0}), c.xs, c.ys, c.V, c.Phi, c.Q}),
              "Check input argument sizes! Quitting...");
    // Three rows satisfy the size check even with two columns, so this hyp gets as far as the
    // column check; the 2 x 2 one above fails on its rows first.
    EXPECT_EQ(failure_message(plugin, 2,
                              {testhost::matrix(3, 2, std::vector<double>(6, 0.0)), c.xs, c.ys, c.V,
                               c.Phi, c.Q}),
              "All vectors passed in must be column vectors! Quitting...");
    EXPECT_EQ(failure_message(plugin, 1, {c.hyp, c.xs, c.ys, c.V, c.Phi, c.Q}),
              "Invalid number of output arguments (should be 2). Quitting...");
}

TEST(MarkovEvidenceTermsGateway, NoiseVectorMustMatchTheTargets)
{
    const testhost::Plugin plugin = load_command("markov_evidence_terms");
    EvidenceCall c;
    EXPECT_EQ(failure_message(plugin, 3,
                              {column({0, 0}), column(std::vector<double>(13, 1.0)), c.xs, c.ys,
                               c.V, c.Phi, c.Q}),
              "noise (argument 2) must have as many rows as y (argument 4)");
    // A 12 x 0 array agrees with y in rows yet holds no elements, so the row comparison alone
    // would let it through.
    EXPECT_EQ(failure_message(
                  plugin, 3, {column({0, 0}), testhost::empty(12, 0), c.xs, c.ys, c.V, c.Phi, c.Q}),
              "noise (argument 2) must have at least 12 elements");
}

// With no points both sums are empty and the results are exactly 0. The 0 x 1 shapes keep x and y
// column vectors, and the scalar serves as a 1 x 1 V.
TEST(MarkovEvidenceGateway, NoStepsIsAValidCall)
{
    const testhost::Plugin plugin = load_command("markov_evidence");
    const testhost::CallResult r =
        plugin.call(2, {column({0, 0, 0}), testhost::empty(0, 1), testhost::empty(0, 1),
                        scalar(1.0), testhost::cell(0, 1), testhost::cell(0, 1)});
    ASSERT_TRUE(r.clean()) << r;
    EXPECT_EQ(r.out(0).scalar(), 0.0);
    EXPECT_EQ(r.out(1).scalar(), 0.0);
}

}  // namespace
}  // namespace markovgp::testing
