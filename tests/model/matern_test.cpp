// The Matern leaves against their kernel formulas, the incomplete-gamma form of the position
// variance, the stationarity and semigroup laws at gaps from 1e-8 to 1e3 length-scales, and
// their derivatives against central differences.
#include "leaf_checks.hpp"
#include "model/kernels/kernels.hpp"

#include <gtest/gtest.h>
#include <boost/math/special_functions/gamma.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace markovgp::model {
namespace {

using testing::BlockStep;
using testing::leaf_at;
using testing::step_of;

constexpr double kEll = 0.7, kVariance = 1.9;
const double kGapsInEll[] = {1e-8, 1e-4, 1e-2, 0.3, 1, 4, 30, 1e3};

// The Matern kernel of smoothness p + 1/2 at r = |tau|.
double matern_kernel(int p, double ell, double s2, double r)
{
    const double z = std::sqrt(2.0 * p + 1) * r / ell;
    double poly = 1;
    if (p == 1) poly = 1 + z;
    if (p == 2) poly = 1 + z + z * z / 3;
    if (p == 3) poly = 1 + z + 2 * z * z / 5 + z * z * z / 15;
    return s2 * poly * std::exp(-z);
}

class Matern : public ::testing::TestWithParam<int> {
protected:
    int p() const { return GetParam(); }
    testing::LeafFactory factory() const
    {
        const int order = p();
        return [order] { return make_matern(order); };
    }
    std::unique_ptr<Leaf> leaf(double ell = kEll, double s2 = kVariance) const
    {
        return leaf_at(factory(), {ell, s2});
    }
};

TEST_P(Matern, IsTheKernelOfItsCodeWithOneBlockOfFAndItsDerivatives)
{
    const auto l = make_leaf(kMatern12 + p(), 0);
    EXPECT_EQ(std::string(l->name()), "matern" + std::to_string(2 * p() + 1) + "2");
    EXPECT_EQ(l->param_count(), 2);
    EXPECT_EQ(std::string(l->param_name(0)), "length-scale");
    EXPECT_EQ(std::string(l->param_name(1)), "variance");
    ASSERT_EQ(l->block_count(), 1);
    EXPECT_EQ(l->block_dim(0), p() + 1);
    EXPECT_TRUE(l->stationary());
}

TEST_P(Matern, ImpliesTheMaternKernel)
{
    const auto l = leaf();
    for (double r : {0.0, 1e-6, 0.01, 0.3, 1.0, 2.5, 7.0, 13.0, 20.0}) {
        const double exact = matern_kernel(p(), kEll, kVariance, r * kEll);
        EXPECT_NEAR(testing::implied_kernel(*l, r * kEll), exact, 1e-12 * exact) << "tau/ell " << r;
    }
}

// Q_00 is the variance of f(dt) given the state at 0: with lambda = sqrt(2p + 1) / ell it is
// s2 P(2p + 1, 2 lambda dt), relative to itself, across the series-to-complement switch too.
TEST_P(Matern, PositionVarianceIsTheIncompleteGammaFunction)
{
    const auto l = leaf();
    const double lambda = std::sqrt(2.0 * p() + 1) / kEll;
    for (double y : {1e-14, 1e-6, 0.01, 0.0999, 0.1, 0.1001, 0.5, 0.999, 1.0, 1.001, 1.999, 2.0,
                     2.001, 2.999, 3.0, 3.001, 8.0, 40.0, 700.0}) {
        const double dt = y / (2 * lambda);
        const double exact = kVariance * boost::math::gamma_p(2 * p() + 1, y);
        EXPECT_NEAR(step_of(*l, 0, dt).Q(0, 0), exact, 2e-14 * exact) << "2 lambda dt " << y;
    }
}

TEST_P(Matern, IsStationary)
{
    const auto l = leaf();
    for (double g : kGapsInEll) testing::expect_stationary(*l, g * kEll, 1e-14);
}

// Past a few length-scales A's entries are e^{-x} times polynomials of x whose products in
// A(t) A(s) cancel digits, so the law is checked where the leaf, not the product, sets the error.
TEST_P(Matern, StepsComposeAtEveryScale)
{
    const auto l = leaf();
    for (double g : {1e-8, 1e-4, 1e-2, 0.3, 1.0, 4.0, 1e3})
        testing::expect_semigroup(*l, g * kEll, 0.7 * g * kEll, 1e-13);
}

// The semigroup law entry by entry, each relative to itself: for tiny gaps the entries of Q are
// positive and span many orders of magnitude (Q_ij ~ dt^{2p+1-i-j}), and each keeps its
// relative accuracy.
TEST_P(Matern, EveryEntryOfQKeepsItsRelativeAccuracyForTinyGaps)
{
    const auto l = leaf();
    for (double g : {1e-8, 1e-5, 1e-3}) {
        const double s = g * kEll, t = 0.7 * g * kEll;
        const BlockStep S = step_of(*l, 0, s), T = step_of(*l, 0, t), ST = step_of(*l, 0, s + t);
        const Matrix composed = T.A * S.Q * T.A.transpose() + T.Q;
        for (int i = 0; i <= p(); ++i) {
            for (int j = 0; j <= p(); ++j) {
                EXPECT_GT(ST.Q(i, j), 0) << i << "," << j << " gap " << g;
                EXPECT_NEAR(composed(i, j), ST.Q(i, j), 1e-13 * std::abs(ST.Q(i, j)))
                    << i << "," << j << " gap " << g;
            }
        }
    }
}

// Central differences resolve dA only where A moves away from I by more than their rounding;
// below that the differentiated semigroup law checks the derivatives. In the scaled state,
// d/d ell of Q = s2 Q_z(lambda dt) vanishes with A as the gap grows (Q_z tends to the constant
// C), below the differences' rounding past a few length-scales: HugeGapsForgetTheState checks it.
TEST_P(Matern, DerivativesMatchCentralDifferences)
{
    for (double g : {1e-2, 0.3, 1.0, 4.0})
        testing::expect_derivatives(factory(), {kEll, kVariance}, g * kEll, 2e-7);
    testing::expect_derivatives(factory(), {3e4, 0.2}, 3e3, 2e-7);
}

TEST_P(Matern, DerivativesComposeForTinyGaps)
{
    const auto l = leaf();
    for (double g : {1e-8, 1e-6, 1e-4, 1e-2, 1.0})
        testing::expect_derivative_semigroup(*l, g * kEll, 0.7 * g * kEll, 1e-13);
}

TEST_P(Matern, ZeroGapIsTheIdentityWithoutNoise)
{
    const auto l = leaf();
    const BlockStep s = step_of(*l, 0, 0.0, true);
    const int d = p() + 1;
    EXPECT_EQ(s.A, Matrix::Identity(d, d));
    EXPECT_EQ(s.Q, Matrix::Zero(d, d));
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(s.dA[j], Matrix::Zero(d, d));
        EXPECT_EQ(s.dQ[j], Matrix::Zero(d, d));
    }
}

TEST_P(Matern, HugeGapsForgetTheState)
{
    const auto l = leaf();
    const auto start = testing::start_of(*l, 0, true);
    for (double dt : {1e3 * kEll, 1e12, std::numeric_limits<double>::max()}) {
        const BlockStep s = step_of(*l, 0, dt, true);
        EXPECT_LE(s.A.cwiseAbs().maxCoeff(), 1e-300) << dt;
        EXPECT_LE(testing::relative_difference(s.Q, start.P0), 1e-15) << dt;
        for (int j = 0; j < 2; ++j) {
            EXPECT_TRUE(s.dA[j].allFinite() && s.dQ[j].allFinite()) << dt;
            EXPECT_LE(testing::relative_difference(s.dQ[j], start.dP0[j]), 1e-15) << dt;
        }
    }
}

// A zero variance is a switched-off component: no covariance, but the gradient in the variance
// is that of a unit variance.
TEST_P(Matern, ZeroVarianceHasTheUnitVarianceGradient)
{
    const auto off = leaf(kEll, 0.0), unit = leaf(kEll, 1.0);
    const BlockStep s = step_of(*off, 0, 0.4, true);
    EXPECT_EQ(s.Q.cwiseAbs().maxCoeff(), 0.0);
    EXPECT_LE(testing::relative_difference(s.dQ[1], step_of(*unit, 0, 0.4).Q), 1e-15);
    EXPECT_EQ(testing::start_of(*off, 0).P0.cwiseAbs().maxCoeff(), 0.0);
}

TEST_P(Matern, RejectsHyperparametersOutOfItsDomain)
{
    const std::string name = "matern" + std::to_string(2 * p() + 1) + "2: ";
    const struct {
        double ell, s2;
        const char* message;
    } cases[] = {
        {0.0, 1.0, "the length-scale must be positive"},
        {-2.0, 1.0, "the length-scale must be positive"},
        {1.0, -1e-300, "the variance must be non-negative"},
    };
    for (const auto& c : cases) {
        const double theta[] = {c.ell, c.s2};
        const auto l = make_matern(p());
        try {
            l->set_params(theta);
            ADD_FAILURE() << "accepted " << c.ell << ", " << c.s2;
        } catch (const ModelError& e) {
            EXPECT_EQ(e.what(), name + c.message);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, Matern, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& order) {
                             return "p" + std::to_string(order.param);
                         });

TEST(MaternOrders, OnlyZeroToThreeExist)
{
    EXPECT_THROW(make_matern(4), ModelError);
    EXPECT_THROW(make_matern(-1), ModelError);
}

}  // namespace
}  // namespace markovgp::model
