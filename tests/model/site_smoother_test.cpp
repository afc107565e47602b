// The smoother at the training inputs against dense conditioning on the sites, with the prior
// covariance the model's own steps imply: mean K (K + R)^-1 t, variance diag(K - K (K + R)^-1 K),
// weights (K + R)^-1 t and -log N(t; 0, K + R).
#include "model/site_smoother.hpp"
#include "model/model_evidence.hpp"

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

using Vector = Eigen::VectorXd;

struct Case {
    const char* name;
    std::vector<double> description;
    std::vector<double> theta;  // the kernel's hyperparameters
};

ComposedModel composed(const Case& c)
{
    return ComposedModel(
        parse_description(c.description.data(), static_cast<std::int64_t>(c.description.size())));
}

// The prior covariance between inputs a >= b of stationary terms: H A(a - b) P0 H'.
double prior_covariance(ComposedModel& m, double a, double b)
{
    if (a < b) std::swap(a, b);
    m.step(a - b, false);
    double k = 0;
    for (int t = 0; t < static_cast<int>(m.terms().size()); ++t) {
        const Term& term = m.terms()[t];
        const RowVector H = m.observation().segment(term.offset, term.dim);
        k += (H * m.values(t).A * m.initial(t).P * H.transpose())(0, 0);
    }
    return k;
}

struct Sites {
    std::vector<double> x, target, variance;
    ObservationModel model() const
    {
        Observations o;
        o.x = x.data();
        o.y = target.data();
        o.point_noise = variance.data();
        o.count = static_cast<std::int64_t>(x.size());
        return ObservationModel::sites(o);
    }
};

// 40 irregular inputs with a repeated one and missing targets, site variances from 1e-8 (the
// mean is then the target) to 1e8 (the site is all but absent), targets of the given scale.
Sites irregular_sites(double scale, double variance_scale, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Sites s;
    for (int k = 0; k < 40; ++k) s.x.push_back(12 * u(gen));
    std::sort(s.x.begin(), s.x.end());
    s.x[17] = s.x[16];
    for (int k = 0; k < 40; ++k) {
        s.target.push_back(scale * (std::sin(s.x[k]) + u(gen)));
        s.variance.push_back(variance_scale * std::pow(10.0, 4 * u(gen) - 2));
    }
    s.variance[5] = variance_scale * 1e-8;
    s.variance[30] = variance_scale * 1e8;
    for (int k : {0, 11, 39}) s.target[k] = std::nan("");
    return s;
}

struct Dense {
    Vector mean, variance, weights;
    double neg_log_z;  // with log |det(K + R)|
    int negative_pivots;
};

Dense dense(ComposedModel& m, const std::vector<double>& theta, const Sites& s)
{
    m.set_params(theta.data());
    const int n = static_cast<int>(s.x.size());
    std::vector<int> obs;
    for (int k = 0; k < n; ++k)
        if (!std::isnan(s.target[k])) obs.push_back(k);
    const int o = static_cast<int>(obs.size());
    Matrix K(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) K(i, j) = prior_covariance(m, s.x[i], s.x[j]);
    Matrix C(o, o), Kxo(n, o);
    Vector t(o);
    for (int i = 0; i < o; ++i) {
        t[i] = s.target[obs[i]];
        for (int j = 0; j < o; ++j) C(i, j) = K(obs[i], obs[j]);
        C(i, i) += s.variance[obs[i]];
        for (int k = 0; k < n; ++k) Kxo(k, i) = K(k, obs[i]);
    }
    const Eigen::LDLT<Matrix> ldlt(C);
    const Vector a = ldlt.solve(t);
    Dense d;
    d.mean = Kxo * a;
    d.variance = K.diagonal() - (Kxo * ldlt.solve(Matrix(Kxo.transpose()))).diagonal();
    d.weights = Vector::Zero(n);
    for (int i = 0; i < o; ++i) d.weights[obs[i]] = a[i];
    d.neg_log_z = 0.5 * t.dot(a) + 0.5 * ldlt.vectorD().array().abs().log().sum() +
                  0.5 * o * std::log(2 * M_PI);
    d.negative_pivots = static_cast<int>((ldlt.vectorD().array() < 0).count());
    return d;
}

void expect_dense(const Case& c, const Sites& s, double tolerance, const std::string& what)
{
    ComposedModel m = composed(c);
    const Dense want = dense(m, c.theta, s);
    const std::size_t n = s.x.size();
    for (const bool with_variance : {false, true}) {
        std::vector<double> mean(n), variance(n, -1), weights(n);
        SmoothedSites out;
        out.mean = mean.data();
        out.variance = with_variance ? variance.data() : nullptr;
        out.weights = weights.data();
        const double nlz = smooth_sites(m, c.theta.data(), s.model(), out);
        const std::string label = what + (with_variance ? " with variance" : " mean only");
        EXPECT_NEAR(nlz, want.neg_log_z, tolerance * (1 + std::abs(want.neg_log_z))) << label;
        // The filter the evidence runs, so the same number.
        EXPECT_DOUBLE_EQ(nlz, model_evidence(m, c.theta.data(), s.model(), nullptr)) << label;
        const double mean_scale = want.mean.cwiseAbs().maxCoeff();
        const double variance_scale = want.variance.cwiseAbs().maxCoeff();
        const double weight_scale = want.weights.cwiseAbs().maxCoeff();
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(mean[k], want.mean[k], tolerance * mean_scale) << label << " at " << k;
            EXPECT_NEAR(weights[k], want.weights[k], tolerance * weight_scale)
                << label << " at " << k;
            if (with_variance) {
                EXPECT_NEAR(variance[k], want.variance[k], tolerance * variance_scale)
                    << label << " at " << k;
            }
        }
        if (!with_variance) {
            EXPECT_EQ(variance[0], -1) << label << ": variance written";
        }
    }
}

// Sizes 1, 2 (the transitions kept, or made again past the budget), 3, and 8 states (run-time
// sizes, term by term).
const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"matern12", {1, 0}, {1.7, 0.9}},
        {"matern32", {2, 0}, {1.3, 0.8}},
        {"matern52", {3, 0}, {2.0, 1.4}},
        {"matern52 + cosine * matern32 + constant",
         {100, 3, 3, 0, 101, 2, 9, 0, 2, 0, 10, 0},
         {2.0, 0.7, 3.1, 0.5, 4.0, 1.2, 0.4}},
    };
    return all;
}

TEST(SiteSmoother, EqualsDenseConditioningOnTheSites)
{
    const Sites s = irregular_sites(1, 1, 3);
    for (const Case& c : cases()) expect_dense(c, s, 1e-9, c.name);
    const std::int64_t budget = smoother_transition_budget;
    smoother_transition_budget = 0;
    expect_dense(cases()[1], s, 1e-9, "matern32, transitions made again");
    smoother_transition_budget = budget;
}

// A prior variance of 1e40 makes the filter work in a variance unit: the moments come back in
// the data's units all the same.
TEST(SiteSmoother, HugeVariancesComeBackInTheDataUnits)
{
    const Sites s = irregular_sites(1e20, 1e40, 5);
    Case c = cases()[1];
    c.theta = {1.3, 0.8e40};
    expect_dense(c, s, 1e-9, "matern32 of variance 1e40");
}

TEST(SiteSmoother, ANonPositiveInnovationVarianceGivesNaN)
{
    Sites s = irregular_sites(1, 1, 7);
    s.variance[8] = -10;
    ComposedModel m = composed(cases()[1]);
    const std::size_t n = s.x.size();
    std::vector<double> mean(n), variance(n), weights(n);
    const double nlz =
        smooth_sites(m, cases()[1].theta.data(), s.x.data(), s.target.data(), s.variance.data(),
                     static_cast<std::int64_t>(n), {mean.data(), variance.data(), weights.data()});
    EXPECT_EQ(nlz, INFINITY);
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_TRUE(std::isnan(mean[k]));
        EXPECT_TRUE(std::isnan(variance[k]));
        EXPECT_TRUE(std::isnan(weights[k]));
    }
}

// Expectation propagation's sites for outliers have negative variances: K + R is then
// indefinite (one negative eigenvalue per site here, each |r_k| above the prior variance so that
// K^-1 + R^-1 stays positive definite), and the dense algebra holds with log |det(K + R)|.
TEST(SiteSmoother, SignedSitesEqualDenseAlgebra)
{
    Sites s = irregular_sites(1, 1, 3);
    s.variance[4] = -6;
    s.variance[20] = -40;
    s.variance[21] = -3;
    s.variance[34] = -1e6;
    for (const Case& c : cases()) {
        ComposedModel m = composed(c);
        const Dense want = dense(m, c.theta, s);
        EXPECT_EQ(want.negative_pivots, 4) << c.name;
        const std::size_t n = s.x.size();
        std::vector<double> mean(n), variance(n), weights(n);
        const SignedSmoothing got = smooth_signed_sites(
            m, c.theta.data(), s.x.data(), s.target.data(), s.variance.data(),
            static_cast<std::int64_t>(n), {mean.data(), variance.data(), weights.data()});
        EXPECT_NEAR(got.neg_log_abs_z, want.neg_log_z, 1e-9 * (1 + std::abs(want.neg_log_z)))
            << c.name;
        EXPECT_EQ(got.negative_innovations, 4) << c.name;
        const double weight_scale = want.weights.cwiseAbs().maxCoeff();
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(mean[k], want.mean[k], 1e-9 * want.mean.cwiseAbs().maxCoeff())
                << c.name << " at " << k;
            EXPECT_NEAR(variance[k], want.variance[k], 1e-9 * want.variance.cwiseAbs().maxCoeff())
                << c.name << " at " << k;
            EXPECT_GT(variance[k], 0) << c.name << " at " << k;
            EXPECT_NEAR(weights[k], want.weights[k], 1e-9 * weight_scale) << c.name << " at " << k;
        }
    }
}

// The evidence's filter over signed sites: the smoother's -log |Z| at every size (the general
// filter's compile-time sizes, and its run-time sizes term by term), and its gradient in the
// kernel's hyperparameters against central differences of the smoother's, with the reverse
// pass's records and with none (every step recomputed from checkpoints, where a negative
// innovation must be conditioned on as in the forward pass).
TEST(SiteSmoother, SignedEvidenceAndItsGradient)
{
    Sites s = irregular_sites(1, 1, 3);
    s.variance[4] = -6;
    s.variance[20] = -40;
    s.variance[34] = -1e6;
    const std::int64_t n = static_cast<std::int64_t>(s.x.size());
    Observations o{s.x.data(), s.target.data(), s.variance.data(), n};
    const ObservationModel signed_sites = ObservationModel::signed_sites(o);
    std::vector<double> mean(n), variance(n);
    const auto smoothed = [&](ComposedModel& m, const std::vector<double>& theta) {
        return smooth_signed_sites(m, theta.data(), s.x.data(), s.target.data(), s.variance.data(),
                                   n, {mean.data(), variance.data(), nullptr})
            .neg_log_abs_z;
    };
    const std::int64_t budget = reverse_record_budget;
    for (const Case& c : cases()) {
        ComposedModel m = composed(c);
        const double want = smoothed(m, c.theta);
        for (const std::int64_t records : {budget, std::int64_t{0}}) {
            reverse_record_budget = records;
            const std::string label = std::string(c.name) + (records ? "" : ", no records");
            std::vector<double> g(c.theta.size(), NAN);
            EXPECT_NEAR(model_evidence(m, c.theta.data(), signed_sites, g.data()), want,
                        1e-12 * std::abs(want))
                << label;
            for (std::size_t j = 0; j < c.theta.size(); ++j) {
                std::vector<double> up = c.theta, down = c.theta;
                const double h = 1e-6 * c.theta[j];
                up[j] += h;
                down[j] -= h;
                const double diff = (smoothed(m, up) - smoothed(m, down)) / (2 * h);
                EXPECT_NEAR(g[j], diff, 1e-7 * (1 + std::abs(diff))) << label << ", entry " << j;
            }
        }
        reverse_record_budget = budget;
    }
}

// On positive sites the signed pass makes the very moments of the positive one; an innovation
// variance that cancels to rounding (a site of -H Pp H') is refused.
TEST(SiteSmoother, SignedPassOnPositiveSitesAndNearSingularInnovations)
{
    const Sites s = irregular_sites(1, 1, 9);
    ComposedModel m = composed(cases()[2]);
    const std::vector<double>& theta = cases()[2].theta;
    const std::size_t n = s.x.size();
    std::vector<double> mean(n), variance(n), weights(n), mean2(n), variance2(n), weights2(n);
    const double nlz =
        smooth_sites(m, theta.data(), s.model(), {mean.data(), variance.data(), weights.data()});
    const SignedSmoothing got = smooth_signed_sites(
        m, theta.data(), s.x.data(), s.target.data(), s.variance.data(),
        static_cast<std::int64_t>(n), {mean2.data(), variance2.data(), weights2.data()});
    EXPECT_NEAR(got.neg_log_abs_z, nlz, 1e-12 * std::abs(nlz));
    EXPECT_EQ(got.negative_innovations, 0);
    EXPECT_EQ(mean, mean2);
    EXPECT_EQ(variance, variance2);
    EXPECT_EQ(weights, weights2);

    // The first site's innovation variance is the prior variance plus its own.
    Sites singular = s;
    singular.target[0] = 0.5;
    singular.variance[0] = -theta[1];
    const SignedSmoothing refused = smooth_signed_sites(
        m, theta.data(), singular.x.data(), singular.target.data(), singular.variance.data(),
        static_cast<std::int64_t>(n), {mean2.data(), variance2.data(), weights2.data()});
    EXPECT_EQ(refused.neg_log_abs_z, INFINITY);
    EXPECT_TRUE(std::isnan(mean2[3]) && std::isnan(variance2[3]) && std::isnan(weights2[3]));
}

}  // namespace
}  // namespace markovgp::model
