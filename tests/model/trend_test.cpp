// The trend leaves: the cosine against its kernel formula and the laws of its rotation, the
// constant level, and the linear trend's covariance between any two inputs after the first.
#include "leaf_checks.hpp"
#include "model/kernels/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

using testing::BlockStep;
using testing::leaf_at;
using testing::start_of;
using testing::step_of;

constexpr double kPi = 3.14159265358979323846;
constexpr double kPeriod = 0.9, kVariance = 1.7;
const std::vector<double> kCosineTheta = {kPeriod, kVariance};

// The message of the ModelError that set_params throws, or "" when it accepts theta.
std::string rejection(const testing::LeafFactory& make, const std::vector<double>& theta)
{
    try {
        leaf_at(make, theta);
    } catch (const ModelError& e) {
        return e.what();
    }
    return "";
}

TEST(Trend, KernelsReportTheirShape)
{
    const struct {
        int code;
        const char* name;
        std::vector<std::string> params;
        int dim;
        bool stationary;
    } cases[] = {
        {kCosine, "cosine", {"period", "variance"}, 2, true},
        {kConstant, "constant", {"variance"}, 1, true},
        {kLinear, "linear", {"offset variance", "slope variance"}, 2, false},
    };
    for (const auto& c : cases) {
        const auto l = make_leaf(c.code, 0);
        EXPECT_EQ(std::string(l->name()), c.name);
        ASSERT_EQ(l->param_count(), static_cast<int>(c.params.size())) << c.name;
        for (int j = 0; j < l->param_count(); ++j) EXPECT_EQ(l->param_name(j), c.params[j]);
        ASSERT_EQ(l->block_count(), 1) << c.name;
        EXPECT_EQ(l->block_dim(0), c.dim) << c.name;
        EXPECT_EQ(l->stationary(), c.stationary) << c.name;
    }
}

TEST(Trend, HyperparametersOutOfTheDomainAreRejectedInTheUsersWords)
{
    const struct {
        testing::LeafFactory make;
        std::vector<double> theta;
        const char* message;
    } cases[] = {
        {make_cosine, {0.0, 1.0}, "cosine: the period must be positive"},
        {make_cosine, {-1.0, 1.0}, "cosine: the period must be positive"},
        {make_cosine, {1.0, -1.0}, "cosine: the variance must be non-negative"},
        {make_cosine, {1.0, 0.0}, ""},
        {make_constant, {-1e-300}, "constant: the variance must be non-negative"},
        {make_constant, {0.0}, ""},
        {make_linear, {-1.0, 1.0}, "linear: the offset variance must be non-negative"},
        {make_linear, {1.0, -1.0}, "linear: the slope variance must be non-negative"},
        {make_linear, {0.0, 0.0}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection(c.make, c.theta), c.message);
}

TEST(Cosine, ImpliesTheCosineKernel)
{
    const auto l = leaf_at(make_cosine, kCosineTheta);
    for (double periods : {0.0, 1e-9, 0.1, 0.25, 0.5, 0.77, 1.0, 3.3, 250.125, 1e3 + 0.4}) {
        const double tau = periods * kPeriod;
        EXPECT_NEAR(testing::implied_kernel(*l, tau), kVariance * std::cos(2 * kPi * periods),
                    1e-12 * kVariance)
            << "periods " << periods;
    }
}

// The rotation angle carries a relative rounding error, so A's error grows with the number of
// turns: the tolerance does too.
TEST(Cosine, RotatesWithoutNoiseAndComposesAtEveryScale)
{
    const auto l = leaf_at(make_cosine, kCosineTheta);
    for (double periods : {1e-8, 1e-4, 0.3, 1.0, 7.5, 1e3}) {
        const double dt = periods * kPeriod, tol = 1e-15 * (20 + 2 * kPi * periods);
        testing::expect_stationary(*l, dt, tol);
        testing::expect_semigroup(*l, dt, 0.7 * dt, tol);
        testing::expect_derivative_semigroup(*l, dt, 0.7 * dt, tol);
        EXPECT_EQ(step_of(*l, 0, dt).Q, Matrix::Zero(2, 2));
    }
}

// A relative step h in the period turns the phase by h times itself, so many turns take a
// smaller step to keep the differences' truncation error down.
TEST(Cosine, DerivativesMatchCentralDifferences)
{
    for (double periods : {1e-2, 0.3, 1.0, 7.5, 1e3})
        testing::expect_derivatives(make_cosine, kCosineTheta, periods * kPeriod, 1e-7,
                                    1e-6 / std::sqrt(1 + periods));
}

TEST(Cosine, ZeroGapIsTheIdentity)
{
    const BlockStep s = step_of(*leaf_at(make_cosine, kCosineTheta), 0, 0.0, true);
    EXPECT_EQ(s.A, Matrix::Identity(2, 2));
    EXPECT_EQ(s.dA[0], Matrix::Zero(2, 2));
}

TEST(Constant, IsOneLevelAtEveryGap)
{
    const auto l = leaf_at(make_constant, {kVariance});
    for (double dt : {0.0, 1e-8, 1.0, 1e3, 1e300}) {
        EXPECT_EQ(testing::implied_kernel(*l, dt), kVariance);
        testing::expect_stationary(*l, dt, 0);
        testing::expect_semigroup(*l, dt, dt, 0);
        testing::expect_derivatives(make_constant, {kVariance}, dt, 1e-9);
    }
}

// With no noise the state at x1 + a is A(a) P0 A(a)', and the covariance of f(x1 + a) and
// f(x1 + b), a <= b, is H A(b - a) P(a) H'.
double linear_covariance(const Leaf& leaf, double a, double b)
{
    const auto start = start_of(leaf, 0);
    const Matrix Aa = step_of(leaf, 0, a).A;
    const Matrix Pa = Aa * start.P0 * Aa.transpose();
    return (start.H * step_of(leaf, 0, b - a).A * Pa * start.H.transpose())(0, 0);
}

TEST(Linear, ImpliesTheCovarianceOfALineThroughTheFirstInput)
{
    const double offset = 0.6, slope = 2.3;
    const auto l = leaf_at(make_linear, {offset, slope});
    const double pairs[][2] = {{0, 0}, {0, 5}, {1.5, 1.5}, {0.25, 4}, {3, 1e3}, {1e-9, 2e-9}};
    for (const auto& ab : pairs) {
        const double exact = offset + slope * ab[0] * ab[1];
        EXPECT_NEAR(linear_covariance(*l, ab[0], ab[1]), exact, 1e-14 * exact)
            << ab[0] << ", " << ab[1];
    }
}

TEST(Linear, StepsAreExactAtEveryGap)
{
    const auto l = leaf_at(make_linear, {0.6, 2.3});
    for (double dt : {1e-8, 1.0, 1e3, 1e300}) {
        testing::expect_semigroup(*l, dt, 0.5 * dt, 0);
        const BlockStep s = step_of(*l, 0, dt);
        EXPECT_EQ(s.A, (Matrix(2, 2) << 1, dt, 0, 1).finished());
        EXPECT_EQ(s.Q, Matrix::Zero(2, 2));
        testing::expect_derivatives(make_linear, {0.6, 2.3}, dt, 1e-9);
    }
    EXPECT_EQ(step_of(*l, 0, 0.0).A, Matrix::Identity(2, 2));
}

}  // namespace
}  // namespace markovgp::model
