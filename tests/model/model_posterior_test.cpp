// The composed model's posterior at test inputs against dense conditioning of the joint Gaussian
// of training and test values, with the covariance the model's own steps imply.
#include "model/model_posterior.hpp"

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>

#include <algorithm>
#include <cmath>
#include <memory>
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
    double span = 0;        // the lags the model represents (ComposedModel::set_span), if given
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
    std::vector<double> xs;        // test inputs, unsorted
    std::vector<char> derivative;  // per test input: of the derivative; empty for none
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
    ComposedModel m(
        parse_description(c.description.data(), static_cast<std::int64_t>(c.description.size())));
    if (c.span > 0) m.set_span(c.span);
    return m;
}

TermOrigins origins_of(const Case& c)
{
    return term_origins(
        parse_description(c.description.data(), static_cast<std::int64_t>(c.description.size())));
}

// Term t's row observing its value, or with `derivative` its derivative H F, F = log(A(dt)) / dt
// at a short gap: from the term's own transition, independent of how the engine builds H F.
RowVector term_row(ComposedModel& m, int t, bool derivative)
{
    const Term& term = m.terms()[t];
    const RowVector H = m.observation().segment(term.offset, term.dim);
    if (!derivative) return H;
    const double dt = 1e-2;
    m.step(dt, false);
    const Matrix F = m.values(t).A.log() / dt;
    return H * F;
}

// Prior covariance of term t between inputs a and b (their values, or derivatives where da,
// db). A stationary term's state covariance is P0 everywhere, and across the pair the
// transition over their gap carries it; the linear trend's state is (offset + slope (a -
// origin), slope).
double term_covariance(ComposedModel& m, const Case& c, const TermOrigins& o, int t, double a,
                       double b, double origin, bool da, bool db)
{
    if (!m.terms()[t].stationary) {
        const double offset = c.theta[c.linear_param], slope = c.theta[c.linear_param + 1];
        const double ra0 = da ? 0 : 1, ra1 = da ? 1 : a - origin;
        const double rb0 = db ? 0 : 1, rb1 = db ? 1 : b - origin;
        return offset * ra0 * rb0 + slope * ra1 * rb1;
    }
    if (a < b) return term_covariance(m, c, o, t, b, a, origin, db, da);
    const RowVector Ha = term_row(m, t, da), Hb = term_row(m, t, db);
    m.step(a - b, false);
    return (Ha * m.values(t).A * m.initial(t).P * Hb.transpose())(0, 0);
}

// Covariance of the selected terms' sum at `rows` with the values at `cols`: the terms are
// independent a priori, so with the whole latent function as much as with the same sum.
Matrix covariance(ComposedModel& m, const Case& c, const TermOrigins& o,
                  const std::vector<int>& parts, const std::vector<double>& rows,
                  const std::vector<double>& cols, double origin,
                  const std::vector<char>& row_derivative = {},
                  const std::vector<char>& col_derivative = {})
{
    Matrix K = Matrix::Zero(static_cast<int>(rows.size()), static_cast<int>(cols.size()));
    for (int t = 0; t < static_cast<int>(m.terms().size()); ++t) {
        const bool selected = parts.empty() || std::find(parts.begin(), parts.end(),
                                                         m.terms()[t].part) != parts.end();
        if (!selected) continue;
        for (int i = 0; i < K.rows(); ++i)
            for (int j = 0; j < K.cols(); ++j)
                K(i, j) += term_covariance(m, c, o, t, rows[i], cols[j], origin,
                                           !row_derivative.empty() && row_derivative[i],
                                           !col_derivative.empty() && col_derivative[j]);
    }
    return K;
}

struct Moments {
    Vector mean, variance;
    Matrix covariance;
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
    const Matrix Ksf = covariance(m, c, o, parts, d.xs, xo, origin, d.derivative);
    const Matrix Kss = covariance(m, c, o, parts, d.xs, d.xs, origin, d.derivative, d.derivative);
    const Eigen::LLT<Matrix> llt(C);
    const Vector y = Eigen::Map<const Vector>(yo.data(), static_cast<int>(yo.size()));
    Moments out;
    out.mean = Ksf * llt.solve(y);
    out.covariance = Kss - Ksf * llt.solve(Matrix(Ksf.transpose()));
    out.variance = out.covariance.diagonal();
    return out;
}

Moments posterior(const Case& c, const Data& d, const std::vector<int>& parts, bool point_noise)
{
    ComposedModel m = composed(c);
    const TermOrigins o = origins_of(c);
    const Observations obs{d.x.data(), d.y.data(), point_noise ? d.point_noise.data() : nullptr,
                           static_cast<std::int64_t>(d.x.size())};
    const auto M = static_cast<int>(d.xs.size());
    Moments out{Vector(M), Vector(M), Matrix(M, M)};
    std::vector<bool> flags(d.derivative.begin(), d.derivative.end());
    std::unique_ptr<bool[]> derivative(new bool[M]);
    for (int i = 0; i < M; ++i) derivative[i] = !d.derivative.empty() && d.derivative[i];
    Predictions p{d.xs.data(),          M, nullptr, out.mean.data(), out.variance.data(),
                  out.covariance.data()};
    if (!d.derivative.empty()) p.derivative = derivative.get();
    model_posterior(m, o, c.theta.data(), obs, parts, p);
    return out;
}

void expect_close(const Moments& got, const Moments& want, double scale)
{
    for (int i = 0; i < want.mean.size(); ++i) {
        EXPECT_NEAR(got.mean(i), want.mean(i), 1e-8 * (std::abs(want.mean(i)) + scale)) << i;
        EXPECT_NEAR(got.variance(i), want.variance(i), 1e-8 * (want.variance(i) + scale)) << i;
        for (int j = 0; j < want.mean.size(); ++j)
            EXPECT_NEAR(got.covariance(i, j), want.covariance(i, j),
                        1e-8 * (std::sqrt(std::abs(want.variance(i) * want.variance(j))) + scale))
                << i << ", " << j;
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

TEST(ModelPosterior, DerivativesEqualDenseConditioningWithTheDerivativeCovariances)
{
    // Test inputs of values and of derivatives mixed, so that the covariance holds both kinds.
    Data d = irregular_data(12, 9);
    for (std::size_t i = 0; i < d.xs.size(); ++i) d.derivative.push_back(i % 3 != 1);
    const Case smooth[] = {
        {"matern52", {3, 0}, {1.3, 0.8, 0.1}, {{}}},
        {"matern32 * cosine + linear + sqexp",
         {100, 3, 101, 2, 2, 0, 9, 0, 11, 0, 5, 4},
         {2.0, 0.7, 3.1, 0.5, 0.4, 0.3, 1.1, 0.9, 0.05},
         {{}, {0}, {1}, {2, 1}},
         4},
        {"periodic + oscillator",
         {100, 2, 7, 3, 8, 0},
         {2.5, 1.1, 0.9, 2.0, 3.0, 0.8, 0.1},
         {{}, {0}, {1}}},
        // The approximation chosen for the inputs' span, as the commands choose it: the
        // derivative's row must come from the same representation as the values'.
        {"ratquad over the inputs' span", {6, 203}, {1.5, 0.7, 1.1, 0.05}, {{}}, -1, 17},
    };
    for (const Case& c : smooth)
        for (const std::vector<int>& parts : c.selections) {
            SCOPED_TRACE(std::string(c.name) + ", " + selection_name(parts));
            expect_close(posterior(c, d, parts, true), dense_posterior(c, d, parts, true), 1e-6);
        }
    // Matern 1/2 has no derivative: refused where selected, accepted where not.
    const Case& rough = cases()[2];  // linear + scaled matern12
    EXPECT_THROW(posterior(rough, d, {}, false), ModelError);
    EXPECT_THROW(posterior(rough, d, {1}, false), ModelError);
    expect_close(posterior(rough, d, {0}, false), dense_posterior(rough, d, {0}, false), 1e-6);
}

TEST(ModelPosterior, CovarianceBeyondItsLimitIsRefused)
{
    const Case& c = cases()[0];
    ComposedModel m = composed(c);
    const std::vector<double> xs(static_cast<std::size_t>(max_covariance_inputs + 1), 0.5);
    std::vector<double> mean(xs.size()), variance(xs.size()), covariance(1);
    const Observations none{};
    const Predictions p{xs.data(),       static_cast<std::int64_t>(xs.size()),
                        nullptr,         mean.data(),
                        variance.data(), covariance.data()};
    EXPECT_THROW(model_posterior(m, origins_of(c), c.theta.data(), none, {}, p), ModelError);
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

TEST(ModelPosterior, TermsRecordTheirTopLevelPartsStationarityAndDerivatives)
{
    // matern32 * (cosine + constant) + periodic(3 harmonics): the product expands into two
    // terms, the periodic leaf into its 4 blocks; the linear trend alone is not stationary, and
    // a product with Matern 1/2 has no derivative.
    const auto parsed = [](const std::vector<double>& d) {
        return parse_description(d.data(), static_cast<std::int64_t>(d.size()));
    };
    const ComposedModel m(parsed({100, 2, 101, 2, 2, 0, 100, 2, 9, 0, 10, 0, 7, 3}));
    EXPECT_EQ(m.part_count(), 2);
    std::vector<int> parts;
    for (const Term& t : m.terms()) {
        parts.push_back(t.part);
        EXPECT_TRUE(t.stationary);
        EXPECT_EQ(t.underivable, nullptr);
    }
    EXPECT_EQ(parts, (std::vector<int>{0, 0, 1, 1, 1, 1}));
    const ComposedModel linear(parsed({102, 0, 11, 0}));
    EXPECT_EQ(linear.part_count(), 1);
    ASSERT_EQ(linear.terms().size(), 1u);
    EXPECT_FALSE(linear.terms()[0].stationary);
    const ComposedModel rough(parsed({100, 2, 2, 0, 101, 2, 9, 0, 1, 0}));
    EXPECT_EQ(rough.terms()[0].underivable, nullptr);
    EXPECT_STREQ(rough.terms()[1].underivable, "matern12");
}

TEST(ModelPosterior, GivenSitesGiveTheGaussianNoisesPosterior)
{
    // Sites whose variances are the noise variance plus the point's own are the Gaussian
    // likelihood itself, to the last bit.
    const Case& c = cases()[1];
    const Data d = irregular_data(12, 13);
    std::vector<double> r(d.x.size());
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = c.theta.back() + d.point_noise[i];
    const Observations sites{d.x.data(), d.y.data(), r.data(), static_cast<std::int64_t>(r.size())};
    const auto M = static_cast<int>(d.xs.size());
    Moments got{Vector(M), Vector(M), Matrix(M, M)};
    const Predictions p{d.xs.data(),          M, nullptr, got.mean.data(), got.variance.data(),
                        got.covariance.data()};
    ComposedModel m = composed(c);
    const std::vector<double> kernel(c.theta.begin(), c.theta.end() - 1);
    model_posterior(m, origins_of(c), kernel.data(), ObservationModel::sites(sites), {}, p);
    const Moments want = posterior(c, d, {}, true);
    EXPECT_EQ(got.mean, want.mean);
    EXPECT_EQ(got.variance, want.variance);
    EXPECT_EQ(got.covariance, want.covariance);
}

TEST(ModelPosterior, PartsOutOfRangeAreRejected)
{
    const Case& c = cases()[1];
    const Data d = irregular_data(12, 5);
    for (const int bad : {-1, 3}) EXPECT_THROW(posterior(c, d, {bad}, false), ModelError) << bad;
}

}  // namespace
}  // namespace markovgp::model
