// The composed model's posterior at test inputs against dense conditioning of the joint Gaussian
// of training and test values, with the covariance the model's own steps imply.
#include "model/model_posterior.hpp"

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace markovgp::model {
namespace {

using Vector = Eigen::VectorXd;

struct Case {
    const char* name;
    std::vector<double> description;
    std::vector<double> theta;  // kernel hyperparameters, then the noise variance
    // Selections to check, 0-based top-level parts ({} for the whole latent function).
    std::vector<std::vector<int>> selections;
    int linear_param = -1;  // theta index of a linear trend's offset variance, if it has one
};

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"matern32", {2, 0}, {1.3, 0.8, 0.1}, {{}, {0}}},
        {"matern52 + cosine * matern32 + constant",
         {100, 3, 3, 0, 101, 2, 9, 0, 2, 0, 10, 0},
         {2.0, 0.7, 3.1, 0.5, 4.0, 1.2, 0.4, 0.05},
         {{}, {0}, {1}, {2}, {2, 0}}},
        {"linear + scaled matern12",
         {100, 2, 11, 0, 102, 0, 1, 0},
         {0.5, 0.2, 1.5, 1.7, 0.6, 0.1},
         {{}, {0}, {1}},
         0},
    };
    return all;
}

struct Data {
    std::vector<double> x, y, point_noise;
    std::vector<double> xs;  // test inputs, unsorted
};

// 60 sorted training inputs on [0, span] with a repeated input and missing targets; test inputs
// in random order, repeated, on training inputs and beyond both ends.
Data irregular_data(double span, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> z;
    Data d;
    for (int i = 0; i < 60; ++i) d.x.push_back(span * u(gen));
    std::sort(d.x.begin(), d.x.end());
    d.x[5] = d.x[4];
    for (int i = 0; i < 60; ++i) {
        d.y.push_back(std::sin(d.x[i]) + 0.3 * z(gen));
        d.point_noise.push_back(0.01 * (1 + u(gen)));
    }
    for (int i : {0, 9, 10, 59}) d.y[i] = std::nan("");
    for (int i = 0; i < 25; ++i) d.xs.push_back(span * (1.4 * u(gen) - 0.2));
    d.xs.insert(d.xs.end(), {d.x[4], d.x[0], d.x[59], d.x[10], d.xs[3], d.xs[3], d.x[0] - 3,
                             d.x[59] + 5, d.x[30]});
    std::shuffle(d.xs.begin(), d.xs.end(), gen);
    return d;
}

ComposedModel composed(const Case& c)
{
    return ComposedModel(
        parse_description(c.description.data(), static_cast<std::int64_t>(c.description.size())));
}

TermOrigins origins_of(const Case& c)
{
    return term_origins(
        parse_description(c.description.data(), static_cast<std::int64_t>(c.description.size())));
}

// Prior covariance of term t between inputs a and b. A stationary term's state covariance is
// P0 everywhere, and across the pair the transition over their gap carries it; the linear
// trend's is offset + slope (a - origin)(b - origin).
double term_covariance(ComposedModel& m, const Case& c, const TermOrigins& o, int t, double a,
                       double b, double origin)
{
    if (!o.stationary[t]) {
        const double offset = c.theta[c.linear_param], slope = c.theta[c.linear_param + 1];
        return offset + slope * (a - origin) * (b - origin);
    }
    const Term& term = m.terms()[t];
    const RowVector H = m.observation().segment(term.offset, term.dim);
    m.step(std::abs(b - a), false);
    return (H * m.values(t).A * m.initial(t).P * H.transpose())(0, 0);
}

// Covariance of the selected terms' sum at `rows` with the values at `cols`: the terms are
// independent a priori, so with the whole latent function as much as with the same sum.
Matrix covariance(ComposedModel& m, const Case& c, const TermOrigins& o,
                  const std::vector<int>& parts, const std::vector<double>& rows,
                  const std::vector<double>& cols, double origin)
{
    Matrix K = Matrix::Zero(static_cast<int>(rows.size()), static_cast<int>(cols.size()));
    for (int t = 0; t < static_cast<int>(m.terms().size()); ++t) {
        const bool selected =
            parts.empty() || std::find(parts.begin(), parts.end(), o.part[t]) != parts.end();
        if (!selected) continue;
        for (int i = 0; i < K.rows(); ++i)
            for (int j = 0; j < K.cols(); ++j)
                K(i, j) += term_covariance(m, c, o, t, rows[i], cols[j], origin);
    }
    return K;
}

struct Moments {
    Vector mean, variance;
};

// Dense conditioning: mean K_sf C^-1 y and variance diag(K_ss - K_sf C^-1 K_fs), C the
// covariance of the observed targets with their noise.
Moments dense_posterior(const Case& c, const Data& d, const std::vector<int>& parts,
                        bool point_noise)
{
    ComposedModel m = composed(c);
    m.set_params(c.theta.data());
    const TermOrigins o = origins_of(c);
    std::vector<double> xo, yo, r;
    for (std::size_t i = 0; i < d.x.size(); ++i)
        if (!std::isnan(d.y[i])) {
            xo.push_back(d.x[i]);
            yo.push_back(d.y[i]);
            r.push_back(c.theta.back() + (point_noise ? d.point_noise[i] : 0.0));
        }
    const double origin = d.x.empty() ? *std::min_element(d.xs.begin(), d.xs.end()) : d.x[0];
    Matrix C = covariance(m, c, o, {}, xo, xo, origin);
    C.diagonal() += Eigen::Map<const Vector>(r.data(), static_cast<int>(r.size()));
    const Matrix Ksf = covariance(m, c, o, parts, d.xs, xo, origin);
    const Matrix Kss = covariance(m, c, o, parts, d.xs, d.xs, origin);
    const Eigen::LLT<Matrix> llt(C);
    const Vector y = Eigen::Map<const Vector>(yo.data(), static_cast<int>(yo.size()));
    Moments out;
    out.mean = Ksf * llt.solve(y);
    out.variance = (Kss - Ksf * llt.solve(Matrix(Ksf.transpose()))).diagonal();
    return out;
}

Moments posterior(const Case& c, const Data& d, const std::vector<int>& parts, bool point_noise,
                  std::int64_t stored_doubles = default_stored_doubles)
{
    ComposedModel m = composed(c);
    const TermOrigins o = origins_of(c);
    const Observations obs{d.x.data(), d.y.data(), point_noise ? d.point_noise.data() : nullptr,
                           static_cast<std::int64_t>(d.x.size())};
    Moments out{Vector(d.xs.size()), Vector(d.xs.size())};
    const Predictions p{d.xs.data(), static_cast<std::int64_t>(d.xs.size()), out.mean.data(),
                        out.variance.data()};
    model_posterior(m, o, c.theta.data(), obs, parts, p, stored_doubles);
    return out;
}

void expect_close(const Moments& got, const Moments& want, double scale)
{
    for (int i = 0; i < want.mean.size(); ++i) {
        EXPECT_NEAR(got.mean(i), want.mean(i), 1e-8 * (std::abs(want.mean(i)) + scale)) << i;
        EXPECT_NEAR(got.variance(i), want.variance(i), 1e-8 * (want.variance(i) + scale)) << i;
    }
}

std::string selection_name(const std::vector<int>& parts)
{
    std::string s = "parts";
    for (const int p : parts) s += " " + std::to_string(p + 1);
    return parts.empty() ? "all" : s;
}

TEST(ModelPosterior, EqualsDenseConditioningForEachSelectionOfParts)
{
    const Data d = irregular_data(12, 7);
    for (const Case& c : cases())
        for (const std::vector<int>& parts : c.selections)
            for (const bool point_noise : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + selection_name(parts) +
                             (point_noise ? ", point noise" : ""));
                expect_close(posterior(c, d, parts, point_noise),
                             dense_posterior(c, d, parts, point_noise), 1e-6);
            }
}

TEST(ModelPosterior, WithoutObservedTargetsIsThePrior)
{
    Data d = irregular_data(12, 3);
    const Case& c = cases()[2];  // the linear trend's prior stays anchored at the first input
    std::fill(d.y.begin(), d.y.end(), std::nan(""));
    expect_close(posterior(c, d, {}, false), dense_posterior(c, d, {}, false), 1e-6);
    d.x.clear();
    d.y.clear();
    expect_close(posterior(c, d, {1}, false), dense_posterior(c, d, {1}, false), 1e-6);
}

TEST(ModelPosterior, SegmentsReFilteredFromCheckpointsGiveTheSameResults)
{
    const Data d = irregular_data(12, 11);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Moments all = posterior(c, d, {}, true);
        // Room for one step's moments: one checkpoint per step; then segments of a few steps.
        for (const std::int64_t budget : {1, 200}) {
            const Moments segmented = posterior(c, d, {}, true, budget);
            EXPECT_EQ(segmented.mean, all.mean) << budget;
            EXPECT_EQ(segmented.variance, all.variance) << budget;
        }
    }
}

TEST(ModelPosterior, NoiseFreeTargetsOfDeterministicStatesMakeSingularPredictions)
{
    // A cosine observed without noise at one or two inputs, a constant at one: the filtered
    // covariance loses rank (or vanishes), so do the predicted ones, and the smoother gain
    // comes from the pseudo-inverse.
    const Case cosine{"cosine", {9, 0}, {3.0, 1.5, 0.0}, {{}}};
    const Case constant{"constant", {10, 0}, {2.0, 0.0}, {{}}};
    const struct {
        const Case& c;
        std::vector<double> x, y;
    } table[] = {
        {cosine, {1.0}, {0.8}}, {cosine, {1.0, 1.6}, {0.8, -0.3}}, {constant, {1.0}, {0.7}}};
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.c.name) + ", " + std::to_string(row.x.size()) + " targets");
        Data d;
        d.x = row.x;
        d.y = row.y;
        d.xs = {3, -1, 1.0, 9, 1.5, 1.6};
        expect_close(posterior(row.c, d, {}, false), dense_posterior(row.c, d, {}, false), 1e-6);
    }
}

TEST(ModelPosterior, ANonPositiveInnovationVarianceGivesNaN)
{
    // Two noise-free targets at the same input that disagree.
    const Case c{"matern32", {2, 0}, {1.0, 1.0, 0.0}, {{}}};
    Data d;
    d.x = {0, 1, 1};
    d.y = {0.1, 0.2, 0.3};
    d.xs = {0.5, 2};
    const Moments got = posterior(c, d, {}, false);
    EXPECT_TRUE(got.mean.array().isNaN().all());
    EXPECT_TRUE(got.variance.array().isNaN().all());
}

TEST(ModelPosterior, TermOriginsFollowTheTopLevelParts)
{
    // matern32 * (cosine + constant) + periodic(3 harmonics): the product expands into two
    // terms, the periodic leaf into its 4 blocks; the linear trend alone is not stationary.
    const std::vector<double> description = {100, 2, 101, 2, 2, 0, 100, 2, 9, 0, 10, 0, 7, 3};
    const TermOrigins o = term_origins(
        parse_description(description.data(), static_cast<std::int64_t>(description.size())));
    const ComposedModel m(
        parse_description(description.data(), static_cast<std::int64_t>(description.size())));
    EXPECT_EQ(o.part_count, 2);
    ASSERT_EQ(o.part.size(), m.terms().size());
    EXPECT_EQ(o.part, (std::vector<int>{0, 0, 1, 1, 1, 1}));
    const std::vector<double> linear = {102, 0, 11, 0};
    const TermOrigins l =
        term_origins(parse_description(linear.data(), static_cast<std::int64_t>(linear.size())));
    EXPECT_EQ(l.part_count, 1);
    EXPECT_EQ(l.stationary, std::vector<bool>{false});
}

TEST(ModelPosterior, PartsOutOfRangeAreRejected)
{
    const Case& c = cases()[1];
    const Data d = irregular_data(12, 5);
    for (const int bad : {-1, 3}) EXPECT_THROW(posterior(c, d, {bad}, false), ModelError) << bad;
}

}  // namespace
}  // namespace markovgp::model
