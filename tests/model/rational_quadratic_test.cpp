// The rational quadratic's mixture of squared-exponential approximations: its kernel against the
// exact formula at the documented error, its alpha-dependent rule's derivatives, the step laws.
#include "leaf_checks.hpp"

#include <cmath>
#include <string>

namespace markovgp::model {
namespace {

using testing::implied_kernel;
using testing::leaf_at;
using testing::LeafFactory;

LeafFactory rational_quadratic(int terms)
{
    return [terms] { return make_rational_quadratic(terms); };
}

TEST(RationalQuadratic, KernelWithinTheDocumentedErrorAtTheDefaultTerms)
{
    struct Case {
        double alpha, documented;
    };
    const Case cases[] = {{0.5, 1.47e-1}, {1.0, 4.63e-2}, {2.0, 8.74e-3}, {10.0, 4.03e-3}};
    const double ell = 0.6, s2 = 1.8;
    for (const Case& c : cases) {
        const auto leaf = leaf_at(rational_quadratic(0), {ell, s2, c.alpha});
        EXPECT_EQ(leaf->block_count(), 6);
        EXPECT_NEAR(implied_kernel(*leaf, 0), s2, 1e-13 * s2) << "alpha " << c.alpha;
        double worst = 0;
        for (int i = 0; i <= 6000; ++i) {
            const double tau = 30.0 * ell * i / 6000, u = tau / ell;
            const double exact = std::pow(1 + u * u / (2 * c.alpha), -c.alpha);
            worst = std::max(worst, std::abs(implied_kernel(*leaf, tau) / s2 - exact));
        }
        EXPECT_LE(worst, c.documented * 1.005) << "alpha " << c.alpha;
    }
}

TEST(RationalQuadratic, MoreTermsApproachTheExactKernel)
{
    // At alpha = 2 the quadrature dominates the error up to about 10 terms.
    double previous = 1;
    for (int terms : {2, 4, 8}) {
        const auto leaf = leaf_at(rational_quadratic(terms), {1.0, 1.0, 2.0});
        double worst = 0;
        for (int i = 0; i <= 1000; ++i) {
            const double tau = 10.0 * i / 1000;
            worst = std::max(
                worst, std::abs(implied_kernel(*leaf, tau) - std::pow(1 + tau * tau / 4, -2.0)));
        }
        EXPECT_LT(worst, 0.8 * previous) << terms << " terms";
        previous = worst;
    }
}

TEST(RationalQuadratic, DerivativesMatchCentralDifferences)
{
    // Gaps short enough that even the fastest term (u up to about 50 at alpha = 0.3) has not
    // decayed below the differences' rounding; long gaps share the squared exponential's path.
    for (double alpha : {0.3, 1.0, 4.0, 40.0})
        for (double dt : {1e-3, 0.1, 0.4})
            testing::expect_derivatives(rational_quadratic(0), {0.9, 1.4, alpha}, dt, 1e-6);
    testing::expect_derivatives(rational_quadratic(12), {0.9, 1.4, 0.7}, 0.2, 1e-6);
}

TEST(RationalQuadratic, StationaryAndComposing)
{
    for (double alpha : {0.2, 2.0, 50.0}) {
        const auto leaf = leaf_at(rational_quadratic(0), {1.3, 0.9, alpha});
        for (double dt : {1e-8, 0.1, 2.0, 300.0}) testing::expect_stationary(*leaf, dt, 1e-13);
        for (double s : {1e-8, 0.05, 1.0, 40.0}) testing::expect_semigroup(*leaf, s, s, 1e-12);
    }
}

TEST(RationalQuadratic, ZeroAndHugeGaps)
{
    const auto leaf = leaf_at(rational_quadratic(0), {0.7, 2.0, 0.5});
    for (int b = 0; b < leaf->block_count(); ++b) {
        const auto zero = testing::step_of(*leaf, b, 0.0, true);
        EXPECT_EQ(zero.A, Matrix::Identity(6, 6));
        EXPECT_EQ(zero.Q, Matrix::Zero(6, 6));
        for (double dt : {1e3, 1e300}) {
            const auto far = testing::step_of(*leaf, b, dt, true);
            EXPECT_TRUE(far.A.allFinite() && far.Q.allFinite()) << "block " << b << " dt " << dt;
            for (int j = 0; j < 3; ++j)
                EXPECT_TRUE(far.dA[j].allFinite() && far.dQ[j].allFinite())
                    << "block " << b << " dt " << dt;
        }
    }
}

TEST(RationalQuadratic, RejectsHyperparametersAndTermsOutOfDomain)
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
    EXPECT_THROW(make_rational_quadratic(-1), ModelError);
    EXPECT_THROW(make_rational_quadratic(21), ModelError);
    EXPECT_EQ(make_leaf(kRationalQuadratic, 3)->block_count(), 3);
}

}  // namespace
}  // namespace markovgp::model
