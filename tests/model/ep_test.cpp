// Expectation propagation for the Student-t: the tilted moments against brute-force
// integration, the linear-time EP against parallel EP on the full covariance from the textbook
// kernel (its evidence from the sites' natural parameters, derived apart from the linear-time
// one's), the likelihood's gradient against central differences, the evidence against the exact
// one on two points beside the variational bound's, and the errors.
#include "model/likelihoods/ep.hpp"
#include "model/likelihoods/variational.hpp"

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

double student_t_log_density(double y, double f, double sigma, double nu)
{
    const double e = (y - f) / sigma;
    return std::lgamma(0.5 * (nu + 1)) - std::lgamma(0.5 * nu) - 0.5 * std::log(nu * M_PI) -
           std::log(sigma) - 0.5 * (nu + 1) * std::log1p(e * e / nu);
}

// The trapezoid rule on a fine uniform grid from the cavity's mean and y out to 14 cavity sd
// beyond them (where both factors fall, so that the rest is below e^-98), spectrally accurate
// for these smooth integrands that decay before the grid's ends; the exponents shifted by their
// largest, so that far outliers do not underflow.
TiltedMoments brute_tilted(double y, double mc, double vc, double sigma, double nu)
{
    const double sd = std::sqrt(vc), h = std::min(sd, sigma) / 40;
    const double lo = std::min(mc, y) - 14 * sd, hi = std::max(mc, y) + 14 * sd;
    const int n = int(std::ceil((hi - lo) / h));
    const auto exponent = [&](int i) {
        const double f = lo + i * h;
        return -0.5 * (f - mc) * (f - mc) / vc + student_t_log_density(y, f, sigma, nu);
    };
    double top = -INFINITY;
    for (int i = 0; i <= n; ++i) top = std::max(top, exponent(i));
    long double z = 0, first = 0, second = 0;
    for (int i = 0; i <= n; ++i) {
        const long double w = std::exp(exponent(i) - top), d = lo + i * h - mc;
        z += w;
        first += w * d;
        second += w * d * d;
    }
    TiltedMoments t;
    t.log_z = std::log(double(z * h)) + top - 0.5 * std::log(2 * M_PI * vc);
    t.mean = mc + double(first / z);
    t.variance = double(second / z - (first / z) * (first / z));
    return t;
}

void expect_brute_force(double y, double mc, double vc, double sigma, double nu,
                        const std::string& what)
{
    const TiltedMoments got = student_t_tilted(y, mc, vc, sigma, nu);
    const TiltedMoments want = brute_tilted(y, mc, vc, sigma, nu);
    EXPECT_NEAR(got.log_z, want.log_z, 1e-10 * (1 + std::abs(want.log_z))) << what;
    EXPECT_NEAR(got.mean, want.mean, 1e-10 * (std::abs(want.mean) + std::sqrt(want.variance)))
        << what;
    EXPECT_NEAR(got.variance, want.variance, 1e-10 * want.variance) << what;
    // The normaliser's derivatives in sigma and nu, the cavity held.
    const double hs = 1e-5 * sigma, hn = 1e-5 * nu;
    const double ds = (student_t_tilted(y, mc, vc, sigma + hs, nu).log_z -
                       student_t_tilted(y, mc, vc, sigma - hs, nu).log_z) /
                      (2 * hs);
    const double dn = (student_t_tilted(y, mc, vc, sigma, nu + hn).log_z -
                       student_t_tilted(y, mc, vc, sigma, nu - hn).log_z) /
                      (2 * hn);
    EXPECT_NEAR(got.d_sigma, ds, 1e-7 * (1 + std::abs(ds))) << what;
    EXPECT_NEAR(got.d_nu, dn, 1e-7 * (1 + std::abs(dn))) << what;
}

TEST(StudentTEp, TiltedMomentsMatchBruteForceIntegration)
{
    struct Case {
        const char* what;
        double y, mc, vc, sigma, nu;
    };
    for (const Case& c : std::vector<Case>{
             {"ordinary", 0.3, 0.1, 0.5, 0.4, 3},
             {"outlier far out of a narrow cavity", 8.0, 0.2, 0.04, 0.3, 3},
             {"cavity much wider than the likelihood", 1.0, -2.0, 25, 0.1, 4},
             {"Cauchy", -1.0, 0.5, 1.0, 0.5, 1},
             {"nearly Gaussian", 0.7, 0.0, 2.0, 1.0, 60},
         }) {
        expect_brute_force(c.y, c.mc, c.vc, c.sigma, c.nu, c.what);
    }
}

// The fixed rules where the t is smooth beside the cavity and the panels where it is sharp meet
// where the branch points y +- i sqrt(nu) sigma come within a few cavity sd of the real line (b
// of them, in sd): b swept across every rule's edge, at tails from Cauchy-like to nearly
// Gaussian, y at the cavity's mean, where the t pulls hardest (sqrt(nu) sigma off) and beyond,
// and about the farthest the t can draw the tilted mass (the cavity's variance times the t's
// largest score), where a t of many degrees of freedom, sharp beside the cavity, leaves it far
// from both the cavity's mean and y. Finer steps of b where the rules of many points take over
// from the panels, whose edges lie within a few per cent of one another (a nu above the rules'
// table has only the panels, whose sigma difference quotients there drown in rounding below
// b of 1).
TEST(StudentTEp, TiltedMomentsAcrossTheRulesEdges)
{
    const double mc = 0.4, vc = 0.09, sd = 0.3;
    for (const double nu : {0.05, 0.7, 4.0, 13.0, 150.0, 1000.0, 5000.0})
        for (double b = nu > 1000 ? 1.5 : 0.5; b < 2500; b *= b < 5 ? 1.13 : 1.45) {
            const double sigma = b * sd / std::sqrt(nu), root_a = b * sd;
            const double reach = 0.5 * vc * (nu + 1) / root_a;
            for (const double y : {mc, mc - root_a, mc + 3 * root_a, mc + 2 * sd, mc + reach,
                                   mc - 0.5 * reach, mc + reach + 5 * sd, mc - 300 * sd})
                expect_brute_force(y, mc, vc, sigma, nu,
                                   "nu " + std::to_string(nu) + ", b " + std::to_string(b) +
                                       ", y " + std::to_string(y));
        }
}

using likelihood_fixture::Data;

Data draw(unsigned seed, double noise) { return likelihood_fixture::student_t_data(seed, noise); }

EpOptions tight(bool gradient = false)
{
    EpOptions o;
    o.tolerance = 1e-13;
    o.gradient = gradient;
    return o;
}

// all: matern52 (ell, s2), constant, then sigma and nu.
EpResult ep(const Data& d, const std::vector<double>& all, const EpOptions& options = tight())
{
    ComposedModel model = matern52_plus_constant();
    return student_t_ep(model, all.data(), {find_likelihood(kStudentT), all.data() + 3},
                        {d.x.data(), d.y.data(), nullptr, std::int64_t(d.x.size())}, options);
}

// EP on the model of `description`; all: its hyperparameters, then sigma and nu.
EpResult ep(const std::vector<double>& description, const Data& d, const std::vector<double>& all,
            const EpOptions& options = tight())
{
    ComposedModel model(parse_description(description.data(), std::int64_t(description.size())));
    return student_t_ep(model, all.data(),
                        {find_likelihood(kStudentT), all.data() + model.param_count()},
                        {d.x.data(), d.y.data(), nullptr, std::int64_t(d.x.size())}, options);
}

using KernelFormula = double (*)(double r, const std::vector<double>& theta);

struct DenseEp {
    double log_evidence;
    Vector mean, variance, tau;
};

// Parallel EP on the observed points' covariance, damped alike: Sigma = (K^-1 + diag(tau))^-1
// = (I + K diag(tau))^-1 K (K is singular at the repeated input), mu = Sigma s. The evidence
// integrates the prior against the sites in their natural form exp(s_k f - tau_k f^2 / 2), each
// scaled so that its tilted integral is exact:
//   log Z_EP = s' Sigma s / 2 - log|I + K diag(tau)| / 2
//              + sum_k [ log Z_k - log \int N(f; m_k, v_k) exp(s_k f - tau_k f^2 / 2) df ].
// covariance: the kernel's textbook formula, of the first `param_count` entries of all.
DenseEp dense_ep(const Data& d, const std::vector<double>& all, KernelFormula covariance = kernel,
                 int param_count = 3)
{
    std::vector<double> x, y;
    for (std::size_t k = 0; k < d.y.size(); ++k)
        if (!std::isnan(d.y[k])) x.push_back(d.x[k]), y.push_back(d.y[k]);
    const int n = int(x.size());
    const std::vector<double> theta(all.begin(), all.begin() + param_count);
    const double sigma = all[param_count], nu = all[param_count + 1];
    Dense K(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) K(i, j) = covariance(x[i] - x[j], theta);
    const Dense I = Dense::Identity(n, n);
    Vector tau = Vector::Zero(n), s = Vector::Zero(n), mu, var;
    Dense Sigma;
    const auto posterior = [&] {
        Sigma = (I + K * tau.asDiagonal()).partialPivLu().solve(K);
        mu = Sigma * s;
        var = Sigma.diagonal();
    };
    posterior();
    for (int sweep = 0; sweep < 2000; ++sweep) {
        double change = 0;
        for (int k = 0; k < n; ++k) {
            const double tc = 1 / var[k] - tau[k], sc = mu[k] / var[k] - s[k];
            if (!(tc > 0)) continue;
            const TiltedMoments t = student_t_tilted(y[k], sc / tc, 1 / tc, sigma, nu);
            const double dt = 0.5 * (1 / t.variance - tc - tau[k]);
            const double ds = 0.5 * (t.mean / t.variance - sc - s[k]);
            tau[k] += dt;
            s[k] += ds;
            change = std::max({change, std::abs(dt) * var[k], std::abs(ds) * std::sqrt(var[k])});
        }
        posterior();
        if (change < 1e-13) break;
    }
    double log_z = 0.5 * s.dot(Sigma * s) -
                   0.5 * std::log((I + K * tau.asDiagonal()).partialPivLu().determinant());
    for (int k = 0; k < n; ++k) {
        const double tc = 1 / var[k] - tau[k], sc = mu[k] / var[k] - s[k];
        const TiltedMoments t = student_t_tilted(y[k], sc / tc, 1 / tc, sigma, nu);
        const double site_integral = 0.5 * std::log(tc / (tc + tau[k])) +
                                     0.5 * (sc + s[k]) * (sc + s[k]) / (tc + tau[k]) -
                                     0.5 * sc * sc / tc;
        log_z += t.log_z - site_integral;
    }
    return {log_z, mu, var, tau};
}

const std::vector<std::vector<double>> hyperparameters = {
    {1.3, 0.8, 0.4, 0.3, 3.0},   // the data's own noise
    {2.0, 1.5, 0.2, 0.2, 1.5},   // heavier tails and a narrower likelihood
    {0.7, 1.1, 0.3, 0.5, 40.0},  // nearly Gaussian
};

TEST(StudentTEp, AgreesWithDenseEpThroughNegativeSites)
{
    const Data d = draw(5, 0.3);
    for (const std::vector<double>& all : hyperparameters) {
        const EpResult fast = ep(d, all);
        const DenseEp want = dense_ep(d, all);
        const std::string at = "sigma " + std::to_string(all[3]) + ", nu " + std::to_string(all[4]);
        EXPECT_NEAR(fast.log_evidence, want.log_evidence, 1e-8) << at;
        int negative = 0;
        for (int k = 0, i = 0; k < int(d.y.size()); ++k) {
            if (std::isnan(d.y[k])) continue;
            EXPECT_NEAR(fast.mean[k], want.mean[i], 1e-8) << at << ", mean at " << k;
            EXPECT_NEAR(fast.variance[k], want.variance[i], 1e-8) << at << ", variance at " << k;
            negative += fast.site_precision[k] < 0;
            ++i;
        }
        if (all[4] < 10) {
            EXPECT_GE(negative, 3) << at << ": the outliers' sites";
        }
    }
}

TEST(StudentTEp, GradientMatchesDifferences)
{
    const Data d = draw(9, 0.3);
    for (const std::vector<double>& all : hyperparameters) {
        const EpResult r = ep(d, all, tight(true));
        ASSERT_EQ(r.gradient.size(), all.size());
        for (std::size_t j = 0; j < all.size(); ++j) {
            std::vector<double> up = all, down = all;
            const double h = 1e-5 * all[j];
            up[j] += h;
            down[j] -= h;
            const double want = (ep(d, up).log_evidence - ep(d, down).log_evidence) / (2 * h);
            EXPECT_NEAR(r.gradient[j], want, 1e-6 * (1 + std::abs(want)))
                << "nu " << all[4] << ", entry " << j + 1;
        }
    }
}

// matern72 (ell, s2) times matern32 (ell, s2): 8 states, and exact.
double matern72_times_matern32(double r, const std::vector<double>& theta)
{
    const double a = std::sqrt(7.0) * std::abs(r) / theta[0],
                 b = std::sqrt(3.0) * std::abs(r) / theta[2];
    return theta[1] * (1 + a + 2 * a * a / 5 + a * a * a / 15) * std::exp(-a) * theta[3] * (1 + b) *
           std::exp(-b);
}

struct LargeModel {
    const char* what;
    std::vector<double> description;
    std::vector<double> all;  // the kernel's hyperparameters, sigma, nu
};

const std::vector<LargeModel>& large_models()
{
    static const std::vector<LargeModel> models = {
        {"matern72 * matern32 (8 states)", {101, 2, 4, 0, 2, 0}, {1.6, 1.2, 2.5, 0.9, 0.3, 3.0}},
        {"matern52 + periodic of 4 harmonics + constant (13 states)",
         {100, 3, 3, 0, 7, 4, 10, 0},
         {2.0, 0.8, 3.0, 1.1, 0.6, 0.3, 0.3, 2.5}},
        {"matern32 * periodic of 8 harmonics (34 states)",
         {101, 2, 2, 0, 7, 8},
         {5.0, 1.2, 2.8, 0.9, 1.1, 0.3, 4.0}},
    };
    return models;
}

// Past the forward sensitivities' sizes the kernel's gradient comes from the reverse pass over
// the signed sites.
TEST(StudentTEp, LargerModelsGradientMatchesDifferences)
{
    const Data d = draw(9, 0.3);
    for (const LargeModel& m : large_models()) {
        const EpResult r = ep(m.description, d, m.all, tight(true));
        ASSERT_EQ(r.gradient.size(), m.all.size()) << m.what;
        EXPECT_GE(std::count_if(r.site_precision.begin(), r.site_precision.end(),
                                [](double tau) { return tau < 0; }),
                  2)
            << m.what << ": the outliers' sites";
        for (std::size_t j = 0; j < m.all.size(); ++j) {
            std::vector<double> up = m.all, down = m.all;
            const double h = 1e-5 * m.all[j];
            up[j] += h;
            down[j] -= h;
            const double want =
                (ep(m.description, d, up).log_evidence - ep(m.description, d, down).log_evidence) /
                (2 * h);
            EXPECT_NEAR(r.gradient[j], want, 1e-6 * (1 + std::abs(want)))
                << m.what << ", entry " << j + 1;
        }
    }
}

TEST(StudentTEp, ProductOfEightStatesAgreesWithDenseEp)
{
    const Data d = draw(5, 0.3);
    const LargeModel& m = large_models()[0];
    const EpResult fast = ep(m.description, d, m.all);
    const DenseEp want = dense_ep(d, m.all, matern72_times_matern32, 4);
    EXPECT_NEAR(fast.log_evidence, want.log_evidence, 1e-8);
    for (int k = 0, i = 0; k < int(d.y.size()); ++k) {
        if (std::isnan(d.y[k])) continue;
        EXPECT_NEAR(fast.mean[k], want.mean[i], 1e-8) << "mean at " << k;
        EXPECT_NEAR(fast.variance[k], want.variance[i], 1e-8) << "variance at " << k;
        ++i;
    }
}

// An optimiser's next step starts from the last one's sites: the same fixed point, sooner.
TEST(StudentTEp, StartsFromGivenSites)
{
    const Data d = draw(5, 0.3);
    const std::vector<double> first = hyperparameters[0];
    std::vector<double> next = first;
    for (double& v : next) v *= 1.02;
    const EpResult last = ep(d, first);
    EpOptions warm = tight();
    warm.start_precision = last.site_precision;
    warm.start_shift = last.site_shift;
    warm.damping = 1;
    const EpResult cold = ep(d, next), started = ep(d, next, warm);
    EXPECT_NEAR(started.log_evidence, cold.log_evidence, 1e-10);
    for (std::size_t k = 0; k < d.y.size(); ++k) {
        EXPECT_NEAR(started.site_precision[k], cold.site_precision[k],
                    1e-8 * (1 + std::abs(cold.site_precision[k])))
            << k;
    }
    EXPECT_LT(started.sweeps, cold.sweeps);
}

// log of the exact evidence on two points, by quadrature over f = L z, z on a grid.
double exact_log_evidence(const std::vector<double>& x, const std::vector<double>& y,
                          const std::vector<double>& theta, double sigma, double nu)
{
    Dense K(2, 2);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) K(i, j) = kernel(x[i] - x[j], theta);
    const Dense L = K.llt().matrixL();
    const int n = 2001;
    const double lim = 10, h = 2 * lim / (n - 1);
    double sum = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double z1 = -lim + i * h, z2 = -lim + j * h;
            const double f1 = L(0, 0) * z1, f2 = L(1, 0) * z1 + L(1, 1) * z2;
            sum += std::exp(student_t_log_density(y[0], f1, sigma, nu) +
                            student_t_log_density(y[1], f2, sigma, nu) - 0.5 * (z1 * z1 + z2 * z2));
        }
    return std::log(sum * h * h / (2 * M_PI));
}

// EP comes much closer to the exact evidence than the variational bound.
TEST(StudentTEp, NearTheExactEvidenceOnTwoPoints)
{
    const std::vector<double> x = {0.0, 0.7}, all = {1.0, 1.0, 0.5, 0.5, 3.0};
    for (const std::vector<double>& y : {std::vector<double>{0.4, 0.9}, {0.4, 6.0}}) {
        const Data d{x, y};
        const double exact = exact_log_evidence(x, y, {all[0], all[1], all[2]}, all[3], all[4]);
        const double ep_error = std::abs(ep(d, all).log_evidence - exact);
        ComposedModel model = matern52_plus_constant();
        const double bound_error =
            exact + student_t_variational(model, all.data(),
                                          {find_likelihood(kStudentT), all.data() + 3},
                                          {x.data(), y.data(), nullptr, 2})
                        .neg_log_evidence;
        std::printf("y2 = %g: |log Z_EP - log Z| = %.2e, log Z - bound = %.2e\n", y[1], ep_error,
                    bound_error);
        EXPECT_LT(ep_error, 0.1 * bound_error) << "y2 = " << y[1];
    }
}

TEST(StudentTEp, ErrorsNameTheirCause)
{
    const Data d = draw(5, 0.3);
    EpOptions few = tight();
    few.max_sweeps = 2;
    try {
        ep(d, hyperparameters[0], few);
        ADD_FAILURE() << "two sweeps converged";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("did not settle in 2 sweeps"), std::string::npos)
            << e.what();
    }
    EpOptions short_start = tight();
    short_start.start_precision.assign(d.y.size() - 1, 1.0);
    short_start.start_shift.assign(d.y.size(), 0.0);
    try {
        ep(d, hyperparameters[0], short_start);
        ADD_FAILURE() << "a start of the wrong length";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("starting site precisions must have one value per "
                                             "point (40), not 39"),
                  std::string::npos)
            << e.what();
    }
    ComposedModel model = matern52_plus_constant();
    const std::vector<double> all = {1.3, 0.8, 0.4};
    const double dispersion = 2;
    EXPECT_THROW(student_t_ep(model, all.data(), {find_likelihood(kPoisson), &dispersion},
                              {d.x.data(), d.y.data(), nullptr, std::int64_t(d.x.size())}),
                 ModelError);
}

}  // namespace
}  // namespace markovgp::model
