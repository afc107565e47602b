/*
 * Checks forward_backward, which hands the smoothed mean, covariance and lag-one covariance of
 * each step to a callback, from the last step to the first. One test compares these moments within
 * tolerances with dense conditioning of the joint Gaussian; another demands identical bits from a
 * backward pass written as plain loops and fed by a separate filter run. The rest cover absent
 * flags, predicted covariances that are not positive definite, and a model without steps. The
 * sinks reach their recorder objects through raw pointers, so a recorder has to stay in place for
 * the whole run.
 */
#include "compat/smoother/forward_backward.hpp"
#include "core/kalman_filter.hpp"
#include "core/linalg.hpp"
#include "dense_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace markovgp {
namespace {

using testing::Dense;

struct RecordedWarnings {
    std::vector<std::string> lines;
    WarningSink sink()
    {
        // A captureless lambda converts to a plain function pointer, so the object travels as the
        // void pointer. The line is copied into a string of its own.
        return WarningSink{this, [](void* self, const char* line) {
                               static_cast<RecordedWarnings*>(self)->lines.emplace_back(line);
                           }};
    }
};

// Everything the backward pass hands out, by step; emit order recorded as well.
struct Recorded {
    std::vector<std::vector<double>> means, covs, lags;
    std::vector<int> order;
    // Kept for all T steps, whereas lags has T - 1 entries: a lag-one covariance belongs to step t
    // and the step after it, which the last step lacks.
    std::vector<bool> lag_given;

    // std::max guards T = 0, where T - 1 would convert to a huge unsigned size.
    explicit Recorded(int T)
        : means(static_cast<std::size_t>(T)),
          covs(static_cast<std::size_t>(T)),
          lags(static_cast<std::size_t>(std::max(T - 1, 0))),
          lag_given(static_cast<std::size_t>(T), false)
    {
    }

    SmoothedMomentSink sink(int D)
    {
        // dim sizes the copies made in the callback, so the sink has to be taken before the run
        // and for the same D.
        dim = D;
        return SmoothedMomentSink{this, [](void* self, std::int32_t t, const double* m,
                                           const double* C, const double* X) {
                                      auto& r = *static_cast<Recorded*>(self);
                                      const auto k = static_cast<std::size_t>(t);
                                      r.order.push_back(t);
                                      r.means[k].assign(m, m + r.dim);
                                      r.covs[k].assign(C, C + r.dim * r.dim);
                                      r.lag_given[k] = X != nullptr;
                                      if (X != nullptr) r.lags[k].assign(X, X + r.dim * r.dim);
                                  }};
    }
    int dim = 0;
};

// Flags from a pattern: 'o' a training step with a target, '.' a test step without one.
std::vector<std::uint8_t> flags(const std::string& pattern)
{
    std::vector<std::uint8_t> f;
    for (char c : pattern) f.push_back(c == 'o' ? 1 : 0);
    return f;
}

// The posterior of all states given the observed first components, by dense conditioning.
struct DensePosterior {
    std::vector<double> mean;  // T*D
    Dense cov;                 // T*D x T*D
};

// Conditions the whole state vector at once, which also yields the blocks between neighbouring
// steps that the lag-one checks need. The posterior covariance is joint - cross^T K^-1 cross and
// the mean cross^T K^-1 y; y has one entry per observed step.
DensePosterior dense_posterior(const Dense& joint, int D, const std::vector<int>& obs,
                               const std::vector<double>& y, const std::vector<double>& noise)
{
    const int N = joint.rows, n = static_cast<int>(obs.size());
    DensePosterior out{std::vector<double>(static_cast<std::size_t>(N), 0.0), joint};
    if (n == 0) return out;
    const Dense L = testing::cholesky(testing::observation_covariance(joint, D, obs, noise));
    Dense cross(n, N);  // Cov(y_a, all states)
    for (int a = 0; a < n; ++a)
        for (int k = 0; k < N; ++k) cross(a, k) = joint(obs[static_cast<std::size_t>(a)] * D, k);
    const Dense solved = testing::cholesky_solve(L, cross);
    for (int k = 0; k < N; ++k)
        for (int a = 0; a < n; ++a)
            out.mean[static_cast<std::size_t>(k)] += solved(a, k) * y[static_cast<std::size_t>(a)];
    const Dense reduction = testing::multiply(testing::transpose(cross), solved);
    for (std::size_t e = 0; e < out.cov.a.size(); ++e) out.cov.a[e] -= reduction.a[e];
    return out;
}

// Relative agreement of a D x D column-major block with a block of the dense posterior.
void expect_block(const std::vector<double>& got, const Dense& cov, int D, int row_step,
                  int col_step, const std::string& what)
{
    // Starting at 1 makes the tolerance absolute for small blocks and relative for large ones: a
    // largest entry of 20 allows 2e-8.
    double scale = 1.0;
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j)
            scale = std::max(scale, std::abs(cov(row_step * D + i, col_step * D + j)));
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j)
            EXPECT_NEAR(got[static_cast<std::size_t>(i + j * D)],
                        cov(row_step * D + i, col_step * D + j), 1e-9 * scale)
                << what << " (" << i << ", " << j << ")";
}

struct Case {
    int dim;
    std::string pattern;
    std::uint32_t seed;
    bool per_step_noise;
    int tie_gap;  // a gap of length zero (Phi = I, Q = 0) before this step, or -1
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << "D = " << c.dim << ", steps \"" << c.pattern << "\""
        << (c.per_step_noise ? ", per-step noise" : "")
        << (c.tie_gap > 0 ? ", zero gap before step " + std::to_string(c.tie_gap) : std::string());
}

class SmootherAgainstDense : public ::testing::TestWithParam<Case> {};

// Means, covariances and lag-one covariances of every step against the joint Gaussian of all
// states conditioned densely, with test steps before, between and after the training steps.
TEST_P(SmootherAgainstDense, EveryMomentOfEveryStep)
{
    const Case c = GetParam();
    const int D = c.dim, T = static_cast<int>(c.pattern.size());
    testing::RandomModel rm = testing::random_model(D, T, c.seed);
    if (c.tie_gap > 0) {
        // Overwritten in place: the model's pointer tables point into these vectors.
        const std::vector<double> I = testing::to_column_major(testing::identity(D));
        std::copy(I.begin(), I.end(), rm.Phi[static_cast<std::size_t>(c.tie_gap - 1)].begin());
        std::fill(rm.Q[static_cast<std::size_t>(c.tie_gap - 1)].begin(),
                  rm.Q[static_cast<std::size_t>(c.tie_gap - 1)].end(), 0.0);
    }
    const std::vector<std::uint8_t> observed = flags(c.pattern);
    std::vector<int> obs;
    for (int t = 0; t < T; ++t)
        if (observed[static_cast<std::size_t>(t)]) obs.push_back(t);
    const int n = static_cast<int>(obs.size());
    // Targets are packed: one value per observed step, not per step. The pattern "oo.oo..." gives
    // obs = {0, 1, 3, 4} and n = 4.
    const std::vector<double> y = testing::random_vector(n, c.seed + 7, 1.5);
    std::vector<double> noise(static_cast<std::size_t>(n), 0.25);
    // Cycles through 0.02, 0.32 and 0.62, so neighbouring targets differ and a variance applied to
    // the wrong one shows up.
    if (c.per_step_noise)
        for (int a = 0; a < n; ++a) noise[static_cast<std::size_t>(a)] = 0.02 + 0.3 * (a % 3);
    const ObservationNoise on =
        c.per_step_noise ? ObservationNoise{0.0, noise.data()} : ObservationNoise{0.25, nullptr};

    Recorded rec(T);
    RecordedWarnings w;
    const FilterResult r = forward_backward(rm.model(), y.data(), on, observed.data(),
                                            "markov_smoother", rec.sink(D), w.sink());
    // Even a zero gap keeps the predicted covariance positive definite, since it then equals the
    // filtered one, so no inverse may complain here.
    EXPECT_TRUE(w.lines.empty());

    const Dense joint = testing::joint_state_covariance(rm);
    const testing::DenseEvidence e =
        testing::dense_evidence(testing::observation_covariance(joint, D, obs, noise), y);
    EXPECT_NEAR(r.neg_log_evidence, e.neg_log_evidence,
                1e-10 * std::max(1.0, std::abs(e.neg_log_evidence)));
    EXPECT_NEAR(r.quad_sum, e.quad, 1e-10 * std::max(1.0, e.quad));
    EXPECT_NEAR(r.log_det_sum, e.log_det, 1e-10 * std::max(1.0, std::abs(e.log_det)));

    const DensePosterior post = dense_posterior(joint, D, obs, y, noise);
    std::vector<int> want_order;
    for (int t = T - 1; t >= 0; --t) want_order.push_back(t);
    EXPECT_EQ(rec.order, want_order);
    for (int t = 0; t < T; ++t) {
        const auto k = static_cast<std::size_t>(t);
        double scale = 1.0;
        for (int i = 0; i < D; ++i)
            scale = std::max(scale, std::abs(post.mean[static_cast<std::size_t>(t * D + i)]));
        for (int i = 0; i < D; ++i)
            EXPECT_NEAR(rec.means[k][static_cast<std::size_t>(i)],
                        post.mean[static_cast<std::size_t>(t * D + i)], 1e-9 * scale)
                << "mean of step " << t;
        expect_block(rec.covs[k], post.cov, D, t, t, "covariance of step " + std::to_string(t));
        EXPECT_EQ(rec.lag_given[k], t < T - 1);
        if (t < T - 1) {
            // The later step indexes the rows: entry (i, j) is the covariance of component i at t
            // + 1 with component j at t.
            expect_block(rec.lags[k], post.cov, D, t + 1, t,
                         "lag-one covariance of step " + std::to_string(t));
        }
    }
}

// The patterns place test steps first, last, in between and alone, and include runs without a
// target and with a single step. The two with a tie_gap of 2 or 3 put a zero-length gap before
// that step.
INSTANTIATE_TEST_SUITE_P(
    Placements, SmootherAgainstDense,
    ::testing::Values(Case{1, "oooooooo", 1, false, -1}, Case{2, "..oo.o..ooo.", 2, false, -1},
                      Case{3, "oo.oo...", 3, true, -1}, Case{3, "...o", 4, false, -1},
                      Case{2, "o.", 5, false, -1}, Case{2, ".o", 6, true, -1},
                      Case{4, "......", 7, false, -1}, Case{1, "o", 8, false, -1},
                      Case{3, ".", 9, false, -1}, Case{5, ".o.o.o.o.", 10, true, -1},
                      Case{2, "o.oo.o", 11, false, 2}, Case{3, "oo..ooo", 12, false, 3},
                      Case{7, "o..oo.oo..", 13, true, -1}, Case{4, "oo", 14, false, -1}));

// The backward pass written out literally on plain loops, from a filter run's store.
Recorded literal_backward(const FilterStore& st, std::vector<double> K, int D, int T,
                          bool last_observed)
{
    Recorded out(T);
    auto m = [&](int t, int i) { return st.filtered_means[t][i]; };
    auto P = [&](int t, int i, int j) { return st.filtered_covs[t][i][j]; };
    auto Phi = [&](int t, int i, int j) { return st.transitions[t][i][j]; };
    // Entry t is the covariance of step t + 1 predicted from the data up to t, which is why the
    // loop pairs it with the smoothed C of t + 1.
    auto Pp = [&](int t, int i, int j) { return st.predicted_covs[t][i][j]; };
    // C and X are column-major like the arrays the sink receives; the other matrices are
    // row-major. Sums are accumulated one product at a time in a fixed order, because regrouping
    // them could change the rounding and break the comparison of bits.
    std::vector<double> M(D), C(D * D), X(D * D), A(D * D), B(D * D), Pinv(D * D), G(D * D),
        J(D * D), Jn(D * D), W(D * D), F(D * D), E(D * D), U(D * D), H(D * D), mp(D), ms(D),
        buf(D * D);
    // Without a target the last step had no update, so its gain must count as zero; A then stays
    // the identity.
    if (!last_observed) K.assign(static_cast<std::size_t>(D), 0.0);
    RecordedWarnings w;
    for (int i = 0; i < D; ++i) M[i] = m(T - 1, i);
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) C[i + j * D] = P(T - 1, i, j);
    // No data follows the last step, so its smoothed moments are the filtered ones.
    out.means[T - 1] = M;
    out.covs[T - 1] = C;
    if (T < 2) return out;
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) A[i * D + j] = i == j ? 1.0 : 0.0;
    // A = I - K H, where H picks the first component, so only the first column changes.
    for (int i = 0; i < D; ++i) A[i * D] = A[i * D] - K[i];
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) {
            B[i * D + j] = 0.0;
            for (int l = 0; l < D; ++l) B[i * D + j] += Phi(T - 2, i, l) * P(T - 2, l, j);
        }
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) {
            // Start of the lag-one recursion: X = (I - K H) Phi P for the last pair of steps, T -
            // 1 and T - 2.
            X[i + j * D] = 0.0;
            for (int l = 0; l < D; ++l) X[i + j * D] += A[i * D + l] * B[l * D + j];
        }
    for (int t = T - 2; t >= 0; --t) {
        std::vector<double> Ppt(D * D);
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) Ppt[i * D + j] = Pp(t, i, j);
        // Runs on a copy so that the store keeps the predicted covariance, which W reads again
        // below.
        invert_spd_rowmajor(D, Ppt.data(), Pinv.data(), buf.data(), "x", w.sink());
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                G[i * D + j] = 0.0;
                for (int l = 0; l < D; ++l) G[i * D + j] += P(t, i, l) * Phi(t, j, l);
            }
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                // Smoother gain J = P Phi^T Pp^-1, which the mean, the covariance and the lag-one
                // update below all use.
                J[i * D + j] = 0.0;
                for (int l = 0; l < D; ++l) J[i * D + j] += G[i * D + l] * Pinv[l * D + j];
            }
        for (int i = 0; i < D; ++i) {
            mp[i] = 0.0;
            for (int l = 0; l < D; ++l) mp[i] += Phi(t, i, l) * m(t, l);
        }
        // The mean of step t + 1 is set aside first, because the loop below overwrites M with that
        // of step t.
        ms = M;
        for (int i = 0; i < D; ++i) {
            M[i] = m(t, i);
            for (int l = 0; l < D; ++l) M[i] += (ms[l] - mp[l]) * J[i * D + l];
        }
        // Has to run before C is rewritten: here C is still the smoothed covariance of step t + 1.
        // The update is then C = P + J W J^T.
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) W[i * D + j] = C[i + j * D] - Pp(t, i, j);
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                F[i * D + j] = 0.0;
                for (int l = 0; l < D; ++l) F[i * D + j] += J[i * D + l] * W[l * D + j];
            }
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                C[i + j * D] = P(t, i, j);
                for (int l = 0; l < D; ++l) C[i + j * D] += F[i * D + l] * J[j * D + l];
            }
        // At t = T - 2 the starting X is already the result. Earlier steps use X = P(t+1) J^T + Jn
        // (X - Phi(t+1) P(t+1)) J^T, in which Jn is the gain of step t + 1 and the X on the right
        // is still that of the pair after this one.
        if (t < T - 2) {
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) {
                    E[i * D + j] = 0.0;
                    for (int l = 0; l < D; ++l) E[i * D + j] += P(t + 1, i, l) * J[j * D + l];
                    double s = 0.0;
                    for (int l = 0; l < D; ++l) s += Phi(t + 1, i, l) * P(t + 1, l, j);
                    U[i * D + j] = X[i + j * D] - s;
                }
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) {
                    H[i * D + j] = 0.0;
                    for (int l = 0; l < D; ++l) H[i * D + j] += Jn[i * D + l] * U[l * D + j];
                }
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) {
                    X[i + j * D] = E[i * D + j];
                    for (int l = 0; l < D; ++l) X[i + j * D] += H[i * D + l] * J[j * D + l];
                }
        }
        Jn = J;
        out.means[t] = M;
        out.covs[t] = C;
        out.lags[t] = X;
    }
    return out;
}

// memcmp is stricter than == on zeros, where 0.0 and -0.0 differ, while NaNs with equal bits
// match.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Every dimension, on its fixed-size path and on the generic one, reproduces the literal
// backward pass bit for bit, whether the last step carries a target or not.
TEST(ForwardBackward, FollowsTheBackwardPassBitForBit)
{
    for (int D = 1; D <= 8; ++D) {
        // The first pattern ends with a target and the second without one, so both the real and
        // the zeroed gain of the last step get to start the recursion.
        for (const std::string pattern : {".oo.ooo..oo.ooo", "o.ooooo.oo.ooo."}) {
            const int T = static_cast<int>(pattern.size());
            const testing::RandomModel rm = testing::random_model(D, T, 300 + D);
            const std::vector<std::uint8_t> observed = flags(pattern);
            const std::vector<double> y = testing::random_vector(T, 400 + D);
            FilterStore store(T, D);
            const FilterResult f = kalman_filter(
                rm.model(), y.data(), ObservationNoise{0.3, nullptr}, observed.data(), &store);
            const Recorded want = literal_backward(store, f.gain, D, T, observed.back() != 0);
            for (auto run : {&forward_backward, &forward_backward_generic}) {
                Recorded got(T);
                RecordedWarnings w;
                const FilterResult r = run(rm.model(), y.data(), ObservationNoise{0.3, nullptr},
                                           observed.data(), "label", got.sink(D), w.sink());
                EXPECT_EQ(r.neg_log_evidence, f.neg_log_evidence);
                for (int t = 0; t < T; ++t) {
                    const auto k = static_cast<std::size_t>(t);
                    EXPECT_TRUE(same_bits(got.means[k], want.means[k])) << "D " << D << " t " << t;
                    EXPECT_TRUE(same_bits(got.covs[k], want.covs[k])) << "D " << D << " t " << t;
                    if (t < T - 1) {
                        EXPECT_TRUE(same_bits(got.lags[k], want.lags[k]))
                            << "D " << D << " t " << t;
                    }
                }
            }
        }
    }
}

// Without flags every step is observed: the same as all flags set, and the evidence of the
// plain filter.
TEST(ForwardBackward, NoFlagsMeansEveryStepObserved)
{
    const testing::RandomModel rm = testing::random_model(3, 10, 41);
    const std::vector<double> y = testing::random_vector(10, 42);
    const std::vector<std::uint8_t> all(10, 1);
    Recorded a(10), b(10);
    RecordedWarnings w;
    const FilterResult ra = forward_backward(rm.model(), y.data(), ObservationNoise{0.5, nullptr},
                                             nullptr, "l", a.sink(3), w.sink());
    const FilterResult rb = forward_backward(rm.model(), y.data(), ObservationNoise{0.5, nullptr},
                                             all.data(), "l", b.sink(3), w.sink());
    const FilterResult plain =
        kalman_filter(rm.model(), y.data(), ObservationNoise{0.5, nullptr}, nullptr, nullptr);
    EXPECT_EQ(ra.neg_log_evidence, plain.neg_log_evidence);
    EXPECT_EQ(rb.neg_log_evidence, plain.neg_log_evidence);
    // Exact equality is required, not closeness: a null flag pointer must give the same numbers as
    // flags that are all set.
    EXPECT_EQ(a.means, b.means);
    EXPECT_EQ(a.covs, b.covs);
    EXPECT_EQ(a.lags, b.lags);
}

// A predicted covariance that is not positive definite prints one line with the caller's label
// per affected backward step, and the pass goes on to step 0.
TEST(ForwardBackward, WarnsWithTheGivenLabelAndContinues)
{
    // With noise 0.1 the predicted variances come out at about 0.59, -4.91 and -4.90: V = 1
    // filters to 0.091 and adding q_ok keeps the first one positive, while q_bad drives the other
    // two below zero. Backward steps 2 and 1 therefore warn and step 0 does not, which gives two
    // lines.
    const double V = 1.0, phi = 1.0, q_bad = -5.0, q_ok = 0.5;
    const std::vector<const double*> phis = {&phi, &phi, &phi}, qs = {&q_ok, &q_bad, &q_bad};
    const StateSpaceModel model{1, 4, ColumnMajorMatrix{&V, 1, 1}, table_sequence(phis),
                                table_sequence(qs)};
    const std::vector<double> y = {0.1, 0.2, 0.3, 0.4};
    Recorded rec(4);
    RecordedWarnings w;
    forward_backward(model, y.data(), ObservationNoise{0.1, nullptr}, nullptr, "markov_matern",
                     rec.sink(1), w.sink());
    EXPECT_EQ(w.lines.size(), 2u);
    for (const std::string& line : w.lines)
        EXPECT_EQ(line, "WARNING from markov_matern: Matrix is probably not positive definite!");
    EXPECT_EQ(rec.order, (std::vector<int>{3, 2, 1, 0}));
}

TEST(ForwardBackward, NoStepsEmitNothing)
{
    const double V = 1.0;
    // The prior is still supplied, but there are no transitions, process noises or targets; the
    // callback must not fire and the evidence has to be exactly zero.
    const StateSpaceModel model{1, 0, ColumnMajorMatrix{&V, 1, 1}, {}, {}};
    Recorded rec(0);
    RecordedWarnings w;
    const FilterResult r = forward_backward(model, nullptr, ObservationNoise{1.0, nullptr}, nullptr,
                                            "l", rec.sink(1), w.sink());
    EXPECT_EQ(r.neg_log_evidence, 0.0);
    EXPECT_TRUE(rec.order.empty());
}

}  // namespace
}  // namespace markovgp
