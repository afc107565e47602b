#include "compat/sampler/path_sampler.hpp"
#include "core/kalman_filter.hpp"
#include "dense_reference.hpp"
#include "mt19937_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace markovgp {
namespace {

using testing::Dense;
using testing::Moments;

constexpr double noise_variance = 0.3;

struct RecordedWarnings {
    std::vector<std::string> lines;
    WarningSink sink()
    {
        return WarningSink{this, [](void* self, const char* line) {
                               static_cast<RecordedWarnings*>(self)->lines.emplace_back(line);
                           }};
    }
    int count(const std::string& line) const
    {
        int c = 0;
        for (const std::string& l : lines) c += l == line;
        return c;
    }
};

// Standard normals recomputed from the raw outputs of the reference generator: pairs of
// outputs give a cosine half and a sine half.
std::vector<double> reference_normals(std::uint32_t seed, int count)
{
    testing::ReferenceMt19937 mt(seed);
    std::vector<double> z;
    while (static_cast<int>(z.size()) < count) {
        const double u1 = std::ldexp(static_cast<double>(mt.next()), -32);
        const double u2 = std::ldexp(static_cast<double>(mt.next()), -32);
        const double rho = std::sqrt(-2.0 * std::log(1.0 - u2));
        z.push_back(std::cos(6.283185307179586 * u1) * rho);
        z.push_back(std::sin(6.283185307179586 * u1) * rho);
    }
    return z;
}

// A random model over the merged steps of a pattern: 'T' a training step, 't' a test step.
// Inputs are the step indices, so the merge reproduces the pattern.
struct Problem {
    testing::RandomModel rm;
    std::string pattern;
    std::vector<double> x, y, xs;
    std::vector<int> train_steps;

    Problem(int dim, const std::string& p, std::uint32_t seed)
        : rm(testing::random_model(dim, static_cast<int>(p.size()), seed)), pattern(p)
    {
        for (int t = 0; t < static_cast<int>(p.size()); ++t) {
            if (p[static_cast<std::size_t>(t)] == 'T') {
                x.push_back(t);
                train_steps.push_back(t);
            } else {
                xs.push_back(t);
            }
        }
        y = testing::random_vector(static_cast<int>(x.size()), seed + 100, 1.5);
    }
    int n() const { return static_cast<int>(x.size()); }
    int m() const { return static_cast<int>(xs.size()); }
    int steps() const { return static_cast<int>(pattern.size()); }
};

struct Samples {
    double neg_log_evidence;
    std::vector<double> train, test;  // S x n and S x m, column-major
};

Samples run(const Problem& p, std::int32_t S, std::uint32_t seed, const WarningSink& warnings)
{
    Samples out{0.0, std::vector<double>(static_cast<std::size_t>(S * p.n())),
                std::vector<double>(static_cast<std::size_t>(S * p.m()))};
    const PathOutputs where{S, seed, out.train.data(), out.test.data()};
    out.neg_log_evidence =
        sample_posterior_paths(p.rm.model(), noise_variance, p.x.data(), p.y.data(), p.n(),
                               p.xs.data(), p.m(), where, warnings);
    return out;
}

// The state at `step` given the targets of the training steps before `before`, densely.
Moments given_targets_before(const Problem& p, const Dense& joint, int step, int before)
{
    std::vector<int> seen;
    for (int s : p.train_steps)
        if (s < before) seen.push_back(s);
    const std::vector<double> y(p.y.begin(), p.y.begin() + static_cast<long>(seen.size()));
    return testing::condition_state(joint, p.rm.dim, step, seen, y,
                                    std::vector<double>(seen.size(), noise_variance));
}

std::vector<double> plus(const std::vector<double>& mean, const Dense& L, const double* z)
{
    std::vector<double> x = mean;
    for (int i = 0; i < L.rows; ++i)
        for (int j = 0; j <= i; ++j) x[static_cast<std::size_t>(i)] += L(i, j) * z[j];
    return x;
}

// Path s drawn by the textbook recursion with dense algebra: x_(T-1) ~ N(m, P) of the last step,
// then x_t ~ N(m_t + J (x_(t+1) - Phi m_t), P_t - J Pp J^T + 1e-8 I) with J = P_t Phi^T Pp^-1,
// each draw taking the next D normals.
std::vector<std::vector<double>> reference_path(const Problem& p, const Dense& joint,
                                                const double* z)
{
    const int D = p.rm.dim, T = p.steps();
    std::vector<std::vector<double>> path(static_cast<std::size_t>(T));
    const Moments last = given_targets_before(p, joint, T - 1, T);
    path[static_cast<std::size_t>(T - 1)] = plus(last.mean, testing::cholesky(last.cov), z);
    z += D;
    for (int t = T - 2; t >= 0; --t, z += D) {
        const Moments filtered = given_targets_before(p, joint, t, t + 1);
        const Dense Pp = given_targets_before(p, joint, t + 1, t + 1).cov;
        const Dense phi =
            testing::from_column_major(p.rm.Phi[static_cast<std::size_t>(t)].data(), D);
        // J^T = Pp^-1 Phi P_t, as Pp and P_t are symmetric.
        const Dense J = testing::transpose(
            testing::cholesky_solve(testing::cholesky(Pp), testing::multiply(phi, filtered.cov)));
        std::vector<double> mu = filtered.mean;
        const std::vector<double>& next = path[static_cast<std::size_t>(t + 1)];
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                double predicted = 0.0;
                for (int l = 0; l < D; ++l)
                    predicted += phi(j, l) * filtered.mean[static_cast<std::size_t>(l)];
                mu[static_cast<std::size_t>(i)] +=
                    J(i, j) * (next[static_cast<std::size_t>(j)] - predicted);
            }
        Dense sigma = filtered.cov;
        const Dense JPJ = testing::multiply(testing::multiply(J, Pp), testing::transpose(J));
        for (int i = 0; i < D; ++i) {
            for (int j = 0; j < D; ++j) sigma(i, j) -= JPJ(i, j);
            sigma(i, i) += 1e-8;
        }
        path[static_cast<std::size_t>(t)] = plus(mu, testing::cholesky(sigma), z);
    }
    return path;
}

// Exact draws for short sequences of training and test steps, in odd and even dimensions: every
// path takes D normals for the last step, then D for each earlier step, in component order, and
// the paths follow one another in the one stream (for odd D a pair's sine half opens the next
// batch, or the next path).
TEST(PathSampler, DrawsAreTheBackwardRecursionOnTheReferenceNormals)
{
    const std::uint32_t seed = 20240611;
    const int S = 3;
    for (int D : {1, 2, 3}) {
        for (const std::string pattern : {"T", "t", "TT", "Tt", "tT", "tt", "TtT", "tTTt"}) {
            SCOPED_TRACE("D = " + std::to_string(D) + ", steps " + pattern);
            const Problem p(D, pattern, 7 + static_cast<std::uint32_t>(D));
            const Dense joint = testing::joint_state_covariance(p.rm);
            RecordedWarnings w;
            const Samples got = run(p, S, seed, w.sink());
            EXPECT_TRUE(w.lines.empty());

            const int T = p.steps();
            const std::vector<double> z = reference_normals(seed, S * T * D);
            for (int s = 0; s < S; ++s) {
                const auto path = reference_path(p, joint, z.data() + s * T * D);
                int k_train = 0, k_test = 0;
                for (int t = 0; t < T; ++t) {
                    const double want = path[static_cast<std::size_t>(t)][0];
                    const double actual =
                        pattern[static_cast<std::size_t>(t)] == 'T'
                            ? got.train[static_cast<std::size_t>(s + S * k_train++)]
                            : got.test[static_cast<std::size_t>(s + S * k_test++)];
                    EXPECT_NEAR(actual, want, 1e-11) << "path " << s << ", step " << t;
                }
            }
        }
    }
}

// The one-step draw in closed form: no inverse, no jitter, x = m_0 + sqrt(P_0(0,0)) z for the
// first component, with z the first normal of each path's batch.
TEST(PathSampler, OneObservedStepInClosedForm)
{
    const Problem p(2, "T", 5);
    const std::vector<double>& V = p.rm.V;  // column-major
    const double S0 = noise_variance + V[0];
    const double K0 = V[0] / S0;
    const double mean = p.y[0] * K0;
    const double var = V[0] - V[0] * K0;
    RecordedWarnings w;
    const Samples got = run(p, 4, 99, w.sink());
    const std::vector<double> z = reference_normals(99, 8);
    for (int s = 0; s < 4; ++s)
        EXPECT_NEAR(got.train[static_cast<std::size_t>(s)],
                    mean + std::sqrt(var) * z[static_cast<std::size_t>(2 * s)], 1e-15);
    EXPECT_NEAR(got.neg_log_evidence,
                0.5 * (std::log(S0) + std::log(2 * M_PI) + p.y[0] * p.y[0] / S0), 1e-14);
}

// Mean and covariance of the first state components at all steps given every target, from the
// joint Gaussian conditioned densely.
struct FirstComponentPosterior {
    std::vector<double> mean;
    Dense cov;
};

FirstComponentPosterior dense_posterior(const Problem& p, const Dense& joint)
{
    const int D = p.rm.dim, T = p.steps(), n = p.n();
    const Dense L = testing::cholesky(testing::observation_covariance(
        joint, D, p.train_steps, std::vector<double>(static_cast<std::size_t>(n), noise_variance)));
    Dense cross(n, T);  // Cov(y_a, first component at step t)
    Dense targets(n, 1);
    for (int a = 0; a < n; ++a) {
        targets(a, 0) = p.y[static_cast<std::size_t>(a)];
        for (int t = 0; t < T; ++t)
            cross(a, t) = joint(p.train_steps[static_cast<std::size_t>(a)] * D, t * D);
    }
    const Dense solved = testing::cholesky_solve(L, cross);
    FirstComponentPosterior post{std::vector<double>(static_cast<std::size_t>(T), 0.0),
                                 Dense(T, T)};
    for (int t = 0; t < T; ++t) {
        for (int a = 0; a < n; ++a)
            post.mean[static_cast<std::size_t>(t)] += solved(a, t) * targets(a, 0);
        for (int u = 0; u < T; ++u) {
            post.cov(t, u) = joint(t * D, u * D);
            for (int a = 0; a < n; ++a) post.cov(t, u) -= cross(a, t) * solved(a, u);
        }
    }
    return post;
}

// Many paths: the sample mean and variance of every step and the covariance of neighbouring
// steps agree with the exact posterior within five standard errors of their estimates.
TEST(PathSampler, PathStatisticsMatchTheExactPosterior)
{
    const int S = 40000;
    for (int D : {2, 3}) {
        SCOPED_TRACE("D = " + std::to_string(D));
        const Problem p(D, "TtTTttTtT", 31 + static_cast<std::uint32_t>(D));
        const Dense joint = testing::joint_state_covariance(p.rm);
        const FirstComponentPosterior post = dense_posterior(p, joint);
        RecordedWarnings w;
        const Samples got = run(p, S, 5, w.sink());
        EXPECT_TRUE(w.lines.empty());

        const int T = p.steps();
        std::vector<const double*> column(static_cast<std::size_t>(T));  // the samples of step t
        for (int t = 0, k_train = 0, k_test = 0; t < T; ++t)
            column[static_cast<std::size_t>(t)] = p.pattern[static_cast<std::size_t>(t)] == 'T'
                                                      ? got.train.data() + S * k_train++
                                                      : got.test.data() + S * k_test++;
        auto sample_mean = [&](int t) {
            double sum = 0.0;
            for (int s = 0; s < S; ++s) sum += column[static_cast<std::size_t>(t)][s];
            return sum / S;
        };
        auto sample_cov = [&](int t, int u) {
            const double mt = sample_mean(t), mu = sample_mean(u);
            double sum = 0.0;
            for (int s = 0; s < S; ++s)
                sum += (column[static_cast<std::size_t>(t)][s] - mt) *
                       (column[static_cast<std::size_t>(u)][s] - mu);
            return sum / (S - 1);
        };
        for (int t = 0; t < T; ++t) {
            const double var = post.cov(t, t);
            EXPECT_NEAR(sample_mean(t), post.mean[static_cast<std::size_t>(t)],
                        5 * std::sqrt(var / S))
                << "step " << t;
            EXPECT_NEAR(sample_cov(t, t), var, 5 * var * std::sqrt(2.0 / (S - 1))) << "step " << t;
            if (t + 1 < T) {
                const double c = post.cov(t, t + 1);
                EXPECT_NEAR(sample_cov(t, t + 1), c,
                            5 * std::sqrt((var * post.cov(t + 1, t + 1) + c * c) / S))
                    << "steps " << t << ", " << t + 1;
            }
        }
        const testing::DenseEvidence e = testing::dense_evidence(
            testing::observation_covariance(
                joint, D, p.train_steps, std::vector<double>(p.train_steps.size(), noise_variance)),
            p.y);
        EXPECT_NEAR(got.neg_log_evidence, e.neg_log_evidence, 1e-10 * std::abs(e.neg_log_evidence));
    }
}

// A predicted covariance that cannot be factorised warns once per path, with this command's
// label, and sampling goes on; nrandnorm warns for the draws it cannot factorise.
TEST(PathSampler, FailedInversesWarnOncePerPathAndSamplingGoesOn)
{
    Problem p(2, "Tt", 3);
    for (double& q : p.rm.Q[0]) q = 0.0;
    p.rm.Q[0][0] = p.rm.Q[0][3] = -50.0;  // predicted covariance of step 1 far from positive
    RecordedWarnings w;
    const Samples got = run(p, 3, 1, w.sink());
    EXPECT_EQ(
        w.count("WARNING from markov_sampler_matern: Matrix is probably not positive definite!"),
        3);
    // The last step's covariance is that same predicted covariance.
    EXPECT_GE(w.count("WARNING from nrandnorm: Matrix is probably not positive definite!"), 3);
    EXPECT_EQ(got.train.size(), 3u);
    EXPECT_EQ(got.test.size(), 3u);
}

// No steps: evidence 0 and nothing drawn or written; no paths: the evidence alone.
TEST(PathSampler, NoStepsOrNoPaths)
{
    RecordedWarnings w;
    const Problem none(2, "", 1);
    EXPECT_EQ(run(none, 5, 1, w.sink()).neg_log_evidence, 0.0);

    const Problem p(3, "TtT", 2);
    const Samples zero_paths = run(p, 0, 1, w.sink());
    EXPECT_EQ(zero_paths.neg_log_evidence, run(p, 2, 1, w.sink()).neg_log_evidence);
    EXPECT_TRUE(zero_paths.train.empty() && zero_paths.test.empty());
    EXPECT_TRUE(w.lines.empty());
}

}  // namespace
}  // namespace markovgp
