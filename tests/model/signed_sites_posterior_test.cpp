// The posterior and the sampler at new inputs given sites of either sign (expectation
// propagation's sites for outliers have negative variances), against the dense GP from the
// textbook Matern covariances: mean K_sf (K + R)^-1 t and covariance K_ss - K_sf (K + R)^-1 K_fs,
// which hold for an indefinite K + R as long as the posterior is proper.
#include "model/model_posterior.hpp"
#include "model/model_sampler.hpp"

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

using Vector = Eigen::VectorXd;

// A sum of Matern leaves: (order 1/2, 3/2 or 5/2 as 1, 2, 3; length-scale, variance) each.
struct Leaf {
    int code;
    double length, variance;
};

struct Case {
    const char* name;
    std::vector<Leaf> leaves;
};

// One leaf runs on its compile-time size, the sum of 8 states on run-time sizes.
const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"matern32", {{2, 1.3, 0.8}}},
        {"matern52 + matern52 + matern32", {{3, 0.7, 1.0}, {3, 2.5, 0.5}, {2, 1.1, 0.3}}},
    };
    return all;
}

double textbook(const Leaf& leaf, double r)
{
    r = std::abs(r);
    switch (leaf.code) {
        case 1:
            return leaf.variance * std::exp(-r / leaf.length);
        case 2: {
            const double a = std::sqrt(3.0) * r / leaf.length;
            return leaf.variance * (1 + a) * std::exp(-a);
        }
        default: {
            const double a = std::sqrt(5.0) * r / leaf.length;
            return leaf.variance * (1 + a + a * a / 3) * std::exp(-a);
        }
    }
}

double kernel(const Case& c, double a, double b)
{
    double k = 0;
    for (const Leaf& leaf : c.leaves) k += textbook(leaf, a - b);
    return k;
}

double prior_variance(const Case& c) { return kernel(c, 0, 0); }

struct Model {
    ComposedModel composed;
    TermOrigins origins;
    std::vector<double> theta;
};

Model model_of(const Case& c)
{
    std::vector<double> description;
    if (c.leaves.size() > 1) description = {100, static_cast<double>(c.leaves.size())};
    std::vector<double> theta;
    for (const Leaf& leaf : c.leaves) {
        description.insert(description.end(), {static_cast<double>(leaf.code), 0});
        theta.insert(theta.end(), {leaf.length, leaf.variance});
    }
    const ParsedModel parsed =
        parse_description(description.data(), static_cast<std::int64_t>(description.size()));
    return {ComposedModel(parsed), term_origins(parsed), theta};
}

// 30 irregular inputs with a missing target; test inputs unsorted, before, among, on and after
// the training inputs. Three outliers' sites are negative with |r_k| above the prior variance,
// so that the posterior stays proper. One more, 0.002 before a strong positive site, is below
// the variance the filter predicts there: the filter's covariance turns indefinite (the
// positive site keeps the posterior proper), and the test input between the two is read from
// an indefinite predicted covariance.
struct Sites {
    std::vector<double> x, target, variance, xs;
    ObservationModel model() const
    {
        Observations o;
        o.x = x.data();
        o.y = target.data();
        o.point_noise = variance.data();
        o.count = static_cast<std::int64_t>(x.size());
        return ObservationModel::sites(o).with_signed_variances();
    }
};

Sites outlier_sites(const Case& c)
{
    std::mt19937 gen(17);
    std::uniform_real_distribution<double> u(0, 1);
    Sites s;
    for (int k = 0; k < 30; ++k) s.x.push_back(10 * u(gen));
    std::sort(s.x.begin(), s.x.end());
    s.x[12] = s.x[11] + 0.002;
    for (int k = 0; k < 30; ++k) {
        s.target.push_back(std::sin(s.x[k]) + 0.3 * u(gen));
        s.variance.push_back(0.05 + 0.2 * u(gen));
    }
    const double k0 = prior_variance(c);
    s.variance[3] = -4 * k0;
    s.variance[11] = -0.01;
    s.variance[12] = 0.004;
    s.variance[20] = -30 * k0;
    s.variance[27] = -1.6 * k0;
    s.target[3] += 4;
    s.target[20] -= 3;
    s.target[8] = std::nan("");
    s.xs = {5.1,     s.x[20],
            -1.5,    3.3,
            s.x[3],  12.0,
            5.1,     0.4,
            s.x[29], 0.5 * (s.x[11] + s.x[12]),
            s.x[11], 0.5 * (s.x[13] + s.x[14])};
    return s;
}

struct Moments {
    Vector mean, variance;
    Matrix covariance;
};

Moments dense_posterior(const Case& c, const Sites& s)
{
    std::vector<int> obs;
    for (int k = 0; k < static_cast<int>(s.x.size()); ++k)
        if (!std::isnan(s.target[k])) obs.push_back(k);
    const int o = static_cast<int>(obs.size()), M = static_cast<int>(s.xs.size());
    Matrix C(o, o), Ksf(M, o), Kss(M, M);
    Vector t(o);
    for (int i = 0; i < o; ++i) {
        t[i] = s.target[obs[i]];
        for (int j = 0; j < o; ++j) C(i, j) = kernel(c, s.x[obs[i]], s.x[obs[j]]);
        C(i, i) += s.variance[obs[i]];
        for (int q = 0; q < M; ++q) Ksf(q, i) = kernel(c, s.xs[q], s.x[obs[i]]);
    }
    for (int p = 0; p < M; ++p)
        for (int q = 0; q < M; ++q) Kss(p, q) = kernel(c, s.xs[p], s.xs[q]);
    const Eigen::FullPivLU<Matrix> lu(C);
    Moments m;
    m.mean = Ksf * lu.solve(t);
    m.covariance = Kss - Ksf * lu.solve(Matrix(Ksf.transpose()));
    m.variance = m.covariance.diagonal();
    return m;
}

// The variance of f(x_k) given the sites before k, which the filter's innovation at k adds
// to r_k.
double predicted_variance(const Case& c, const Sites& s, int k)
{
    std::vector<int> before;
    for (int i = 0; i < k; ++i)
        if (!std::isnan(s.target[i])) before.push_back(i);
    const int b = static_cast<int>(before.size());
    Matrix C(b, b);
    Vector kx(b);
    for (int i = 0; i < b; ++i) {
        for (int j = 0; j < b; ++j) C(i, j) = kernel(c, s.x[before[i]], s.x[before[j]]);
        C(i, i) += s.variance[before[i]];
        kx[i] = kernel(c, s.x[before[i]], s.x[k]);
    }
    return kernel(c, s.x[k], s.x[k]) - kx.dot(Eigen::FullPivLU<Matrix>(C).solve(kx));
}

Moments posterior(Model& m, const Sites& s, const ObservationModel& sites)
{
    const auto M = static_cast<std::int64_t>(s.xs.size());
    Moments out{Vector(M), Vector(M), Matrix(M, M)};
    Predictions p{s.xs.data(),          M, nullptr, out.mean.data(), out.variance.data(),
                  out.covariance.data()};
    model_posterior(m.composed, m.origins, m.theta.data(), sites, {}, p);
    return out;
}

TEST(SignedSitesPosterior, EqualsTheDenseGp)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Model m = model_of(c);
        const Sites s = outlier_sites(c);
        const Moments want = dense_posterior(c, s);
        // Proper (the repeated test input leaves one eigenvalue at rounding).
        ASSERT_GT(Eigen::SelfAdjointEigenSolver<Matrix>(want.covariance).eigenvalues().minCoeff(),
                  -1e-14);
        EXPECT_GT(predicted_variance(c, s, 11) + s.variance[11], 0);
        const Moments got = posterior(m, s, s.model());
        const double k0 = prior_variance(c), sd = std::sqrt(k0);
        for (int i = 0; i < want.mean.size(); ++i) {
            EXPECT_NEAR(got.mean[i], want.mean[i], 1e-10 * sd) << "at " << s.xs[i];
            EXPECT_NEAR(got.variance[i], want.variance[i], 1e-10 * k0) << "at " << s.xs[i];
        }
        EXPECT_LT((got.covariance - want.covariance).cwiseAbs().maxCoeff(), 1e-10 * k0);
        // Read as a user's noise, the same sites are refused: every result NaN.
        Observations o = s.model().data();
        const Moments refused = posterior(m, s, ObservationModel::sites(o));
        EXPECT_TRUE(refused.mean.array().isNaN().all());
    }
}

// Sites whose posterior is not a distribution (a site of -k(0) / 2 alone gives the value there
// a variance of -k(0)) are an error that names the cause, in both passes.
TEST(SignedSitesPosterior, AnImproperPosteriorIsAnError)
{
    const Case& c = cases()[0];
    Model m = model_of(c);
    Sites s;
    s.x = {1.0, 2.0};
    s.target = {0.5, std::nan("")};
    s.variance = {-0.5 * prior_variance(c), 1};
    s.xs = {1.0, 4.0};
    try {
        posterior(m, s, s.model());
        ADD_FAILURE() << "the posterior took an improper posterior";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("not proper"), std::string::npos) << e.what();
    }
    std::vector<double> out(2 * 4);
    PathRequest r{s.xs.data(), 2, nullptr, 4, 1, out.data()};
    EXPECT_THROW(model_sampler(m.composed, m.origins, m.theta.data(), s.model(), {}, r),
                 ModelError);
}

// Path moments against the exact posterior: means within 4.5 standard errors of the estimator
// from S Gaussian draws, variances and the covariances of neighbours by value likewise.
TEST(SignedSitesPosterior, SamplerPathsHaveThePosteriorMoments)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Model m = model_of(c);
        const Sites s = outlier_sites(c);
        const Moments want = dense_posterior(c, s);
        const auto M = static_cast<std::int64_t>(s.xs.size());
        const std::int64_t S = 20000;
        Matrix F(M, S);
        PathRequest r{s.xs.data(), M, nullptr, S, 9, F.data()};
        model_sampler(m.composed, m.origins, m.theta.data(), s.model(), {}, r);
        ASSERT_TRUE(F.allFinite());
        const Vector mean = F.rowwise().mean();
        const Matrix centred = F.colwise() - mean;
        const Matrix cov = centred * centred.transpose() / double(S - 1);
        for (int i = 0; i < M; ++i) {
            const double Cii = want.covariance(i, i);
            EXPECT_NEAR(mean[i], want.mean[i], 4.5 * std::sqrt(Cii / S)) << "at " << s.xs[i];
            EXPECT_NEAR(cov(i, i), Cii, 4.5 * std::sqrt(2 * Cii * Cii / (S - 1)))
                << "at " << s.xs[i];
            for (int j = 0; j < M; ++j) {
                const double Cij = want.covariance(i, j), Cjj = want.covariance(j, j);
                EXPECT_NEAR(cov(i, j), Cij, 4.5 * std::sqrt((Cii * Cjj + Cij * Cij) / (S - 1)))
                    << "at " << s.xs[i] << " and " << s.xs[j];
            }
        }
    }
}

}  // namespace
}  // namespace markovgp::model
