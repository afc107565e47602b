// The rational quadratic's log-scale mixture of squared-exponential approximations: its kernel
// against the exact formula over alpha and span, the reported error against a dense scan, the
// grid's derivatives, the step laws and the option that the automatic choice returns.
#include "leaf_checks.hpp"

#include <cmath>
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
double scanned_error(const Leaf& leaf, double ell, double s2, double alpha, double span)
{
    double worst = std::abs(implied_kernel(leaf, 0) / s2 - 1);
    const int count = 3000;
    for (int i = 0; i <= count; ++i) {
        const double tau = 1e-4 * ell * std::pow(span / (1e-4 * ell), double(i) / count);
        worst = std::max(worst,
                         std::abs(implied_kernel(leaf, tau) / s2 - exact_kernel(tau, ell, alpha)));
    }
    return worst;
}

TEST(RationalQuadratic, KernelWithinTheDocumentedErrorOverAlphaAndSpan)
{
    // Option 12 (73 states) and the default 6; small alpha is where a Gauss-Laguerre mixture
    // missed the power-law tail (0.56 at alpha = 0.1, 0.71 at 1e-8 over 30 length-scales).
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
        EXPECT_NEAR(implied_kernel(*leaf, 0), s2, 1e-13 * s2) << "alpha " << c.alpha;
        const double scanned = scanned_error(*leaf, ell, s2, c.alpha, span);
        EXPECT_LE(scanned, c.documented * 1.02)
            << "option " << c.option << " alpha " << c.alpha << " span " << c.span_in_ells;
        // The leaf's own report finds the same maximum.
        EXPECT_NEAR(leaf->approximation_error(), scanned, 0.1 * scanned)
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
    // With a span the grid moves with the length-scale and alpha, and the derivatives carry it.
    // Central differences lose digits of the constant's weight 1 - sum_j w_j where it is small
    // (large alpha) and of A at the shortest gap, where A is the identity to a few digits: the
    // steps and tolerances follow.
    for (double alpha : {1e-3, 0.3, 1.0, 4.0})
        for (double dt : {1e-3, 0.1, 0.4})
            testing::expect_derivatives(rational_quadratic(0, 40.0), {0.9, 1.4, alpha}, dt, 2e-4,
                                        1e-5);
    testing::expect_derivatives(rational_quadratic(0, 40.0), {0.9, 1.4, 300.0}, 0.4, 1e-3, 1e-4);
    testing::expect_derivatives(rational_quadratic(12), {0.9, 1.4, 0.7}, 0.2, 1e-5);
    testing::expect_derivatives(rational_quadratic(812, 3.0), {0.9, 1.4, 0.05}, 0.2, 1e-5);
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
    struct Case {
        int option, blocks, order;
    };
    const Case cases[] = {{0, 7, 6}, {2, 3, 6}, {20, 21, 6}, {812, 13, 8}, {204, 5, 2}};
    for (const Case& c : cases) {
        const auto leaf = make_leaf(kRationalQuadratic, c.option);
        ASSERT_EQ(leaf->block_count(), c.blocks) << "option " << c.option;
        EXPECT_EQ(leaf->block_dim(0), 1);
        for (int b = 1; b < c.blocks; ++b) EXPECT_EQ(leaf->block_dim(b), c.order);
    }
    for (int option : {-1, 1, 21, 100, 9912, 112})
        EXPECT_THROW(make_rational_quadratic(option), ModelError) << "option " << option;
}

// The automatic structure (terms M, squared-exponential order n): one that meets the tolerance
// within 73 states, and where none does the most accurate of those sizes; small alpha takes
// terms, large alpha order.
TEST(RationalQuadratic, RequiredOptionMeetsTheToleranceOrTakesTheMostAccurate)
{
    const auto error_of = [](int option, const std::vector<double>& theta) {
        return leaf_at(rational_quadratic(option, 40.0), theta)->approximation_error();
    };
    const auto dim_of = [](int option) {
        return 1 + (option % 100) * (option / 100 == 0 ? 6 : option / 100);
    };
    for (double alpha : {1e-3, 1.0, 100.0})
        for (double tol : {1e-2, 1e-3, 1e-9}) {
            const std::vector<double> theta = {1.0, 2.0, alpha};
            const int chosen = rational_quadratic_required_option(theta.data(), 40.0, tol);
            EXPECT_EQ(required_option(kRationalQuadratic, theta.data(), 40.0, tol), chosen);
            EXPECT_LE(dim_of(chosen), 73) << chosen;
            const double error = error_of(chosen, theta);
            if (error > tol) {
                for (int other : {612, 809, 1006, 1206, 1405, 1606})
                    EXPECT_LE(error, error_of(other, theta))
                        << "alpha " << alpha << ": " << chosen << " against " << other;
            }
            if (tol == 1e-3 && alpha != 1.0) {
                EXPECT_LE(error, tol) << "alpha " << alpha;
            }
        }
    // Large alpha is a narrow mixture near one length-scale: order beats terms.
    const std::vector<double> narrow = {1.0, 2.0, 100.0};
    const int chosen = rational_quadratic_required_option(narrow.data(), 40.0, 1e-9);
    EXPECT_GT(chosen / 100, 6);
    EXPECT_LT(error_of(chosen, narrow), 0.1 * error_of(612, narrow));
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
