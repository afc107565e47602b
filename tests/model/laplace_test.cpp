// The linear-time Laplace approximation against the same approximation done densely here
// (Newton on the full covariance of the textbook kernels), against numerical integration of
// the exact evidence on two points, and the Gaussian likelihood against the model's evidence.
#include "model/likelihoods/laplace.hpp"
#include "model/model_evidence.hpp"

#include "tests/model/likelihood_fixture.hpp"

#include <gtest/gtest.h>
#include <Eigen/Dense>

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

// Holds one entry per observed point, so mean and variance are shorter than the input when targets
// are missing; a caller has to map positions back itself.
struct DenseLaplace {
    double neg_log_evidence;
    Vector mean, variance;
};

// Laplace by damped Newton on the observed points' covariance K (Rasmussen & Williams, alg. 3.1,
// with step halving on the objective).
DenseLaplace dense_laplace(const std::vector<double>& x, const std::vector<double>& y,
                           const std::vector<double>& extra, const std::vector<double>& theta,
                           const Likelihood& lik)
{
    // obs maps a compact index to the position in x, y and extra. Points with a NaN target get no
    // row, so for 50 points with two missing K is 48 by 48.
    std::vector<int> obs;
    for (std::size_t k = 0; k < y.size(); ++k)
        if (!std::isnan(y[k])) obs.push_back(int(k));
    const int n = int(obs.size());
    Dense K(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) K(i, j) = kernel(x[obs[i]] - x[obs[j]], theta);
    // Log density of the i-th observed target at latent value f, with its derivatives; an empty
    // extra means a factor of 1.
    auto at = [&](int i, double f) {
        return lik.row->density(y[obs[i]], extra.empty() ? 1.0 : extra[obs[i]], f, lik.params);
    };
    // The Newton objective: log likelihood minus f'K^-1 f / 2. Passing a with f = K a turns the
    // quadratic form into a.f, so K is not inverted; a repeated input makes two rows of K equal
    // and K singular.
    auto psi = [&](const Vector& a, const Vector& f) {
        double s = -0.5 * a.dot(f);
        for (int i = 0; i < n; ++i) s += at(i, f[i]).log_p;
        return s;
    };
    // Zero for both keeps f = K a from the start. The updates below move a and f by the same
    // fraction s, and the relation is linear, so it holds after each step; psi relies on it.
    Vector f = Vector::Zero(n), a = Vector::Zero(n), W(n), g(n);
    for (int it = 0; it < 200; ++it) {
        for (int i = 0; i < n; ++i) {
            const PointDensity p = at(i, f[i]);
            W[i] = -p.d2;
            g[i] = p.d1;
        }
        // The square root needs W >= 0, that is a log density concave in f; a negative entry would
        // turn into NaN.
        const Vector sw = W.cwiseSqrt();
        // B is the identity plus a positive semidefinite matrix, so its eigenvalues are at least 1
        // and the Cholesky factorization works even where K is singular.
        const Dense B = Dense::Identity(n, n) + sw.asDiagonal() * K * sw.asDiagonal();
        const Eigen::LLT<Dense> L(B);
        // The full Newton target is f_new = (K^-1 + W)^-1 b. It is reached through a_new = (I + W
        // K)^-1 b, written with B so that the solve stays symmetric, and then f_new = K a_new.
        const Vector b = W.cwiseProduct(f) + g;
        const Vector a_new = b - sw.cwiseProduct(L.solve(sw.cwiseProduct(K * b)));
        const Vector f_new = K * a_new;
        double s = 1;
        const double old = psi(a, f);
        // Written as a negated >= so that a NaN objective, as from an overflowing exp(f), also
        // halves the step. The slack of 1e-12 lets a step at the mode pass when rounding makes the
        // objective a hair smaller; without it the loop would go on halving there.
        while (!(psi(a + s * (a_new - a), f + s * (f_new - f)) >= old - 1e-12 * std::abs(old)))
            s /= 2;
        // Has to be taken before f is updated, since it measures the step from the old f.
        const double moved = s * (f_new - f).cwiseAbs().maxCoeff();
        a += s * (a_new - a);
        f += s * (f_new - f);
        if (moved < 1e-13 * (1 + f.cwiseAbs().maxCoeff())) break;
    }
    // W in the loop belongs to the point before the last step, so the curvature and the factor of
    // B are formed again at the final f, which the determinant and the variances need.
    for (int i = 0; i < n; ++i) W[i] = -at(i, f[i]).d2;
    const Vector sw = W.cwiseSqrt();
    const Dense B = Dense::Identity(n, n) + sw.asDiagonal() * K * sw.asDiagonal();
    const Eigen::LLT<Dense> L(B);
    // With V = L^-1 W^1/2 K the posterior covariance is K - V'V. Its diagonal needs just the
    // squared column norms of V, which r.variance subtracts from K's diagonal.
    const Dense V = L.matrixL().solve(sw.asDiagonal() * K);
    DenseLaplace r;
    // The sum of the logs of L's diagonal is half of log det B, the volume term of the Laplace
    // evidence; no factor 1/2 is missing.
    r.neg_log_evidence = -psi(a, f) + Dense(L.matrixL()).diagonal().array().log().sum();
    r.mean = f;
    r.variance = K.diagonal() - V.cwiseAbs2().colwise().sum().transpose();
    return r;
}

// One likelihood with its hyperparameters, kept apart from the kernel's; params is empty where the
// likelihood has none.
struct Problem {
    const char* name;
    int code;
    std::vector<double> params;
    std::vector<double> theta;  // matern52 (ell, s2) + constant c
};

// For the two count likelihoods extra multiplies the rate exp(f), for the binomial it is the
// number of trials; for the others it stays empty, which view() turns into a null pointer.
struct Data {
    std::vector<double> x, y, extra;
};

// 50 irregular sorted inputs with a repeated one and two missing targets, data drawn from the
// likelihood around a smooth latent function.
Data draw(int code, unsigned seed)
{
    // The generator's sequence is fixed by the standard but the distributions' algorithms are not,
    // so the data may differ between standard libraries. The tests compare against values
    // recomputed from the same data, not stored numbers.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Data d;
    for (int k = 0; k < 50; ++k) d.x.push_back(10 * u(gen));
    std::sort(d.x.begin(), d.x.end());
    // Done after sorting: copying the left neighbour's value keeps the inputs in order and makes a
    // gap of exactly zero.
    d.x[21] = d.x[20];
    for (int k = 0; k < 50; ++k) {
        // f stays within -1 and 2, so p lies between about 0.27 and 0.88 and both outcomes turn
        // up.
        const double f = 1.5 * std::sin(d.x[k]) + 0.5;
        const double p = 1 / (1 + std::exp(-f));
        switch (code) {
            case kPoisson:
            case kNegativeBinomial:
                // The factor lies in 0.5 to 1.5, so the Poisson mean is at most about 1.5 * exp(2)
                // = 11. The negative binomial shares these counts: the tests need valid targets,
                // not ones drawn from its own distribution.
                d.extra.push_back(0.5 + u(gen));
                d.y.push_back(std::poisson_distribution<int>(d.extra.back() * std::exp(f))(gen));
                break;
            case kBinomial:
                // Between 1 and 20 trials, whole numbers stored as doubles; the target is then at
                // most this number.
                d.extra.push_back(1 + int(20 * u(gen)));
                d.y.push_back(std::binomial_distribution<int>(int(d.extra.back()), p)(gen));
                break;
            default:
                // Both Bernoulli likelihoods take these 0/1 targets, the probit one too although p
                // is logistic.
                d.y.push_back(u(gen) < p ? 1 : 0);
        }
    }
    // Only the targets go missing; the inputs and extra keep their entries, so indices still line
    // up.
    d.y[3] = d.y[40] = NAN;
    return d;
}

// Passes raw pointers into d without copying here, so d must outlive the result and its vectors
// must not be resized meanwhile.
LikelihoodData view(const Data& d)
{
    return {d.x.data(), d.y.data(), d.extra.empty() ? nullptr : d.extra.data(),
            static_cast<std::int64_t>(d.x.size())};
}

TEST(Laplace, AgreesWithTheDenseApproximation)
{
    const std::vector<Problem> problems = {
        {"poisson", kPoisson, {}, {1.3, 0.8, 0.4}},
        {"negbin", kNegativeBinomial, {3.5}, {2.0, 1.1, 0.2}},
        {"logit", kBernoulliLogit, {}, {1.0, 2.5, 0.3}},
        {"probit", kBernoulliProbit, {}, {1.7, 1.2, 0.1}},
        {"binomial", kBinomial, {}, {0.9, 1.5, 0.6}},
    };
    for (const Problem& p : problems) {
        // The code shifts the seed, so each likelihood gets its own inputs as well as its own
        // targets.
        const Data d = draw(p.code, 7 + p.code);
        const Likelihood lik{find_likelihood(p.code), p.params.data()};
        ComposedModel model = matern52_plus_constant();
        const LaplaceResult fast = laplace(model, p.theta.data(), lik, view(d));
        const DenseLaplace want = dense_laplace(d.x, d.y, d.extra, p.theta, lik);
        EXPECT_NEAR(fast.neg_log_evidence, want.neg_log_evidence, 1e-8) << p.name;
        // k runs over all points and i over the observed ones. Point 3 is missing, so k = 4 pairs
        // with i = 3, and after the second gap k = 41 pairs with i = 39.
        for (int k = 0, i = 0; k < int(d.y.size()); ++k) {
            if (std::isnan(d.y[k])) continue;
            EXPECT_NEAR(fast.mean[k], want.mean[i], 1e-8) << p.name << " mean at " << k;
            EXPECT_NEAR(fast.variance[k], want.variance[i], 1e-8) << p.name << " variance at " << k;
            ++i;
        }
    }
}

// The gradient in every kernel and likelihood hyperparameter against central differences of
// the approximate evidence, which move the mode too.
TEST(Laplace, GradientMatchesDifferences)
{
    const std::vector<Problem> problems = {
        {"poisson", kPoisson, {}, {1.3, 0.8, 0.4}},
        {"negbin", kNegativeBinomial, {3.5}, {2.0, 1.1, 0.2}},
        {"logit", kBernoulliLogit, {}, {1.0, 2.5, 0.3}},
        {"probit", kBernoulliProbit, {}, {1.7, 1.2, 0.1}},
        {"binomial", kBinomial, {}, {0.9, 1.5, 0.6}},
        {"gaussian", kGaussian, {0.3}, {1.2, 0.9, 0.5}},
    };
    for (const Problem& p : problems) {
        // The Gaussian case borrows the Poisson counts as real-valued targets and drops their
        // factors.
        Data d = draw(p.code == kGaussian ? kPoisson : p.code, 11 + p.code);
        if (p.code == kGaussian) d.extra.clear();
        ComposedModel model = matern52_plus_constant();
        // theta then the likelihood's hyperparameters, as one vector.
        std::vector<double> all = p.theta;
        // The likelihood's entries follow the P = 3 kernel entries, so v.data() + P finds them and
        // one index j covers both kinds in the gradient.
        all.insert(all.end(), p.params.begin(), p.params.end());
        const std::size_t P = p.theta.size();
        auto nle = [&](const std::vector<double>& v, bool gradient) {
            LaplaceOptions options;
            options.gradient = gradient;
            // Differencing magnifies errors in the evidence: at a hyperparameter of 1 the divisor
            // is 2e-5, so an error of 1e-12 becomes 5e-8. The mode is therefore converged tightly.
            options.step_tolerance = 1e-14;
            return laplace(model, v.data(), {find_likelihood(p.code), v.data() + P}, view(d),
                           options);
        };
        const LaplaceResult r = nle(all, true);
        // An assertion rather than an expectation, because the loop below indexes the gradient by
        // all.size().
        ASSERT_EQ(r.gradient.size(), all.size()) << p.name;
        for (std::size_t j = 0; j < all.size(); ++j) {
            std::vector<double> up = all, down = all;
            // A step relative to the entry keeps it positive on both sides; a hyperparameter of 0
            // would give h = 0 and a division by zero.
            const double h = 1e-5 * all[j];
            up[j] += h;
            down[j] -= h;
            const double want =
                (nle(up, false).neg_log_evidence - nle(down, false).neg_log_evidence) / (2 * h);
            // Relative for large derivatives and absolute near zero: a derivative of 1000 may be
            // off by about 1e-3, a vanishing one by 1e-6.
            EXPECT_NEAR(r.gradient[j], want, 1e-6 * (1 + std::abs(want)))
                << p.name << " entry " << j + 1;
        }
    }
}

// A kernel of one block takes the gradient's bilinear pass of the forward sensitivities, where
// the sum above takes two evidence passes: the same differences hold.
TEST(Laplace, GradientOfASingleBlockMatchesDifferences)
{
    const std::vector<double> description = {2, 0};  // matern32 (ell, s2)
    for (const int code : {int(kPoisson), int(kNegativeBinomial), int(kBernoulliLogit)}) {
        const Data d = draw(code, 21 + code);
        // Two kernel entries, then the dispersion for the negative binomial alone; this is why the
        // likelihood's parameters start at v.data() + 2.
        std::vector<double> all = {1.1, 1.6};
        if (code == kNegativeBinomial) all.push_back(2.5);
        ComposedModel model(parse_description(description.data(), 2));
        auto run = [&](const std::vector<double>& v, bool gradient) {
            LaplaceOptions options;
            options.gradient = gradient;
            options.step_tolerance = 1e-14;
            return laplace(model, v.data(), {find_likelihood(code), v.data() + 2}, view(d),
                           options);
        };
        const LaplaceResult r = run(all, true);
        ASSERT_EQ(r.gradient.size(), all.size());
        for (std::size_t j = 0; j < all.size(); ++j) {
            std::vector<double> up = all, down = all;
            const double h = 1e-5 * all[j];
            up[j] += h;
            down[j] -= h;
            const double want =
                (run(up, false).neg_log_evidence - run(down, false).neg_log_evidence) / (2 * h);
            EXPECT_NEAR(r.gradient[j], want, 1e-6 * (1 + std::abs(want)))
                << find_likelihood(code)->name << " entry " << j + 1;
        }
    }
}

// Whatever the start (0, each point's own mode, the mode at other hyperparameters, the mode
// itself, values far off on either side), the iteration reaches the same mode, evidence and
// gradient; from the mode at nearby hyperparameters in fewer passes than from 0.
TEST(Laplace, EveryStartReachesTheSameMode)
{
    const Data d = draw(kNegativeBinomial, 31);
    // The first three entries belong to the kernel and the fourth to the likelihood, so nearby
    // differs from theta in both.
    const std::vector<double> theta = {2.0, 1.1, 0.2, 3.5}, nearby = {2.3, 1.0, 0.25, 3.0};
    const Likelihood lik{find_likelihood(kNegativeBinomial), theta.data() + 3};
    ComposedModel model = matern52_plus_constant();
    auto run = [&](const double* start, bool pointwise) {
        LaplaceOptions options;
        options.gradient = true;
        options.start = start;
        options.pointwise_start = pointwise;
        return laplace(model, theta.data(), lik, view(d), options);
    };
    // The reference run from 0; the other starts are compared with it, including its count of
    // iterations.
    const LaplaceResult cold = run(nullptr, false);
    // Just the mode is used from this run, as a start for the others; near and cold must stay
    // alive while the loop holds pointers to their means.
    const LaplaceResult near = laplace(
        model, nearby.data(), {find_likelihood(kNegativeBinomial), nearby.data() + 3}, view(d));
    // exp(40) is about 2e17, while exp(-800) underflows to 0, so the two starts put the rate at
    // opposite extremes. A start has an entry for every input, missing targets included.
    const std::vector<double> high(d.x.size(), 40.0), low(d.x.size(), -800.0);
    struct Start {
        const char* name;
        const double* values;
        bool pointwise;
    };
    for (const Start& s : std::vector<Start>{{"pointwise", nullptr, true},
                                             {"nearby mode", near.mean.data(), false},
                                             {"the mode", cold.mean.data(), false},
                                             {"40", high.data(), false},
                                             {"-800", low.data(), false}}) {
        const LaplaceResult r = run(s.values, s.pointwise);
        EXPECT_NEAR(r.neg_log_evidence, cold.neg_log_evidence,
                    1e-12 * std::abs(cold.neg_log_evidence))
            << s.name;
        for (std::size_t j = 0; j < r.gradient.size(); ++j)
            EXPECT_NEAR(r.gradient[j], cold.gradient[j], 1e-9 * (1 + std::abs(cold.gradient[j])))
                << s.name << " entry " << j + 1;
        for (std::size_t k = 0; k < d.x.size(); ++k) {
            EXPECT_NEAR(r.mean[k], cold.mean[k], 1e-10) << s.name << " at " << k;
            EXPECT_NEAR(r.variance[k], cold.variance[k], 1e-10) << s.name << " at " << k;
        }
        // Comparing the pointer picks out the row by the array it starts from, so renaming a case
        // does not disable the check.
        if (s.values == near.mean.data()) {
            EXPECT_LT(r.iterations, cold.iterations) << s.name;
        }
        if (s.values == cold.mean.data()) {
            EXPECT_EQ(r.iterations, 1) << s.name;
        }
    }
}

// Undamped Newton from f = 0 overshoots counts of thousands by orders of magnitude (exp(f)
// overflows); the line search brings it to the mode all the same.
TEST(Laplace, ConvergesFromFarForLargeCounts)
{
    Data d;
    for (int k = 0; k < 30; ++k) {
        d.x.push_back(0.3 * k);
        // Counts lie between 5000 and 15000, so the mode is near log y, about 8.5 to 9.6. At f = 0
        // the Poisson curvature is 1 and the slope y - 1, which sends a full step into the
        // thousands.
        d.y.push_back(std::round(5000 * (2 + std::sin(0.3 * k))));
    }
    const std::vector<double> theta = {1.0, 4.0, 1.0};
    const Likelihood lik{find_likelihood(kPoisson), nullptr};
    ComposedModel model = matern52_plus_constant();
    LaplaceOptions from_zero;
    // Switched off because each point's own mode, near log y, would already be close to the answer
    // and leave the line search little to do.
    from_zero.pointwise_start = false;
    const LaplaceResult fast = laplace(model, theta.data(), lik, view(d), from_zero);
    const DenseLaplace want = dense_laplace(d.x, d.y, d.extra, theta, lik);
    EXPECT_NEAR(fast.neg_log_evidence, want.neg_log_evidence,
                1e-8 * std::abs(want.neg_log_evidence));
    // No target is missing here, so the same index serves both results.
    for (int k = 0; k < 30; ++k) EXPECT_NEAR(fast.mean[k], want.mean[k], 1e-8);
    // Guards the test itself: a run that ended within three passes would not have come from far
    // away.
    EXPECT_GT(fast.iterations, 3);
}

// log of the exact evidence on two points by quadrature over f = L z, z on a grid.
double exact_log_evidence(const std::vector<double>& x, const std::vector<double>& y,
                          const std::vector<double>& theta, const Likelihood& lik)
{
    Dense K(2, 2);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) K(i, j) = kernel(x[i] - x[j], theta);
    // With f = L z and z standard normal, f has covariance K, so the integral over z needs neither
    // K's inverse nor its determinant.
    const Dense L = K.llt().matrixL();
    const int n = 1201;
    // The grid spacing is 18 / 1200 = 0.015. At the edge the normal weight is exp(-40.5), about
    // 3e-18, so cutting there and giving the end points full weight costs nothing visible.
    const double lim = 9, h = 2 * lim / (n - 1);
    double sum = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double z1 = -lim + i * h, z2 = -lim + j * h;
            const double f1 = L(0, 0) * z1, f2 = L(1, 0) * z1 + L(1, 1) * z2;
            const double lp = lik.row->density(y[0], 1, f1, lik.params).log_p +
                              lik.row->density(y[1], 1, f2, lik.params).log_p;
            sum += std::exp(lp - 0.5 * (z1 * z1 + z2 * z2));
        }
    // h * h is the cell's area and 2 pi the normalizing constant of a two-dimensional standard
    // normal.
    return std::log(sum * h * h / (2 * M_PI));
}

TEST(Laplace, IsCloseToTheExactEvidenceOnTwoPoints)
{
    struct Case {
        int code;
        std::vector<double> y;
        double tolerance;  // on log q - log p(y): the approximation's own error
    };
    const std::vector<double> x = {0.0, 0.7}, theta = {1.0, 1.0, 0.5};
    // Measured: 3.2e-3, 4.5e-3, 2.3e-2 and 2.2e-2 below the exact log evidence.
    for (const Case& c : std::vector<Case>{{kPoisson, {40, 55}, 0.01},
                                           {kPoisson, {0, 2}, 0.01},
                                           {kBernoulliLogit, {1, 0}, 0.05},
                                           {kBernoulliProbit, {1, 1}, 0.05}}) {
        // Null parameters are enough since neither the Poisson nor the two Bernoulli likelihoods
        // take any here.
        const Likelihood lik{find_likelihood(c.code), nullptr};
        ComposedModel model = matern52_plus_constant();
        const LaplaceResult q =
            laplace(model, theta.data(), lik, {x.data(), c.y.data(), nullptr, 2});
        const double exact = exact_log_evidence(x, c.y, theta, lik);
        EXPECT_NEAR(-q.neg_log_evidence, exact, c.tolerance) << lik.row->name;
    }
}

TEST(Laplace, GaussianLikelihoodIsTheModelsEvidenceExactly)
{
    Data d = draw(kBernoulliLogit, 3);
    // Maps the 0/1 targets to -0.3 and 1.7, so they are no longer valid Bernoulli outcomes but
    // plain real values.
    for (double& v : d.y)
        if (!std::isnan(v)) v = 2 * v - 0.3;
    // The model's evidence takes the noise variance as the last entry of one vector, where
    // laplace() gets it through the likelihood; the two 0.05 values must agree.
    const std::vector<double> theta = {1.3, 0.8, 0.4}, with_noise = {1.3, 0.8, 0.4, 0.05};
    const double noise = 0.05;
    ComposedModel model = matern52_plus_constant();
    const LaplaceResult r =
        laplace(model, theta.data(), {find_likelihood(kGaussian), &noise}, view(d));
    Observations o;
    o.x = d.x.data();
    o.y = d.y.data();
    o.count = static_cast<std::int64_t>(d.x.size());
    // Exact equality, not a tolerance: both sides have to come out of the same arithmetic, and
    // even a reordered sum on one of them could break this.
    EXPECT_EQ(r.neg_log_evidence, model_evidence(model, with_noise.data(), o, nullptr));
}

TEST(Laplace, RefusesWhatItCannotApproximate)
{
    const Data d = draw(kPoisson, 5);
    const std::vector<double> theta = {1.3, 0.8, 0.4};
    ComposedModel model = matern52_plus_constant();
    // Returns the error's text, or "no error", which contains none of the words searched for
    // below, so a call that does not throw fails its check.
    auto message = [&](const Likelihood& lik, const LaplaceOptions& options) -> std::string {
        try {
            laplace(model, theta.data(), lik, view(d), options);
        } catch (const ModelError& e) {
            EXPECT_EQ(std::string(e.id()), "likelihood");
            return e.what();
        }
        return "no error";
    };
    // The log density of a Student t curves upward far from the target, so W would be negative
    // there and the square root in the Newton step undefined.
    const double t_params[] = {1, 3};
    EXPECT_NE(message({find_likelihood(kStudentT), t_params}, {}).find("concave"),
              std::string::npos);
    const double dispersion = -1;
    EXPECT_NE(message({find_likelihood(kNegativeBinomial), &dispersion}, {}).find("dispersion"),
              std::string::npos);
    LaplaceOptions one;
    // One pass can move towards the mode but not also confirm that it has arrived, so the limit is
    // hit on ordinary data.
    one.max_iterations = 1;
    EXPECT_NE(message({find_likelihood(kPoisson), nullptr}, one).find("did not converge"),
              std::string::npos);
}

}  // namespace
}  // namespace markovgp::model
