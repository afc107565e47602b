// The composed model's posterior paths against the exact posterior moments model_posterior gives
// (itself checked against dense conditioning), and the properties of the seeded stream.
#include "model/model_sampler.hpp"

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace markovgp::model {
namespace {

using Vector = Eigen::VectorXd;

struct Case {
    const char* name;
    std::vector<double> description;
    std::vector<double> theta;  // kernel hyperparameters, then the noise variance
    std::vector<int> parts;     // 0-based top-level parts, {} for the whole latent function
    bool derivatives = false;   // every other test input flagged for the derivative
};

// The cosine has no process noise: its conditionals given a later state are singular, and so
// are those across the repeated test inputs (dt = 0).
const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"matern32", {2, 0}, {1.3, 0.8, 0.1}, {}},
        {"the cosine of matern32 + cosine", {100, 2, 2, 0, 9, 0}, {1.1, 0.6, 4.0, 1.5, 0.05}, {1}},
        {"the whole of matern52 + cosine, derivatives too",
         {100, 2, 3, 0, 9, 0},
         {1.5, 0.7, 4.0, 1.5, 0.05},
         {},
         true},
    };
    return all;
}

struct Data {
    std::vector<double> x, y;
    std::vector<double> xs;           // test inputs, unsorted, with repeats
    std::vector<double> point_noise;  // per training input, or empty for none
};

// 40 sorted training inputs on [0, 12] with a missing target; 7 test inputs: unsorted, one on a
// training input, one repeated, one before and one past the data.
Data small_data()
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> z;
    Data d;
    for (int i = 0; i < 40; ++i) d.x.push_back(12 * u(gen));
    std::sort(d.x.begin(), d.x.end());
    for (double xi : d.x) d.y.push_back(std::sin(xi) + 0.3 * z(gen));
    d.y[7] = std::nan("");
    d.xs = {6.3, d.x[20], 6.8, -1.0, 6.3, 13.5, 2.2};
    return d;
}

struct Setup {
    ComposedModel model;
    TermOrigins origins;
};

Setup setup(const Case& c)
{
    const ParsedModel parsed =
        parse_description(c.description.data(), static_cast<std::int64_t>(c.description.size()));
    return {ComposedModel(parsed), term_origins(parsed)};
}

Observations observations(const Data& d)
{
    return {d.x.data(), d.y.data(), d.point_noise.empty() ? nullptr : d.point_noise.data(),
            static_cast<std::int64_t>(d.x.size())};
}

std::unique_ptr<bool[]> flags(const Case& c, std::size_t M)
{
    std::unique_ptr<bool[]> f(new bool[M]);
    for (std::size_t i = 0; i < M; ++i) f[i] = c.derivatives && i % 2 == 1;
    return f;
}

// M x S paths at xs.
Matrix paths(const Case& c, const Data& d, const std::vector<double>& xs, std::int64_t S,
             std::uint32_t seed, const std::vector<int>& parts)
{
    Setup s = setup(c);
    const auto M = static_cast<std::int64_t>(xs.size());
    Matrix F(M, S);
    const std::unique_ptr<bool[]> derivative = flags(c, xs.size());
    PathRequest r{xs.data(), M, c.derivatives ? derivative.get() : nullptr, S, seed, F.data()};
    model_sampler(s.model, s.origins, c.theta.data(), observations(d), parts, r);
    return F;
}

struct Moments {
    Vector mean, variance;
    Matrix covariance;
};

Moments exact(const Case& c, const Data& d)
{
    Setup s = setup(c);
    const auto M = static_cast<std::int64_t>(d.xs.size());
    Moments m{Vector(M), Vector(M), Matrix(M, M)};
    const std::unique_ptr<bool[]> derivative = flags(c, d.xs.size());
    Predictions p{d.xs.data(),
                  M,
                  c.derivatives ? derivative.get() : nullptr,
                  m.mean.data(),
                  m.variance.data(),
                  m.covariance.data()};
    model_posterior(s.model, s.origins, c.theta.data(), observations(d), c.parts, p);
    return m;
}

// Sample mean, variance and the covariance of each test input with the next by value, each
// within `errors` standard errors of the exact moment. The errors are those of the estimators
// from S Gaussian draws: sqrt(C_ii / S) for the mean, sqrt(2 C_ii^2 / (S - 1)) for the variance
// and sqrt((C_ii C_jj + C_ij^2) / (S - 1)) for a covariance; 4 of them leave a chance of about
// 6e-5 per check, 4.5 about 7e-6, so the checks pass for all but a rare seed, while a wrong gain
// or conditional covariance shifts the moments by far more at S = 20000 (an error of 1% of a
// variance is 0.7 of its standard error, 5% is 3.5).
void expect_moments(const Matrix& F, const Moments& want, const std::vector<double>& xs,
                    double errors)
{
    ASSERT_TRUE(F.allFinite());
    const double S = static_cast<double>(F.cols());
    const Vector mean = F.rowwise().mean();
    const Matrix centred = F.colwise() - mean;
    const Matrix cov = centred * centred.transpose() / (S - 1);
    const auto M = static_cast<int>(xs.size());
    std::vector<int> by_value(M);
    std::iota(by_value.begin(), by_value.end(), 0);
    std::sort(by_value.begin(), by_value.end(), [&](int a, int b) { return xs[a] < xs[b]; });
    for (int k = 0; k < M; ++k) {
        const int i = by_value[k];
        const double Cii = want.covariance(i, i);
        EXPECT_NEAR(mean(i), want.mean(i), errors * std::sqrt(Cii / S)) << "mean at " << xs[i];
        EXPECT_NEAR(cov(i, i), Cii, errors * std::sqrt(2 * Cii * Cii / (S - 1)))
            << "variance at " << xs[i];
        if (k + 1 == M) continue;
        const int j = by_value[k + 1];
        const double Cij = want.covariance(i, j), Cjj = want.covariance(j, j);
        EXPECT_NEAR(cov(i, j), Cij, errors * std::sqrt((Cii * Cjj + Cij * Cij) / (S - 1)))
            << "covariance of the values at " << xs[i] << " and " << xs[j];
    }
}

TEST(ModelSampler, SampleMomentsMatchThePosterior)
{
    const Data d = small_data();
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        expect_moments(paths(c, d, d.xs, 20000, 5, c.parts), exact(c, d), d.xs, 4);
    }
}

// A linear trend has no process noise, so its state at one input is fixed by its state at
// any other: the conditional covariances between test inputs hold it only as rounding, which
// must not turn into variance of the paths. Test inputs before, between and after the training
// inputs; a missing target, every target observed, per-point noise; the inputs 0.70 and 0.85
// and the two sets of 17 digits are ones where that rounding left whole variances.
TEST(ModelSampler, PathsOfModelsWithALinearTrendMatchThePosterior)
{
    const double nan = std::nan("");
    const std::vector<Data> data = {
        {{0.7, 4.2}, {1.8, nan}, {-1.6, 16.3}, {}},
        {{0.85, 4.2}, {1.8, nan}, {-1.6, 16.3}, {}},
        {{0.7, 4.2}, {1.8, 0.4}, {16.3, 2.0, -1.6, 4.2}, {}},
        {{0.7, 2.9, 4.2, 4.2, 6.0},
         {1.8, 0.9, nan, 0.4, -0.2},
         {5.1, -1.6, 0.7, 3.3, 16.3, 9.0},
         {0.02, 0.3, 0.01, 0.05, 0.1}},
        {{1.3817878097295762, 1.6672049760818481, 2.0720883011817932, 2.1043088734149933},
         {-1.439, -0.172, 0.3765, nan},
         {-2.8645351409912112, 11.258559745550155, 1.060970664024353},
         {}},
        {{2.2887277007102966, 2.7272493243217468},
         {0.111, -0.3996},
         {-1.3264300346374513, 14.20661341547966, 2.0110058784484863},
         {}},
        small_data(),
    };
    const std::vector<Case> trends = {
        {"linear", {11, 0}, {1, 0.01, 0.05}, {}},
        {"linear + matern32", {100, 2, 11, 0, 2, 0}, {1, 0.01, 1.3, 0.5, 0.05}, {}},
        {"matern32 + linear", {100, 2, 2, 0, 11, 0}, {1.3, 0.5, 1, 0.01, 0.05}, {}},
        {"matern32 + linear, derivatives too",
         {100, 2, 2, 0, 11, 0},
         {1.3, 0.5, 1, 0.01, 0.05},
         {},
         true},
        {"linear + matern52 + periodic",
         {100, 3, 11, 0, 3, 0, 7, 3},
         {2, 0.05, 0.8, 0.4, 3, 1, 0.3, 0.05},
         {}},
        {"the trend of linear + matern52 + periodic",
         {100, 3, 11, 0, 3, 0, 7, 3},
         {2, 0.05, 0.8, 0.4, 3, 1, 0.3, 0.05},
         {0}},
        {"the matern52 and periodic of linear + matern52 + periodic",
         {100, 3, 11, 0, 3, 0, 7, 3},
         {2, 0.05, 0.8, 0.4, 3, 1, 0.3, 0.05},
         {1, 2}},
    };
    for (const Case& c : trends)
        for (std::size_t k = 0; k < data.size(); ++k) {
            SCOPED_TRACE(testing::Message() << c.name << ", data set " << k);
            const Data& d = data[k];
            expect_moments(paths(c, d, d.xs, 20000, 7, c.parts), exact(c, d), d.xs, 4.5);
        }
}

TEST(ModelSampler, PathsFollowTheSeed)
{
    const Data d = small_data();
    const Case& c = cases()[2];
    const Matrix F = paths(c, d, d.xs, 6, 42, {});
    EXPECT_EQ(F, paths(c, d, d.xs, 6, 42, {})) << "same seed";
    EXPECT_EQ(Matrix(F.leftCols(2)), paths(c, d, d.xs, 2, 42, {})) << "fewer paths: the first";
    const Matrix other = paths(c, d, d.xs, 6, 43, {});
    for (int s = 0; s < 6; ++s) EXPECT_NE(F.col(s), other.col(s)) << "another seed, path " << s;
    // The same seed draws the same states whatever is read from them: the parts' paths add up
    // to the whole's, test inputs reordered get their own values.
    const Matrix sum = paths(c, d, d.xs, 6, 42, {0}) + paths(c, d, d.xs, 6, 42, {1});
    EXPECT_LT((sum - F).cwiseAbs().maxCoeff(), 1e-12 * (1 + F.cwiseAbs().maxCoeff()));
    std::vector<double> reversed(d.xs.rbegin(), d.xs.rend());
    const Case values_only{c.name, c.description, c.theta, {}, false};
    const Matrix G = paths(values_only, d, d.xs, 6, 42, {});
    EXPECT_EQ(Matrix(G.colwise().reverse()), paths(values_only, d, reversed, 6, 42, {}));
}

TEST(ModelSampler, CoincidingTestInputsShareTheirValueInEachPath)
{
    const Data d = small_data();
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Case values_only{c.name, c.description, c.theta, c.parts, false};
        const std::vector<double> xs = {3.0, d.x[5], 3.0, d.x[5], 3.0};
        const Matrix F = paths(values_only, d, xs, 50, 9, c.parts);
        EXPECT_EQ(F.row(0), F.row(2));
        EXPECT_EQ(F.row(0), F.row(4));
        EXPECT_EQ(F.row(1), F.row(3));
        EXPECT_NE(F.row(0), F.row(1));
    }
}

TEST(ModelSampler, EdgeCases)
{
    const Case& c = cases()[0];
    // Targets without noise that disagree at one input: no posterior, every value NaN.
    const Data clash{{1.0, 1.0}, {0.0, 1.0}, {}, {}};
    const Case exact_targets{c.name, c.description, {1.3, 0.8, 0.0}, {}};
    const Matrix F = paths(exact_targets, clash, {0.5, 2.0}, 3, 1, {});
    EXPECT_TRUE(F.array().isNaN().all()) << F;
    // No training data: paths of the prior, with its variance at every input.
    const Data none;
    const Matrix prior = paths(c, none, {0.0, 5.0}, 20000, 3, {});
    const double prior_sd = std::sqrt(c.theta[1]);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(prior.row(i).mean(), 0, 4 * prior_sd / std::sqrt(20000.0));
        EXPECT_NEAR(prior.row(i).squaredNorm() / 20000, c.theta[1],
                    4 * std::sqrt(2.0 / 20000) * c.theta[1]);
    }
    // Nothing asked: nothing written, and no error.
    EXPECT_EQ(paths(c, small_data(), {}, 4, 1, {}).size(), 0);
    EXPECT_EQ(paths(c, small_data(), {1.0}, 0, 1, {}).size(), 0);
}

}  // namespace
}  // namespace markovgp::model
