// The rational quadratic's log-scale mixture of squared-exponential approximations: its kernel
// against the exact formula over alpha and span, the reported error against a dense scan, the
// grid's derivatives, the step laws and the option that the automatic choice returns.
#include "leaf_checks.hpp"
#include "model/composed_model.hpp"
#include "model/description.hpp"
#include "model/kernels/kernel_table.hpp"
#include "model/model_evidence.hpp"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace markovgp::model {
namespace {

using testing::implied_kernel;
using testing::leaf_at;
using testing::LeafFactory;

LeafFactory rational_quadratic(int option, double span = 0)
{
    return [option, span] {
        auto leaf = make_rational_quadratic(option);
        if (span > 0) leaf->set_span(span);
        return leaf;
    };
}

double exact_kernel(double tau, double ell, double alpha)
{
    return std::pow(1 + tau * tau / (2 * alpha * ell * ell), -alpha);
}

// max |k_approx - k| / s2 on lags evenly spaced in log tau from 1e-4 ell to the span.
double scanned_error(const Leaf& leaf, double ell, double s2, double alpha, double span,
                     int count = 3000)
{
    double worst = std::abs(implied_kernel(leaf, 0) / s2 - 1);
    for (int i = 0; i <= count; ++i) {
        const double tau = 1e-4 * ell * std::pow(span / (1e-4 * ell), double(i) / count);
        worst = std::max(worst,
                         std::abs(implied_kernel(leaf, tau) / s2 - exact_kernel(tau, ell, alpha)));
    }
    return worst;
}

int state_dim(const Leaf& leaf)
{
    int dim = 0;
    for (int b = 0; b < leaf.block_count(); ++b) dim += leaf.block_dim(b);
    return dim;
}

// The automatic structure over alpha 1e-3 .. 1e3 and spans of 1 .. 1e4 length-scales: its kernel
// against the exact formula on a dense scan, within what doc/kernels.md states for it, in at
// most 100 states; the leaf's own report finds the same maximum; and at the tolerances 1e-4
// and 1e-3 it is met, in the states stated.
TEST(RationalQuadratic, AutomaticStructureOverAlphaAndSpan)
{
    const double alphas[] = {1e-3, 1e-2, 0.1, 1.0, 10.0, 100.0, 1e3};
    const double spans[] = {1, 10, 100, 1e3, 1e4};
    struct Documented {
        double error;
        int states;
    };
    // At the default tolerance 1e-6, the error and the states: where the tolerance is missed,
    // those of the most accurate within 100 states.
    const Documented at_1e6[7][5] = {
        {{3.8e-7, 65}, {5.2e-7, 65}, {5.3e-7, 81}, {5.4e-7, 97}, {1.3e-6, 97}},
        {{8.6e-7, 73}, {2.1e-6, 97}, {4.1e-6, 97}, {4.8e-6, 97}, {8.0e-6, 97}},
        {{6.1e-7, 61}, {9.7e-6, 97}, {2.7e-5, 97}, {5.0e-5, 97}, {6.8e-5, 97}},
        {{1.1e-7, 49}, {1.9e-6, 97}, {1.0e-5, 98}, {1.6e-5, 92}, {2.0e-5, 94}},
        {{2.6e-7, 41}, {4.9e-7, 91}, {6.6e-7, 91}, {1.3e-6, 100}, {1.3e-6, 100}},
        {{2.1e-7, 60}, {1.3e-6, 97}, {1.4e-6, 97}, {1.4e-6, 97}, {1.4e-6, 97}},
        {{9.2e-7, 50}, {8.8e-7, 74}, {8.8e-7, 74}, {8.8e-7, 74}, {8.8e-7, 74}}};
    // The states at 1e-4 and at 1e-3, where both are met everywhere.
    const double coarse_tolerances[] = {1e-4, 1e-3};
    const int coarse_states[2][7][5] = {{{19, 21, 25, 25, 29},
                                         {29, 41, 49, 49, 49},
                                         {34, 65, 65, 81, 97},
                                         {25, 57, 69, 69, 69},
                                         {28, 41, 46, 46, 46},
                                         {35, 49, 49, 49, 49},
                                         {25, 28, 28, 28, 28}},
                                        {{11, 13, 15, 17, 17},
                                         {17, 19, 21, 25, 29},
                                         {17, 29, 38, 47, 46},
                                         {17, 31, 35, 40, 40},
                                         {23, 31, 31, 31, 31},
                                         {19, 27, 27, 27, 27},
                                         {12, 14, 14, 14, 14}}};
    const double ell = 0.6, s2 = 1.8;
    for (int i = 0; i < 7; ++i)
        for (int k = 0; k < 5; ++k) {
            const double alpha = alphas[i], span = spans[k] * ell;
            SCOPED_TRACE("alpha " + std::to_string(alpha) + " span " + std::to_string(spans[k]));
            const std::vector<double> theta = {ell, s2, alpha};
            const int option = rational_quadratic_required_option(theta.data(), span, 1e-6);
            const auto leaf = leaf_at(rational_quadratic(option, span), theta);
            EXPECT_NEAR(implied_kernel(*leaf, 0), s2, 1e-13 * s2);
            const double scanned = scanned_error(*leaf, ell, s2, alpha, span, 1000);
            EXPECT_LE(scanned, at_1e6[i][k].error) << "option " << option;
            EXPECT_NEAR(leaf->approximation_error(), scanned, 0.1 * scanned) << option;
            EXPECT_LE(state_dim(*leaf), at_1e6[i][k].states) << option;
            for (int c = 0; c < 2; ++c) {
                const double tol = coarse_tolerances[c];
                const int coarse = rational_quadratic_required_option(theta.data(), span, tol);
                const auto small = leaf_at(rational_quadratic(coarse, span), theta);
                EXPECT_LE(state_dim(*small), coarse_states[c][i][k]) << tol << ": " << coarse;
                EXPECT_LE(small->approximation_error(), tol) << coarse;
                EXPECT_LE(scanned_error(*small, ell, s2, alpha, span, 1000), 1.1 * tol) << coarse;
            }
        }
}

// The evidence of the automatic structure against the dense GP of the exact kernel, on 60
// irregular inputs over 40 length-scales: they differ by no more than the reported kernel error
// implies, to first order |d nlml| <= 1/2 ||dK||_2 (tr C^-1 + |C^-1 y|^2) with ||dK||_2 <= n
// error s2, at the tolerance 1e-3 as at 1e-6.
TEST(RationalQuadratic, EvidenceWithinWhatTheKernelErrorImplies)
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> z;
    const double ell = 0.7, s2 = 1.3, noise = 0.05;
    const int n = 60;
    std::vector<double> x, y;
    for (int i = 0; i < n; ++i) x.push_back(40 * ell * u(gen));
    std::sort(x.begin(), x.end());
    for (double xi : x) y.push_back(std::sin(xi / ell) + 0.2 * z(gen));
    const double span = x.back() - x.front();
    const Eigen::Map<const Eigen::VectorXd> yv(y.data(), n);
    for (double alpha : {1e-3, 0.3, 1.0, 30.0})
        for (double tol : {1e-3, 1e-6}) {
            SCOPED_TRACE("alpha " + std::to_string(alpha) + " tol " + std::to_string(tol));
            Matrix C(n, n);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    C(i, j) = s2 * exact_kernel(x[i] - x[j], ell, alpha) + (i == j ? noise : 0);
            const Eigen::LLT<Matrix> llt(C);
            const Eigen::VectorXd Cy = llt.solve(yv);
            const double log_det = 2 * llt.matrixLLT().diagonal().array().log().sum();
            const double dense = 0.5 * (yv.dot(Cy) + log_det + n * std::log(2 * M_PI));

            std::vector<double> theta = {ell, s2, alpha};
            const int option = rational_quadratic_required_option(theta.data(), span, tol);
            const double error =
                leaf_at(rational_quadratic(option, span), theta)->approximation_error();
            const std::vector<double> description = {kRationalQuadratic, double(option)};
            ComposedModel m(parse_description(description.data(), 2));
            m.set_span(span);
            theta.push_back(noise);
            const Observations obs{x.data(), y.data(), nullptr, n};
            const double implied = 0.5 * n * error * s2 *
                                   (llt.solve(Matrix::Identity(n, n)).trace() + Cy.squaredNorm());
            // (1e-6 is beyond 100 states from alpha 0.1 to 30 over this span.)
            if (tol >= 1e-3) {
                EXPECT_LE(error, tol);
            }
            const double markov = model_evidence(m, theta.data(), obs, nullptr);
            EXPECT_NEAR(markov, dense, implied) << "option " << option << " error " << error;
        }
}

// Explicit structures of one order keep their structure, M terms of order n on the grid that
// widens with M, and with fitted weights come at least as close as the quadrature's came.
TEST(RationalQuadratic, SingleOrderStructuresWithinTheirErrors)
{
    struct Case {
        int option;
        double alpha, span_in_ells, documented;
    };
    const Case cases[] = {
        {12, 1e-3, 1, 1.1e-5},   {12, 1e-3, 100, 4.3e-5},  {12, 1e-3, 1e4, 1.3e-4},
        {12, 1e-2, 100, 2.9e-4}, {12, 0.1, 30, 1.1e-3},    {12, 1.0, 100, 2.9e-3},
        {12, 10.0, 100, 4.1e-3}, {12, 1e3, 100, 4.3e-3},   {6, 1e-3, 100, 6.2e-4},
        {6, 1e3, 10, 4.1e-3},    {1012, 10.0, 100, 2.0e-4}};
    const double ell = 0.6, s2 = 1.8;
    for (const Case& c : cases) {
        const double span = c.span_in_ells * ell;
        const auto leaf = leaf_at(rational_quadratic(c.option, span), {ell, s2, c.alpha});
        const double scanned = scanned_error(*leaf, ell, s2, c.alpha, span);
        EXPECT_LE(scanned, c.documented * 1.02)
            << "option " << c.option << " alpha " << c.alpha << " span " << c.span_in_ells;
    }
}

TEST(RationalQuadratic, MoreTermsApproachTheExactKernelAtSmallAlpha)
{
    double previous = 1;
    for (int terms : {4, 8, 12}) {
        const auto leaf = leaf_at(rational_quadratic(terms, 50.0), {1.0, 1.0, 1e-3});
        const double error = leaf->approximation_error();
        EXPECT_LT(error, 0.5 * previous) << terms << " terms";
        previous = error;
    }
}

TEST(RationalQuadratic, DerivativesMatchCentralDifferences)
{
    // The grid moves with the length-scale and alpha (with a span), and the weights fitted on it
    // with both, through the fit's normal equations. The fit's rounding, which a step of 1e-6
    // magnifies past 1e-5, leaves a relative step of 1e-4; A at the shortest gap is the identity
    // to a few digits, which the tolerances follow.
    struct Case {
        int option;
        double span, alpha, tol;
    };
    const Case cases[] = {
        {0, 40, 1e-3, 2e-4},
        {0, 40, 0.3, 2e-4},
        {0, 40, 1.0, 2e-4},
        {0, 40, 4.0, 2e-4},
        {0, 40, 300, 1e-3},
        {12, 0, 0.7, 1e-5},
        {812, 3, 0.05, 1e-5},
        {702140012, 400, 1e-3, 2e-4},
        // Graded orders on the bump of large alpha, whose near-equal terms the ridge keeps apart,
        // over a span short enough that the weights move with the length-scale (over 40, their
        // derivatives in it are below the fit's rounding).
        {1413090402, 2, 300, 1e-3}};
    for (const Case& c : cases)
        for (double dt : {1e-3, 0.1, 0.4}) {
            SCOPED_TRACE("option " + std::to_string(c.option) + " alpha " +
                         std::to_string(c.alpha) + " dt " + std::to_string(dt));
            testing::expect_derivatives(rational_quadratic(c.option, c.span), {0.9, 1.4, c.alpha},
                                        dt, c.tol, 1e-4);
        }
    const auto leaf = leaf_at(rational_quadratic(10, 100.0), {1.3, 0.9, 0.01});
    for (double s : {1e-6, 1e-3}) testing::expect_derivative_semigroup(*leaf, s, s, 1e-9);
}

TEST(RationalQuadratic, StationaryAndComposing)
{
    for (double alpha : {1e-3, 0.2, 2.0, 50.0}) {
        const auto leaf = leaf_at(rational_quadratic(0, 20.0), {1.3, 0.9, alpha});
        for (double dt : {1e-8, 0.1, 2.0, 300.0}) testing::expect_stationary(*leaf, dt, 1e-13);
        for (double s : {1e-8, 0.05, 1.0, 40.0}) testing::expect_semigroup(*leaf, s, s, 1e-12);
    }
}

TEST(RationalQuadratic, ZeroAndHugeGaps)
{
    const auto leaf = leaf_at(rational_quadratic(0, 1e3), {0.7, 2.0, 1e-3});
    for (int b = 0; b < leaf->block_count(); ++b) {
        const int d = leaf->block_dim(b);
        const auto zero = testing::step_of(*leaf, b, 0.0, true);
        EXPECT_EQ(zero.A, Matrix::Identity(d, d));
        EXPECT_EQ(zero.Q, Matrix::Zero(d, d));
        for (double dt : {1e3, 1e300}) {
            const auto far = testing::step_of(*leaf, b, dt, true);
            EXPECT_TRUE(far.A.allFinite() && far.Q.allFinite()) << "block " << b << " dt " << dt;
            for (int j = 0; j < 3; ++j)
                EXPECT_TRUE(far.dA[j].allFinite() && far.dQ[j].allFinite())
                    << "block " << b << " dt " << dt;
        }
    }
}

TEST(RationalQuadratic, OptionGivesTheBlockStructure)
{
    // One order: M, 100 n + M. Graded: n 10^8 + sL 10^7 + sR 10^6 + M 10^4 + first 100 + count.
    struct Case {
        int option;
        std::vector<int> orders;  // of blocks 1 .. M
        const char* words;
    };
    const Case cases[] = {
        {0, {6, 6, 6, 6, 6, 6}, "6 terms of order 6"},
        {2, {6, 6}, "2 terms of order 6"},
        {812, std::vector<int>(12, 8), "12 terms of order 8"},
        {204, {2, 2, 2, 2}, "4 terms of order 2"},
        {1013161103,
         {2, 2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 7, 4},
         "16 terms of orders 2 to 10 (92 states)"},
        {1413090402, {10, 11, 12, 13, 14, 14, 11, 8, 5}, "9 terms of orders 5 to 14 (99 states)"},
        {501200018,
         {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 4, 3},
         "20 terms of orders 3 to 5 (98 states)"},
    };
    for (const Case& c : cases) {
        const auto leaf = make_leaf(kRationalQuadratic, c.option);
        ASSERT_EQ(leaf->block_count(), static_cast<int>(c.orders.size()) + 1) << c.option;
        EXPECT_EQ(leaf->block_dim(0), 1);
        for (std::size_t b = 0; b < c.orders.size(); ++b)
            EXPECT_EQ(leaf->block_dim(static_cast<int>(b) + 1), c.orders[b])
                << "option " << c.option << " block " << b + 1;
        EXPECT_EQ(find_kernel(kRationalQuadratic)->option_text(c.option), c.words);
    }
    // Out of range: terms, orders, a graded run past the last term or empty, and the codes
    // between the two encodings.
    for (int option : {-1, 1, 21, 100, 9912, 112, 10000, 99999999, 2101140012, 101140012, 702140000,
                       702141310, 700010001})
        EXPECT_THROW(make_rational_quadratic(option), ModelError) << "option " << option;
}

// The automatic structure: one that meets the tolerance in the fewest states found, else the
// most accurate of those within 100 states, never less accurate than the single orders.
TEST(RationalQuadratic, RequiredOptionMeetsTheToleranceOrTakesTheMostAccurate)
{
    const auto leaf_of = [](int option, const std::vector<double>& theta) {
        return leaf_at(rational_quadratic(option, 40.0), theta);
    };
    for (double alpha : {1e-3, 1.0, 100.0})
        for (double tol : {1e-2, 1e-3, 1e-9}) {
            const std::vector<double> theta = {1.0, 2.0, alpha};
            const int chosen = rational_quadratic_required_option(theta.data(), 40.0, tol);
            EXPECT_EQ(required_option(kRationalQuadratic, theta.data(), 40.0, tol), chosen);
            const auto leaf = leaf_of(chosen, theta);
            EXPECT_LE(state_dim(*leaf), 100) << chosen;
            const double error = leaf->approximation_error();
            for (int other : {612, 809, 1006, 1206, 1405, 1606}) {
                const auto alternative = leaf_of(other, theta);
                if (error > tol) {
                    EXPECT_LE(error, alternative->approximation_error())
                        << "alpha " << alpha << ": " << chosen << " against " << other;
                } else if (alternative->approximation_error() <= tol) {
                    EXPECT_LE(state_dim(*leaf), state_dim(*alternative))
                        << "alpha " << alpha << ": " << chosen << " against " << other;
                }
            }
            if (tol >= 1e-3) {
                EXPECT_LE(error, tol) << "alpha " << alpha << " tol " << tol;
            }
        }
}

// The warnings of a rational quadratic that misses its tolerance name its structure and error,
// and what would meet it: a structure in words, or where none within the budget does, the error
// of the most accurate.
TEST(RationalQuadratic, WarningNamesTheErrorAndWhatWouldMeetIt)
{
    const auto warning_for = [](double option, double alpha, double span) {
        const double theta[] = {1.0, 2.0, alpha};
        const double description[] = {kRationalQuadratic, option};
        ParsedModel parsed = parse_description(description, 2);
        choose_orders(parsed.root, theta, span);
        const std::vector<Approximation> found = approximations(parsed.root, theta, span);
        EXPECT_EQ(found.size(), 1u);
        return std::make_pair(found[0], approximation_warning(found[0]));
    };
    // Three terms of order 6 at alpha = 1e3 over 0.3 length-scales: a larger structure meets
    // 1e-6.
    const auto [fixed, fixed_text] = warning_for(603, 1e3, 0.3);
    EXPECT_GT(fixed.error, 1e-6);
    EXPECT_GT(fixed.required, 0);
    EXPECT_NE(fixed_text.find("ratquad (entry 1 of the model) at 3 terms of order 6 is"),
              std::string::npos)
        << fixed_text;
    EXPECT_NE(fixed_text.find(find_kernel(kRationalQuadratic)->option_text(fixed.required) +
                              " would meet it"),
              std::string::npos)
        << fixed_text;
    // The same fixed structure where none within 100 states meets 1e-6: the most accurate, and
    // the tolerance it meets.
    const auto [beyond, beyond_text] = warning_for(603, 0.1, 100.0);
    EXPECT_EQ(beyond.required, 0);
    EXPECT_NE(beyond_text.find("not even " +
                               find_kernel(kRationalQuadratic)->option_text(beyond.largest) +
                               " (the most accurate) meets it, a tolerance of"),
              std::string::npos)
        << beyond_text;
    // The default 1e-6 at alpha = 0.1 over 100 length-scales: beyond 100 states.
    const auto [automatic, automatic_text] = warning_for(0, 0.1, 100.0);
    EXPECT_EQ(automatic.required, 0);
    EXPECT_GT(automatic.largest_error, 1e-6);
    char error_text[32];
    std::snprintf(error_text, sizeof error_text, "%.2g", automatic.largest_error);
    EXPECT_NE(automatic_text.find(std::string("it is the most accurate, and a tolerance of ") +
                                  error_text + " would be met"),
              std::string::npos)
        << automatic_text;
}

// Far outside the documented table a fit may still go: the automatic choice returns a valid
// structure whose kernel keeps k(0) = s2 and whose steps stay finite.
TEST(RationalQuadratic, AutomaticStructureAtExtremeHyperparameters)
{
    for (double alpha : {1e-8, 1e-3, 1e6})
        for (double span : {1e-6, 1.0, 1e8})
            for (double tol : {1e-15, 0.1}) {
                const std::vector<double> theta = {1.0, 2.0, alpha};
                const int option = rational_quadratic_required_option(theta.data(), span, tol);
                const auto leaf = leaf_at(rational_quadratic(option, span), theta);
                EXPECT_LE(state_dim(*leaf), 100) << option;
                EXPECT_NEAR(implied_kernel(*leaf, 0), 2.0, 1e-12)
                    << "alpha " << alpha << " span " << span << " option " << option;
                EXPECT_TRUE(std::isfinite(leaf->approximation_error())) << option;
                for (int b = 0; b < leaf->block_count(); ++b) {
                    const auto far = testing::step_of(*leaf, b, span, true);
                    EXPECT_TRUE(far.A.allFinite() && far.Q.allFinite() && far.dQ[2].allFinite())
                        << "alpha " << alpha << " span " << span << " block " << b;
                }
            }
}

TEST(RationalQuadratic, RejectsHyperparametersOutOfDomain)
{
    const auto leaf = make_rational_quadratic(0);
    struct Case {
        std::vector<double> theta;
        const char* words;
    };
    const Case cases[] = {{{0.0, 1.0, 1.0}, "length-scale"},
                          {{1.0, -1.0, 1.0}, "variance"},
                          {{1.0, 1.0, 0.0}, "alpha"},
                          {{1.0, 1.0, -2.0}, "alpha"}};
    for (const Case& c : cases) {
        try {
            leaf->set_params(c.theta.data());
            ADD_FAILURE() << "no ModelError for " << c.words;
        } catch (const ModelError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("ratquad"), std::string::npos) << what;
            EXPECT_NE(what.find(c.words), std::string::npos) << what;
        }
    }
    const double zero_variance[] = {1.0, 0.0, 1.0};
    EXPECT_NO_THROW(leaf->set_params(zero_variance));
}

}  // namespace
}  // namespace markovgp::model
