/*
 * Checks the Kalman filter against two independent references. Dense conditioning of the joint
 * Gaussian over all states gives the expected sums and moments up to a tolerance, and a plain-loop
 * recursion gives the expected results bit for bit. In both, targets are packed: one value per
 * observed step, so a step's target index is the number of observed steps before it. The remaining
 * tests pin edge cases such as no steps, no observed steps, gaps and a negative innovation
 * variance, and compare the two evidence entry points with each other.
 */
#include "core/kalman_filter.hpp"
#include "compat/evidence/evidence.hpp"
#include "dense_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace markovgp {
namespace {

using testing::Dense;

// Relative agreement, with an absolute floor for values near zero.
void expect_close(double actual, double expected, double tol = 1e-10)
{
    // With the default tolerance, an expected value of 250 may be off by 2.5e-8, while an expected
    // 1e-6 may be off by 1e-10, because the scale never drops below 1.
    EXPECT_NEAR(actual, expected, tol * std::max(1.0, std::abs(expected)));
}

// Stricter than ==, since 0.0 and -0.0 count as different. Two NaNs with the same bit pattern
// count as equal, which == would reject.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One model configuration. The seed draws the model and seed + 1 draws the targets, so
// neighbouring seeds in the list reuse a number for different purposes.
struct Case {
    int dim, steps;
    std::uint32_t seed;
    bool per_step_noise;
    bool with_gaps;  // some steps prediction-only
};

class FilterAgainstDense : public ::testing::TestWithParam<Case> {};

// Sums, filtered moments of every step and the stored transitions/predictions agree with the
// joint Gaussian of all states conditioned densely.
TEST_P(FilterAgainstDense, EverySumAndStoredMoment)
{
    const Case c = GetParam();
    const testing::RandomModel rm = testing::random_model(c.dim, c.steps, c.seed);
    const StateSpaceModel model = rm.model();
    const Dense joint = testing::joint_state_covariance(rm);

    std::vector<std::uint8_t> observed(static_cast<std::size_t>(c.steps), 1);
    // Steps 0, 3, 6 and so on become gaps, so the run starts without an observation. With 14
    // steps, the gaps are 0, 3, 6, 9 and 12, which leaves 9 targets.
    if (c.with_gaps)
        for (int t = 0; t < c.steps; t += 3) observed[static_cast<std::size_t>(t)] = 0;
    std::vector<int> obs_steps;
    for (int t = 0; t < c.steps; ++t)
        if (observed[static_cast<std::size_t>(t)]) obs_steps.push_back(t);
    const int n = static_cast<int>(obs_steps.size());
    const std::vector<double> y = testing::random_vector(n, c.seed + 1, 2.0);
    std::vector<double> noise(static_cast<std::size_t>(n), 0.3);
    // Cycles through 0.05, 0.15, 0.25 and 0.35. The index counts observations, not time steps,
    // just as it does for the targets.
    if (c.per_step_noise)
        for (int a = 0; a < n; ++a) noise[static_cast<std::size_t>(a)] = 0.05 + 0.1 * (a % 4);

    FilterStore store(c.steps, c.dim);
    // A non-null pointer supplies one variance per observation; otherwise the scalar applies. The
    // scalar 0.3 matches the fill value of the noise vector, so the dense reference can use that
    // vector in both cases.
    const ObservationNoise on =
        c.per_step_noise ? ObservationNoise{0.0, noise.data()} : ObservationNoise{0.3, nullptr};
    const FilterResult r = kalman_filter(model, y.data(), on, observed.data(), &store);

    const testing::DenseEvidence e =
        testing::dense_evidence(testing::observation_covariance(joint, c.dim, obs_steps, noise), y);
    expect_close(r.neg_log_evidence, e.neg_log_evidence);
    expect_close(r.log_det_sum, e.log_det);
    expect_close(r.quad_sum, e.quad);
    expect_close(r.half_quad_sum, 0.5 * e.quad);

    // The filtered moments at step t depend only on targets up to t, so the dense reference is
    // conditioned afresh for every t.
    for (int t = 0; t < c.steps; ++t) {
        std::vector<int> seen;
        for (int s : obs_steps)
            if (s <= t) seen.push_back(s);
        // Since obs_steps is ascending, the steps seen so far are a prefix of it, and the matching
        // targets and variances are prefixes of the same length.
        const std::vector<double> y_seen(y.begin(), y.begin() + static_cast<long>(seen.size()));
        const std::vector<double> noise_seen(noise.begin(),
                                             noise.begin() + static_cast<long>(seen.size()));
        const testing::Moments m =
            testing::condition_state(joint, c.dim, t, seen, y_seen, noise_seen);
        for (int i = 0; i < c.dim; ++i) {
            expect_close(store.filtered_means[t][i], m.mean[static_cast<std::size_t>(i)]);
            for (int j = 0; j < c.dim; ++j) expect_close(store.filtered_covs[t][i][j], m.cov(i, j));
        }
        // Slot t of the transitions and predictions describes the move from t to t + 1, so the
        // last step has no slot to compare.
        if (t + 1 < c.steps) {
            // The prediction of step t+1 is the state at t+1 given the same targets.
            const testing::Moments p =
                testing::condition_state(joint, c.dim, t + 1, seen, y_seen, noise_seen);
            const Dense phi =
                testing::from_column_major(rm.Phi[static_cast<std::size_t>(t)].data(), c.dim);
            for (int i = 0; i < c.dim; ++i)
                for (int j = 0; j < c.dim; ++j) {
                    expect_close(store.predicted_covs[t][i][j], p.cov(i, j));
                    // Exact equality, because the stored transition is the model's matrix with
                    // only its storage order changed, with no arithmetic that could round.
                    EXPECT_EQ(store.transitions[t][i][j], phi(i, j));
                }
        }
    }
    // The returned covariance must be the last stored one exactly, compared as one flat run of dim
    // * dim values. This needs at least one step, which every case below has.
    for (int e2 = 0; e2 < c.dim * c.dim; ++e2)
        EXPECT_EQ(r.filtered_cov[static_cast<std::size_t>(e2)],
                  store.filtered_covs[c.steps - 1].origin()[e2]);
}

// The fields are dimension, steps, seed, per-step noise and gaps. The single-step case has no
// transition at all, and dimension 9 lies beyond the 1 to 8 that the bit-for-bit test covers.
INSTANTIATE_TEST_SUITE_P(Models, FilterAgainstDense,
                         ::testing::Values(Case{1, 1, 11, false, false},
                                           Case{1, 12, 12, false, false},
                                           Case{2, 15, 13, true, false},
                                           Case{3, 14, 14, false, true}, Case{4, 9, 15, true, true},
                                           Case{6, 8, 16, false, false}, Case{7, 8, 17, true, true},
                                           Case{9, 5, 18, false, true}));

// The recursion written out literally, operation for operation, on plain loops.
FilterResult literal_filter(const testing::RandomModel& rm, const std::vector<double>& y,
                            double sigma2, const std::vector<std::uint8_t>& observed)
{
    // Working matrices are row-major, with element (i, j) at i * D + j, while the model's own
    // matrices are column-major. The gain K starts at zero and stays so until a step is observed.
    const int D = rm.dim;
    FilterResult out;
    std::vector<double> m(D, 0.0), K(D, 0.0), mp(D), P(D * D), Pp(D * D), A(D * D), phi(D * D),
        q(D * D);
    const double l2pi = std::log(6.283185307179586);
    // The grouping of these operations is part of the reference. Floating-point addition is not
    // associative, so adding the terms in another order could change the last bits and fail the
    // comparison.
    auto acc = [&](double S, double r) {
        const double qq = r * r, ls = std::log(S), qs = qq / S;
        out.neg_log_evidence += ((ls + l2pi) + qs) * 0.5;
        out.half_quad_sum += qs * 0.5;
        out.log_det_sum += ls;
        out.quad_sum += qs;
    };
    auto V = [&](int i, int j) { return rm.V[static_cast<std::size_t>(i + j * D)]; };
    int c = 0;
    if (observed[0]) {
        // The observation is the first state component plus noise, so the innovation variance is
        // the top-left covariance entry plus sigma2. The prior mean is zero, so the residual is
        // the target itself.
        const double S = sigma2 + V(0, 0), r = y[0] - 0.0;
        acc(S, r);
        for (int i = 0; i < D; ++i) K[i] = V(i, 0) / S;
        for (int i = 0; i < D; ++i) m[i] = r * K[i];
        // Subtracts the outer product of the gain and the covariance's first row, which is what
        // observing the first component removes from the uncertainty.
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) P[i * D + j] = V(i, j) - V(0, j) * K[i];
        c = 1;
    } else {
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) P[i * D + j] = V(i, j);
    }
    for (int t = 1; t < rm.steps; ++t) {
        // Entry t - 1 of Phi and Q leads from step t - 1 to step t, so a model with n steps uses n
        // - 1 of each.
        host_to_rowmajor(rm.Phi[static_cast<std::size_t>(t - 1)].data(), D, phi.data());
        host_to_rowmajor(rm.Q[static_cast<std::size_t>(t - 1)].data(), D, q.data());
        for (int i = 0; i < D; ++i) {
            mp[i] = 0.0;
            for (int l = 0; l < D; ++l) mp[i] += phi[i * D + l] * m[l];
        }
        // First half of the covariance prediction: A is Phi times P. Keeping it as a separate
        // product fixes the order in which the roundings happen.
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                A[i * D + j] = 0.0;
                for (int l = 0; l < D; ++l) A[i * D + j] += P[l * D + j] * phi[i * D + l];
            }
        // Second half: Pp is Q plus A times the transpose of Phi. The sum starts from the Q entry
        // rather than adding Q at the end, which matters for the bits.
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                Pp[i * D + j] = q[i * D + j];
                for (int l = 0; l < D; ++l) Pp[i * D + j] += A[i * D + l] * phi[j * D + l];
            }
        if (observed[static_cast<std::size_t>(t)]) {
            const double S = sigma2 + Pp[0], r = y[static_cast<std::size_t>(c)] - mp[0];
            acc(S, r);
            // The gain reads the first column of Pp, while the covariance update below reads its
            // first row. The two agree mathematically but may differ in rounding, so swapping them
            // could change the bits.
            for (int i = 0; i < D; ++i) K[i] = Pp[i * D] / S;
            for (int i = 0; i < D; ++i) m[i] = K[i] * r + mp[i];
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) P[i * D + j] = Pp[i * D + j] - Pp[j] * K[i];
            ++c;
        } else {
            // Without an observation the prediction becomes the filtered state. K and the target
            // counter c are left alone, so the gain of the last observed step survives to the end.
            m = mp;
            P = Pp;
        }
    }
    out.gain = K;
    out.filtered_mean = m;
    out.filtered_cov = P;
    return out;
}

// Every dimension, on its fixed-size path and on the generic one, reproduces the literal
// recursion bit for bit.
TEST(KalmanFilter, FollowsTheRecursionBitForBit)
{
    for (int D = 1; D <= 8; ++D) {
        const testing::RandomModel rm = testing::random_model(D, 40, 100 + D);
        std::vector<std::uint8_t> observed(40, 1);
        // Gaps at the first, an inner and the last step reach both starting branches and both loop
        // branches. Of the 40 steps 37 stay observed, hence 37 targets, and the final gain comes
        // from step 38.
        observed[0] = observed[7] = observed[39] = 0;
        const std::vector<double> y = testing::random_vector(37, 200 + D);
        const FilterResult want = literal_filter(rm, y, 0.2, observed);
        // The specialised and the generic entry point share one signature, so the same loop can
        // hold both to the literal result.
        for (auto run : {&kalman_filter, &kalman_filter_generic}) {
            const FilterResult got =
                run(rm.model(), y.data(), ObservationNoise{0.2, nullptr}, observed.data(), nullptr);
            EXPECT_TRUE(same_bits(got.neg_log_evidence, want.neg_log_evidence)) << "D = " << D;
            EXPECT_TRUE(same_bits(got.half_quad_sum, want.half_quad_sum));
            EXPECT_TRUE(same_bits(got.log_det_sum, want.log_det_sum));
            EXPECT_TRUE(same_bits(got.quad_sum, want.quad_sum));
            for (int e = 0; e < D * D; ++e)
                EXPECT_TRUE(same_bits(got.filtered_cov[static_cast<std::size_t>(e)],
                                      want.filtered_cov[static_cast<std::size_t>(e)]));
            for (int i = 0; i < D; ++i) {
                EXPECT_TRUE(same_bits(got.filtered_mean[static_cast<std::size_t>(i)],
                                      want.filtered_mean[static_cast<std::size_t>(i)]));
                EXPECT_TRUE(same_bits(got.gain[static_cast<std::size_t>(i)],
                                      want.gain[static_cast<std::size_t>(i)]));
            }
        }
    }
}

TEST(KalmanFilter, SingleObservedStepInClosedForm)
{
    // By hand: S = 0.4 + 1.7 = 2.1, the filtered mean is 1.7 * -0.9 / 2.1, about -0.729, and the
    // filtered variance is 1.7 - 2.89 / 2.1, about 0.324.
    const double v = 1.7, sigma2 = 0.4, y0 = -0.9;
    const StateSpaceModel model{1, 1, ColumnMajorMatrix{&v, 1, 1}, {}, {}};
    // A null mask means that every step is observed, which the expected values below depend on.
    const FilterResult r =
        kalman_filter(model, &y0, ObservationNoise{sigma2, nullptr}, nullptr, nullptr);
    const double S = sigma2 + v;
    EXPECT_DOUBLE_EQ(r.neg_log_evidence, 0.5 * (std::log(S) + std::log(2 * M_PI) + y0 * y0 / S));
    EXPECT_DOUBLE_EQ(r.half_quad_sum, 0.5 * y0 * y0 / S);
    EXPECT_DOUBLE_EQ(r.filtered_mean[0], v * y0 / S);
    EXPECT_DOUBLE_EQ(r.filtered_cov[0], v - v * v / S);
}

// A prediction-only step keeps the gain of the observed step before it and does not advance
// the targets: the next observed step reads the next target.
TEST(KalmanFilter, PredictionOnlyStepKeepsGainAndTargetCounter)
{
    const testing::RandomModel rm = testing::random_model(2, 3, 5);
    const std::vector<double> y = {0.5, -1.25};
    const std::vector<std::uint8_t> first_two = {1, 0};
    testing::RandomModel two = rm;
    two.steps = 2;
    const FilterResult upto = kalman_filter(two.model(), y.data(), ObservationNoise{0.1, nullptr},
                                            first_two.data(), nullptr);
    // The comparison needs the one-step model to share its V with the three-step model of the same
    // seed. The temporary model lives until the end of the full expression, so it is still valid
    // during the call.
    const FilterResult one = kalman_filter(testing::random_model(2, 1, 5).model(), y.data(),
                                           ObservationNoise{0.1, nullptr}, nullptr, nullptr);
    EXPECT_EQ(upto.gain, one.gain);

    // Step 2 must read y[1] = -1.25. If the gap advanced the counter, the filter would read past
    // the end of the two targets. The dense reference therefore pairs the targets with steps 0 and
    // 2.
    const std::vector<std::uint8_t> gap = {1, 0, 1};
    const FilterResult all =
        kalman_filter(rm.model(), y.data(), ObservationNoise{0.1, nullptr}, gap.data(), nullptr);
    const testing::Dense joint = testing::joint_state_covariance(rm);
    const testing::DenseEvidence e =
        testing::dense_evidence(testing::observation_covariance(joint, 2, {0, 2}, {0.1, 0.1}), y);
    expect_close(all.neg_log_evidence, e.neg_log_evidence);
}

// The targets may be null here because no step reads one. The mean starts at zero and linear
// transitions keep it there, so it is compared exactly, while each covariance must match the
// diagonal block of the joint prior for its step.
TEST(KalmanFilter, NoObservedStepFollowsThePrior)
{
    const testing::RandomModel rm = testing::random_model(3, 6, 8);
    const std::vector<std::uint8_t> none(6, 0);
    FilterStore store(6, 3);
    const FilterResult r =
        kalman_filter(rm.model(), nullptr, ObservationNoise{1.0, nullptr}, none.data(), &store);
    EXPECT_EQ(r.neg_log_evidence, 0.0);
    EXPECT_EQ(r.quad_sum, 0.0);
    EXPECT_EQ(r.log_det_sum, 0.0);
    EXPECT_EQ(r.gain, std::vector<double>(3, 0.0));
    const testing::Dense joint = testing::joint_state_covariance(rm);
    for (int t = 0; t < 6; ++t)
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(store.filtered_means[t][i], 0.0);
            for (int j = 0; j < 3; ++j)
                expect_close(store.filtered_covs[t][i][j], joint(t * 3 + i, t * 3 + j));
        }
}

// The prior must not contribute when there are no steps: counting it once would add log(1 + 2) to
// the log determinant. The stored transitions must have extent 0, although steps - 1 would be -1.
TEST(KalmanFilter, NoStepsGiveZeroSums)
{
    const double v = 2.0;
    const StateSpaceModel model{1, 0, ColumnMajorMatrix{&v, 1, 1}, {}, {}};
    FilterStore store(0, 1);
    const FilterResult r =
        kalman_filter(model, nullptr, ObservationNoise{1.0, nullptr}, nullptr, &store);
    EXPECT_EQ(r.neg_log_evidence, 0.0);
    EXPECT_EQ(r.half_quad_sum, 0.0);
    EXPECT_EQ(store.transitions.shape()[0], 0u);
}

// A non-positive innovation variance is not tested for: the evidence becomes non-finite and
// the recursion carries on.
TEST(KalmanFilter, NonPositiveInnovationGivesNonFiniteEvidence)
{
    // The innovation variance is -2 + 1 = -1, and its logarithm is NaN, which passes into the
    // evidence sum.
    const double v = 1.0, y0 = 1.0;
    const StateSpaceModel model{1, 1, ColumnMajorMatrix{&v, 1, 1}, {}, {}};
    const FilterResult r =
        kalman_filter(model, &y0, ObservationNoise{-2.0, nullptr}, nullptr, nullptr);
    EXPECT_FALSE(std::isfinite(r.neg_log_evidence));
}

TEST(Evidence, TermsWithEqualNoiseMatchTheSingleNoiseEvidence)
{
    const testing::RandomModel rm = testing::random_model(3, 25, 21);
    const std::vector<double> y = testing::random_vector(25, 22);
    const double h = -1.3;
    const std::vector<double> noise(25, std::exp(h));
    const Evidence single = negative_log_evidence(rm.model(), y.data(), std::exp(h));
    const EvidenceTerms terms = evidence_terms(rm.model(), y.data(), noise.data());
    // Both comparisons are exact, so equal per-step variances must lead to the same arithmetic as
    // the single variance. Halving is exact in binary barring underflow, so summing halves or
    // halving the sum gives the same bits.
    EXPECT_EQ(terms.neg_log_evidence, single.neg_log_evidence);
    EXPECT_EQ(terms.quad_sum * 0.5, single.half_quad_sum);
    // Only close agreement is asked for here, because the 2 pi term is added once for all 25 steps
    // instead of step by step, which rounds differently.
    expect_close(terms.neg_log_evidence,
                 0.5 * (terms.log_det_sum + 25 * std::log(2 * M_PI) + terms.quad_sum));
}

}  // namespace
}  // namespace markovgp
