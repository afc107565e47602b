// The scale-mixture variational approximation for the Student-t likelihood: the linear-time
// coordinate ascent against the same bound maximised densely here (the textbook kernel's full
// covariance, the bound from its definition as expectations under q), the gradient against
// central differences, the bound against the exact evidence on two points, and an outlier.
#include "model/likelihoods/variational.hpp"
#include "model/model_posterior.hpp"

#include "tests/model/likelihood_fixture.hpp"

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
using Dense = Eigen::MatrixXd;

using likelihood_fixture::kernel;
using likelihood_fixture::matern52_plus_constant;

// psi(x) by the recurrence up past 20 and the asymptotic series.
double digamma(double x)
{
    double s = 0;
    for (; x < 20; x += 1) s -= 1 / x;
    const double r = 1 / (x * x);
    return s + std::log(x) - 0.5 / x - r * (1.0 / 12 - r * (1.0 / 120 - r * (1.0 / 252 - r / 240)));
}

double student_t_log_density(double y, double f, double sigma, double nu)
{
    const double e = (y - f) / sigma;
    return std::lgamma(0.5 * (nu + 1)) - std::lgamma(0.5 * nu) - 0.5 * std::log(nu * M_PI) -
           std::log(sigma) - 0.5 * (nu + 1) * std::log1p(e * e / nu);
}

struct DenseBound {
    double neg_elbo;
    Vector mean, variance;
};

// Coordinate ascent on the observed points' covariance: q(f) = N(mu, S) with
// S = (K^-1 + diag(w) / sigma^2)^-1, q(l_k) = Gamma(a, b_k); the ELBO as
// E[log p(y | f, l)] + E[log p(l)] - E[log q(l)] - KL(q(f) || N(0, K)).
DenseBound dense_bound(const std::vector<double>& x, const std::vector<double>& y,
                       const std::vector<double>& theta, double sigma, double nu)
{
    std::vector<int> obs;
    for (std::size_t k = 0; k < y.size(); ++k)
        if (!std::isnan(y[k])) obs.push_back(int(k));
    const int n = int(obs.size());
    Dense K(n, n);
    Vector t(n);
    for (int i = 0; i < n; ++i) {
        t[i] = y[obs[i]];
        for (int j = 0; j < n; ++j) K(i, j) = kernel(x[obs[i]] - x[obs[j]], theta);
    }
    const double s2 = sigma * sigma, a = 0.5 * (nu + 1);
    Vector w = Vector::Ones(n), b(n), mu(n);
    Dense S(n, n);
    for (int it = 0; it < 5000; ++it) {
        const Dense A = K + Dense((s2 / w.array()).matrix().asDiagonal());
        const Eigen::LLT<Dense> L(A);
        S = K - K * L.solve(K);
        mu = K * L.solve(t);
        b = 0.5 * (nu + ((t - mu).array().square() + S.diagonal().array()) / s2);
        const Vector next = (a / b.array()).matrix();
        const double change = ((next - w).array().abs() / next.array()).maxCoeff();
        w = next;
        if (change < 1e-13) break;
    }
    const Dense A = K + Dense((s2 / w.array()).matrix().asDiagonal());
    const Eigen::LLT<Dense> L(A);
    S = K - K * L.solve(K);
    mu = K * L.solve(t);
    double elbo = 0;
    const double elog = digamma(a);  // E[log l] = psi(a) - log b
    for (int i = 0; i < n; ++i) {
        const double el = a / b[i], ell = elog - std::log(b[i]);
        const double e2 = (t[i] - mu[i]) * (t[i] - mu[i]) + S(i, i);
        elbo += 0.5 * ell - 0.5 * std::log(2 * M_PI * s2) - 0.5 * el * e2 / s2;
        // E log Gamma(l; nu/2, nu/2) - E log Gamma(l; a, b)
        elbo += 0.5 * nu * std::log(0.5 * nu) - std::lgamma(0.5 * nu) + (0.5 * nu - 1) * ell -
                0.5 * nu * el;
        elbo -= a * std::log(b[i]) - std::lgamma(a) + (a - 1) * ell - b[i] * el;
    }
    // KL(q(f) || N(0, K)) in forms that hold for a singular K (repeated inputs), with
    // W = diag(w) / sigma^2: tr(K^-1 S) = n - tr(W S), K^-1 mu = (K + W^-1)^-1 t and
    // log|K| - log|S| = log|I + W^1/2 K W^1/2|.
    const Vector W = w / s2, sw = W.cwiseSqrt();
    const Dense B = Dense::Identity(n, n) + sw.asDiagonal() * K * sw.asDiagonal();
    const double logdetB = 2 * Dense(B.llt().matrixL()).diagonal().array().log().sum();
    elbo -= 0.5 * (-W.dot(S.diagonal()) + mu.dot(L.solve(t)) + logdetB);
    return {-elbo, mu, S.diagonal()};
}

using likelihood_fixture::Data;

Data draw(unsigned seed, double noise) { return likelihood_fixture::student_t_data(seed, noise); }

// theta: matern52 (ell, s2), constant, then sigma and nu.
LaplaceResult bound(const Data& d, const std::vector<double>& all,
                    const VariationalOptions& options = {})
{
    ComposedModel model = matern52_plus_constant();
    return student_t_variational(model, all.data(), {find_likelihood(kStudentT), all.data() + 3},
                                 {d.x.data(), d.y.data(), nullptr, std::int64_t(d.x.size())},
                                 options);
}

VariationalOptions tight(bool gradient = false)
{
    VariationalOptions o;
    o.tolerance = 1e-13;
    o.gradient = gradient;
    return o;
}

const std::vector<std::vector<double>> hyperparameters = {
    {1.3, 0.8, 0.4, 0.3, 3.0},   // the data's own noise
    {2.0, 1.5, 0.2, 0.1, 1.5},   // heavier tails and a narrower likelihood
    {0.7, 1.1, 0.3, 0.5, 40.0},  // nearly Gaussian
};

TEST(StudentTVariational, AgreesWithTheDenseBound)
{
    const Data d = draw(5, 0.3);
    for (const std::vector<double>& all : hyperparameters) {
        const LaplaceResult fast = bound(d, all, tight());
        const DenseBound want = dense_bound(d.x, d.y, {all[0], all[1], all[2]}, all[3], all[4]);
        const std::string at = "sigma " + std::to_string(all[3]) + ", nu " + std::to_string(all[4]);
        EXPECT_NEAR(fast.neg_log_evidence, want.neg_elbo, 1e-8) << at;
        for (int k = 0, i = 0; k < int(d.y.size()); ++k) {
            if (std::isnan(d.y[k])) continue;
            EXPECT_NEAR(fast.mean[k], want.mean[i], 1e-8) << at << ", mean at " << k;
            EXPECT_NEAR(fast.variance[k], want.variance[i], 1e-8) << at << ", variance at " << k;
            ++i;
        }
    }
}

TEST(StudentTVariational, GradientMatchesDifferences)
{
    const Data d = draw(9, 0.3);
    for (const std::vector<double>& all : hyperparameters) {
        const LaplaceResult r = bound(d, all, tight(true));
        ASSERT_EQ(r.gradient.size(), all.size());
        for (std::size_t j = 0; j < all.size(); ++j) {
            std::vector<double> up = all, down = all;
            const double h = 1e-5 * all[j];
            up[j] += h;
            down[j] -= h;
            const double want = (bound(d, up, tight()).neg_log_evidence -
                                 bound(d, down, tight()).neg_log_evidence) /
                                (2 * h);
            EXPECT_NEAR(r.gradient[j], want, 1e-6 * (1 + std::abs(want)))
                << "nu " << all[4] << ", entry " << j + 1;
        }
    }
}

// log of the exact evidence and the exact posterior mean on two points, by quadrature over
// f = L z, z on a grid.
struct Exact {
    double log_evidence;
    Vector mean;
};
Exact exact_posterior(const std::vector<double>& x, const std::vector<double>& y,
                      const std::vector<double>& theta, double sigma, double nu)
{
    Dense K(2, 2);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) K(i, j) = kernel(x[i] - x[j], theta);
    const Dense L = K.llt().matrixL();
    const int n = 2001;
    const double lim = 10, h = 2 * lim / (n - 1);
    double sum = 0;
    Vector first = Vector::Zero(2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double z1 = -lim + i * h, z2 = -lim + j * h;
            const double f1 = L(0, 0) * z1, f2 = L(1, 0) * z1 + L(1, 1) * z2;
            const double w =
                std::exp(student_t_log_density(y[0], f1, sigma, nu) +
                         student_t_log_density(y[1], f2, sigma, nu) - 0.5 * (z1 * z1 + z2 * z2));
            sum += w;
            first += w * Vector{{f1, f2}};
        }
    return {std::log(sum * h * h / (2 * M_PI)), first / sum};
}

// A lower bound on the exact evidence, close to it, with the posterior mean near the exact one.
TEST(StudentTVariational, BoundsTheExactEvidenceOnTwoPoints)
{
    struct Case {
        const char* what;
        std::vector<double> y;
        double gap, mean_tolerance;  // the approximation's own error
    };
    // Measured: gaps of 0.16 and 0.20, means off by at most 0.046 and 0.065.
    const std::vector<double> x = {0.0, 0.7}, all = {1.0, 1.0, 0.5, 0.5, 3.0};
    for (const Case& c : std::vector<Case>{{"agreeing", {0.4, 0.9}, 0.2, 0.06},
                                           {"one outlier", {0.4, 6.0}, 0.3, 0.1}}) {
        ComposedModel model = matern52_plus_constant();
        const LaplaceResult q =
            student_t_variational(model, all.data(), {find_likelihood(kStudentT), all.data() + 3},
                                  {x.data(), c.y.data(), nullptr, 2});
        const Exact exact = exact_posterior(x, c.y, {all[0], all[1], all[2]}, all[3], all[4]);
        const double gap = exact.log_evidence + q.neg_log_evidence;
        EXPECT_GT(gap, 0) << c.what;
        EXPECT_LT(gap, c.gap) << c.what;
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(q.mean[k], exact.mean[k], c.mean_tolerance) << c.what << " at " << k;
    }
}

// A smooth signal with light noise and one target 10 off: the Gaussian posterior mean there is
// dragged towards it; the Student-t one stays on the signal, the outlier's site widened.
TEST(StudentTVariational, PosteriorIgnoresAGrossOutlier)
{
    Data d;
    for (int k = 0; k < 60; ++k) {
        d.x.push_back(0.1 * k);
        d.y.push_back(std::sin(d.x.back()) + 0.02 * std::cos(7.0 * k));
    }
    const int outlier = 31;
    d.y[outlier] += 10;
    const std::vector<double> all = {1.5, 1.0, 0.1, 0.05, 4.0};
    const LaplaceResult t = bound(d, all);
    const double truth = std::sin(d.x[outlier]);
    EXPECT_LT(std::abs(t.mean[outlier] - truth), 0.02);
    EXPECT_GT(t.site_variance[outlier], 1e3 * t.site_variance[outlier - 1]);

    // The Gaussian with the t's variance, sigma^2 nu / (nu - 2).
    ComposedModel model = matern52_plus_constant();
    Observations o;
    o.x = d.x.data();
    o.y = d.y.data();
    o.count = 60;
    const std::vector<double> with_noise = {1.5, 1.0, 0.1, 0.05 * 0.05 * 2};
    double mean = 0, variance = 0;
    Predictions out;
    out.x = &d.x[outlier];
    out.count = 1;
    out.mean = &mean;
    out.variance = &variance;
    model_posterior(model, TermOrigins{model.part_count()}, with_noise.data(), o, {}, out);
    EXPECT_GT(mean - truth, 1.0);  // measured: 2.1
}

// Random problems: inputs repeated many times over, Cauchy noise, data scales from 1e-2 to 1e2
// and hyperparameters over decades. Each settles with a finite bound and gradient.
TEST(StudentTVariational, SettlesOnRandomHardProblems)
{
    for (unsigned seed = 0; seed < 300; ++seed) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> u(0, 1);
        std::cauchy_distribution<double> cauchy(0, 1);
        const int n = 20 + int(200 * u(gen));
        Data d;
        for (int k = 0; k < n; ++k)
            d.x.push_back(std::floor(20 * u(gen)) * (u(gen) < 0.5 ? 1 : 0.1));
        std::sort(d.x.begin(), d.x.end());
        const double scale = std::pow(10.0, 4 * u(gen) - 2);
        for (int k = 0; k < n; ++k) d.y.push_back(scale * (std::sin(d.x[k]) + 0.3 * cauchy(gen)));
        const std::vector<double> all = {
            std::pow(10.0, 2 * u(gen) - 1), scale * scale * std::pow(10.0, 2 * u(gen) - 1), 1e-3,
            scale * std::pow(10.0, 2 * u(gen) - 2), std::pow(10.0, 3 * u(gen) - 1)};
        VariationalOptions with_gradient;
        with_gradient.gradient = true;
        LaplaceResult r;
        ASSERT_NO_THROW(r = bound(d, all, with_gradient)) << "seed " << seed;
        EXPECT_TRUE(std::isfinite(r.neg_log_evidence)) << "seed " << seed;
        for (double g : r.gradient) EXPECT_TRUE(std::isfinite(g)) << "seed " << seed;
    }
}

TEST(StudentTVariational, WarmStartSettlesSooner)
{
    const Data d = draw(3, 0.3);
    const std::vector<double> all = {1.3, 0.8, 0.4, 0.3, 3.0}, near = {1.32, 0.8, 0.4, 0.3, 3.0};
    const LaplaceResult cold = bound(d, all, tight());
    VariationalOptions warm = tight();
    warm.start_variance = cold.site_variance.data();
    const LaplaceResult again = bound(d, all, warm), moved = bound(d, near, warm);
    EXPECT_LE(again.iterations, 2);
    EXPECT_NEAR(again.neg_log_evidence, cold.neg_log_evidence, 1e-11);
    EXPECT_LT(moved.iterations, bound(d, near, tight()).iterations);
}

TEST(StudentTVariational, FailuresNameTheirCause)
{
    const Data d = draw(3, 0.3);
    auto message = [&](const std::vector<double>& all, int code, const VariationalOptions& o) {
        try {
            ComposedModel model = matern52_plus_constant();
            student_t_variational(model, all.data(), {find_likelihood(code), all.data() + 3},
                                  {d.x.data(), d.y.data(), nullptr, 40}, o);
        } catch (const ModelError& e) {
            EXPECT_EQ(std::string(e.id()), "likelihood");
            return std::string(e.what());
        }
        return std::string("no error");
    };
    VariationalOptions one;
    one.max_iterations = 1;
    EXPECT_NE(message({1.3, 0.8, 0.4, 0.3, 3.0}, kStudentT, one).find("did not settle in 1"),
              std::string::npos);
    EXPECT_NE(message({1.3, 0.8, 0.4, 0.3, -3.0}, kStudentT, {}).find("nu"), std::string::npos);
    EXPECT_NE(message({1.3, 0.8, 0.4}, kPoisson, {}).find("studentt"), std::string::npos);
}

}  // namespace
}  // namespace markovgp::model
