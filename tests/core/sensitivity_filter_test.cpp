/*
 * Checks the negative log evidence and gradient of sensitivity_filter for each way of organising
 * its arithmetic. LinearModel holds a random model with constant derivative arrays; its run method
 * hands both to the filter, while dense_neg_log_evidence displaces the parameters and evaluates
 * the joint Gaussian without filtering. The parameterised tests compare the two, taking the
 * gradient from central differences of the dense value. The other tests cover which inputs may
 * affect which outputs, runs without projection parameters, and sequences of one step or none.
 * Gradient entries and shift vectors share one order: lambda, Sigvar, noise, projections.
 */
#include "compat/projected/sensitivity_filter.hpp"
#include "dense_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace markovgp {
namespace {

using testing::Dense;

constexpr DenseArithmetic all_arithmetics[] = {DenseArithmetic::fresh_products,
                                               DenseArithmetic::accumulated_products,
                                               DenseArithmetic::column_matrices};

// The tolerance is relative above magnitude 1 and absolute below it: with tol 1e-10, an expected
// 200 allows 2e-8 and an expected 0.01 allows 1e-10.
void expect_close(double actual, double expected, double tol, const char* what)
{
    EXPECT_NEAR(actual, expected, tol * std::max(1.0, std::abs(expected))) << what;
}

// Returns D x D column-major entries with standard deviation 0.3. For a symmetric matrix the
// entries below the diagonal are copied over those above it, so D * D normals are drawn in either
// case.
std::vector<double> random_matrix(int D, std::mt19937& gen, bool symmetric)
{
    std::normal_distribution<double> normal(0.0, 0.3);
    std::vector<double> a(static_cast<std::size_t>(D * D));
    for (double& v : a) v = normal(gen);
    if (symmetric)
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < i; ++j)
                a[static_cast<std::size_t>(j + i * D)] = a[static_cast<std::size_t>(i + j * D)];
    return a;
}

// A random model whose V, Phi_k and Q_k depend linearly on the parameters, so that random
// derivative arrays are its exact derivatives; with a non-zero step-0 mean and noise variance.
struct LinearModel {
    // D is the state dimension, N the number of steps and M the number of projection parameters,
    // which may be 0.
    int D = 0, N = 0, M = 0;
    testing::RandomModel base;
    std::vector<double> m0, y;
    double sigma2 = 0.3;
    std::vector<double> dVdlambda, dVdSigvar;
    // There is one entry per gap, N - 1 in all. In dPhidw and dQdw an entry holds M matrices back
    // to back, matrix j starting at offset j * D * D.
    std::vector<std::vector<double>> dPhidlambda, dQdlambda, dQdSigvar, dPhidw, dQdw;  // per gap
    // Pointers into the five per-gap fields, refilled by derivatives(). After a copy of the model
    // they still point at the original's arrays until that refill.
    std::vector<const double*> tables[5];

    LinearModel(int dim, int steps, int projections, std::uint32_t seed)
        : D(dim), N(steps), M(projections), base(testing::random_model(dim, steps, seed))
    {
        std::mt19937 gen(seed + 7);
        m0 = testing::random_vector(D, seed + 1);
        y = testing::random_vector(N, seed + 2, 1.5);
        dVdlambda = random_matrix(D, gen, true);
        dVdSigvar = random_matrix(D, gen, true);
        for (int k = 0; k + 1 < N; ++k) {
            dPhidlambda.push_back(random_matrix(D, gen, false));
            dQdlambda.push_back(random_matrix(D, gen, true));
            dQdSigvar.push_back(random_matrix(D, gen, true));
            // The M matrices of a gap are appended parameter by parameter to give one contiguous
            // block; with M = 0 the block is empty.
            std::vector<double> g, h;
            for (int j = 0; j < M; ++j) {
                const std::vector<double> gj = random_matrix(D, gen, false),
                                          hj = random_matrix(D, gen, true);
                g.insert(g.end(), gj.begin(), gj.end());
                h.insert(h.end(), hj.begin(), hj.end());
            }
            dPhidw.push_back(g);
            dQdw.push_back(h);
        }
    }

    // Rebuilds the pointer tables before wrapping them, so the result describes this object's
    // current arrays. They stay owned by the model, which must outlive the returned sequences.
    StepDerivatives derivatives()
    {
        // The order fixes the table numbers used below: 0 to 2 for lambda and Sigvar, 3 and 4 for
        // the projections.
        std::vector<std::vector<double>>* fields[5] = {&dPhidlambda, &dQdlambda, &dQdSigvar,
                                                       &dPhidw, &dQdw};
        for (int f = 0; f < 5; ++f) {
            tables[f].clear();
            for (const std::vector<double>& e : *fields[f]) tables[f].push_back(e.data());
        }
        StepDerivatives d{table_sequence(tables[0]),
                          table_sequence(tables[1]),
                          table_sequence(tables[2]),
                          {},
                          {}};
        // With no projection parameters the two sequences stay empty, so a filter that read them
        // would have no data behind them.
        if (M > 0) {
            d.dPhidw = table_sequence(tables[3]);
            d.dQdw = table_sequence(tables[4]);
        }
        return d;
    }

    ProjectedEvidenceResult run(DenseArithmetic arithmetic)
    {
        // A copied model must read its own arrays, not those of the original.
        base.phi_table.clear();
        base.q_table.clear();
        for (int k = 0; k + 1 < N; ++k) {
            base.phi_table.push_back(base.Phi[static_cast<std::size_t>(k)].data());
            base.q_table.push_back(base.Q[static_cast<std::size_t>(k)].data());
        }
        const StepDerivatives d = derivatives();
        return sensitivity_filter(sigma2, y.data(), base.model(), m0.data(),
                                  ColumnMajorMatrix{dVdlambda.data(), D, D},
                                  ColumnMajorMatrix{dVdSigvar.data(), D, D}, d, M, arithmetic);
    }

    // The negative log evidence with the parameters displaced by `shift` (lambda, Sigvar,
    // noise, w_0 ..), from the joint Gaussian of the targets built and factorised densely.
    double dense_neg_log_evidence(const std::vector<double>& shift) const
    {
        // Adds s * d to an array. The length comes from the destination, so d may point at one
        // matrix inside a longer block, as it does for the projections.
        const auto add = [](std::vector<double>& to, const double* d, double s) {
            for (std::size_t e = 0; e < to.size(); ++e) to[e] += s * d[e];
        };
        // The displacement is applied to a copy, leaving base as it was for the next evaluation.
        // As the matrices are linear in the parameters, adding shift times derivative is exact and
        // not a first-order approximation.
        testing::RandomModel m = base;
        add(m.V, dVdlambda.data(), shift[0]);
        add(m.V, dVdSigvar.data(), shift[1]);
        for (int k = 0; k + 1 < N; ++k) {
            std::vector<double>& phi = m.Phi[static_cast<std::size_t>(k)];
            std::vector<double>& q = m.Q[static_cast<std::size_t>(k)];
            add(phi, dPhidlambda[static_cast<std::size_t>(k)].data(), shift[0]);
            add(q, dQdlambda[static_cast<std::size_t>(k)].data(), shift[0]);
            add(q, dQdSigvar[static_cast<std::size_t>(k)].data(), shift[1]);
            for (int j = 0; j < M; ++j) {
                // Projection j uses shift entry 3 + j, after lambda, Sigvar and noise, and its own
                // D * D slice of the gap's block.
                add(phi, dPhidw[static_cast<std::size_t>(k)].data() + j * D * D,
                    shift[static_cast<std::size_t>(3 + j)]);
                add(q, dQdw[static_cast<std::size_t>(k)].data() + j * D * D,
                    shift[static_cast<std::size_t>(3 + j)]);
            }
        }
        // The prior mean of the observed component: m0 carried forward by the transitions.
        std::vector<double> mean = m0, residual(static_cast<std::size_t>(N));
        std::vector<int> steps;
        for (int t = 0; t < N; ++t) {
            if (t > 0) {
                const Dense phi =
                    testing::from_column_major(m.Phi[static_cast<std::size_t>(t - 1)].data(), D);
                // The product goes to a separate vector because each new component reads all the
                // old ones.
                std::vector<double> next(static_cast<std::size_t>(D), 0.0);
                for (int i = 0; i < D; ++i)
                    for (int l = 0; l < D; ++l)
                        next[static_cast<std::size_t>(i)] +=
                            phi(i, l) * mean[static_cast<std::size_t>(l)];
                mean = next;
            }
            // Only the first state component is observed, so only mean[0] is subtracted; the other
            // components matter through later transitions.
            residual[static_cast<std::size_t>(t)] = y[static_cast<std::size_t>(t)] - mean[0];
            steps.push_back(t);
        }
        // The shift acts on the noise variance itself, not on its logarithm.
        const std::vector<double> noise(static_cast<std::size_t>(N), sigma2 + shift[2]);
        // The covariance of the targets does not depend on m0, so the prior mean enters through
        // the residual alone.
        const Dense K =
            testing::observation_covariance(testing::joint_state_covariance(m), D, steps, noise);
        return testing::dense_evidence(K, residual).neg_log_evidence;
    }
};

// Entry p of the gradient: lambda, Sigvar, noise, w_0, ..
double gradient_entry(const ProjectedEvidenceResult& r, int p)
{
    if (p == 0) return r.grad_lambda;
    if (p == 1) return r.grad_Sigvar;
    if (p == 2) return r.grad_noise;
    // Projection entries start at p = 3, so p = 4 reads grad_w[1]. The index is not checked here;
    // the caller keeps p below 3 + M.
    return r.grad_w[static_cast<std::size_t>(p - 3)];
}

struct Case {
    int dim, steps, projections;
    std::uint32_t seed;
};

// The fixture has no state of its own; it carries one Case to both parameterised tests, which
// build their model from it.
class ProjectedAgainstDense : public ::testing::TestWithParam<Case> {};

// The evidence equals that of the joint Gaussian of the targets, whose mean follows m0 through
// the transitions; the three organisations of the arithmetic agree on every output.
TEST_P(ProjectedAgainstDense, EvidenceAndTheThreeArithmeticsAgree)
{
    const Case c = GetParam();
    LinearModel lm(c.dim, c.steps, c.projections, c.seed);
    // This result serves as the reference: it is tied to the dense evidence first, and each
    // arithmetic is then tied to it with a tighter tolerance on the evidence.
    const ProjectedEvidenceResult fresh = lm.run(DenseArithmetic::fresh_products);
    expect_close(fresh.neg_log_evidence,
                 lm.dense_neg_log_evidence(std::vector<double>(3 + c.projections, 0.0)), 1e-10,
                 "evidence");
    // Fatal on purpose: gradient_entry indexes grad_w without a check, so a wrong size has to stop
    // the test before the loop.
    ASSERT_EQ(fresh.grad_w.size(), static_cast<std::size_t>(c.projections));
    for (DenseArithmetic arithmetic : all_arithmetics) {
        const ProjectedEvidenceResult r = lm.run(arithmetic);
        expect_close(r.neg_log_evidence, fresh.neg_log_evidence, 1e-12, "evidence");
        for (int p = 0; p < 3 + c.projections; ++p)
            expect_close(gradient_entry(r, p), gradient_entry(fresh, p), 1e-10, "gradient");
    }
}

// Every gradient entry against a central difference of the dense evidence.
TEST_P(ProjectedAgainstDense, GradientMatchesCentralDifferences)
{
    const Case c = GetParam();
    LinearModel lm(c.dim, c.steps, c.projections, c.seed);
    const double h = 1e-5;
    for (DenseArithmetic arithmetic : all_arithmetics) {
        const ProjectedEvidenceResult r = lm.run(arithmetic);
        for (int p = 0; p < 3 + c.projections; ++p) {
            // One parameter is displaced at a time. down copies the zeros before up is changed, so
            // the two differ only in entry p.
            std::vector<double> up(3 + c.projections, 0.0), down = up;
            up[static_cast<std::size_t>(p)] = h;
            down[static_cast<std::size_t>(p)] = -h;
            // The dense evidence is differenced, not the filter's own, so an error shared by the
            // filter's value and gradient would still show.
            const double fd =
                (lm.dense_neg_log_evidence(up) - lm.dense_neg_log_evidence(down)) / (2 * h);
            EXPECT_NEAR(gradient_entry(r, p), fd, 1e-5 * std::max(1.0, std::abs(fd)))
                << "parameter " << p;
        }
    }
}

// Every fixed dimension (odd ones end each column with a lone element) and the run-time one;
// D2 with 140 steps crosses the 64-step blocks in which the host data is fetched.
INSTANTIATE_TEST_SUITE_P(Models, ProjectedAgainstDense,
                         ::testing::Values(Case{1, 25, 2, 31}, Case{2, 20, 1, 32},
                                           Case{3, 18, 3, 33}, Case{4, 12, 2, 34},
                                           Case{5, 10, 1, 36}, Case{6, 8, 2, 37}, Case{7, 9, 2, 35},
                                           Case{2, 140, 1, 38}),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                             // Builds names such as D2_M1_N140 for Case{2, 140, 1, 38}. GoogleTest
                             // requires names to be unique within the suite; the seed is left out,
                             // so two cases differing only in seed would clash.
                             return "D" + std::to_string(param_info.param.dim) + "_M" +
                                    std::to_string(param_info.param.projections) + "_N" +
                                    std::to_string(param_info.param.steps);
                         });

// Changing one parameter's derivative arrays changes its gradient entry and nothing else.
TEST(ProjectedEvidence, ParametersDoNotInteract)
{
    // Two projection parameters give five gradient entries, numbered 0 to 4, which is the bound of
    // the inner loop below.
    LinearModel lm(3, 15, 2, 41);
    std::mt19937 gen(42);
    // Overwrites the values in place and keeps the array's size.
    const auto redraw = [&](std::vector<double>& a, bool symmetric) {
        const std::vector<double> fresh = random_matrix(lm.D, gen, symmetric);
        std::copy(fresh.begin(), fresh.end(), a.begin());
    };
    // Replaces only matrix j of a gap's block, so the other projection parameter keeps its
    // derivatives.
    const auto redraw_slice = [&](std::vector<double>& a, int j, bool symmetric) {
        const std::vector<double> fresh = random_matrix(lm.D, gen, symmetric);
        std::copy(fresh.begin(), fresh.end(), a.begin() + j * lm.D * lm.D);
    };
    // Each pair names the one gradient entry that may move and the change that should move it.
    // Slice 0 of dPhidw belongs to entry 3 and slice 1 of dQdw to entry 4.
    const std::vector<std::pair<int, std::function<void(LinearModel&)>>> changes = {
        {0, [&](LinearModel& m) { redraw(m.dVdlambda, true); }},
        {0,
         [&](LinearModel& m) {
             for (auto& a : m.dPhidlambda) redraw(a, false);
         }},
        {0,
         [&](LinearModel& m) {
             for (auto& a : m.dQdlambda) redraw(a, true);
         }},
        {1, [&](LinearModel& m) { redraw(m.dVdSigvar, true); }},
        {1,
         [&](LinearModel& m) {
             for (auto& a : m.dQdSigvar) redraw(a, true);
         }},
        {3,
         [&](LinearModel& m) {
             for (auto& a : m.dPhidw) redraw_slice(a, 0, false);
         }},
        {4,
         [&](LinearModel& m) {
             for (auto& a : m.dQdw) redraw_slice(a, 1, true);
         }},
    };
    for (DenseArithmetic arithmetic : all_arithmetics) {
        const ProjectedEvidenceResult before = lm.run(arithmetic);
        for (const auto& [changed, change] : changes) {
            // Each change starts from an unmodified copy, so changes do not add up and before
            // remains the right baseline.
            LinearModel other = lm;
            change(other);
            const ProjectedEvidenceResult after = other.run(arithmetic);
            // Exact equality is intended: derivative arrays must not enter the evidence at all,
            // nor another parameter's gradient, not even through rounding.
            EXPECT_EQ(after.neg_log_evidence, before.neg_log_evidence);
            for (int p = 0; p < 5; ++p) {
                if (p == changed)
                    EXPECT_NE(gradient_entry(after, p), gradient_entry(before, p))
                        << "parameter " << p;
                else
                    EXPECT_EQ(gradient_entry(after, p), gradient_entry(before, p))
                        << "parameter " << p;
            }
        }
    }
}

// Without projection parameters the projection fields are never read and the other outputs
// are those of a run with projection parameters.
TEST(ProjectedEvidence, NoProjectionParameters)
{
    LinearModel with(2, 14, 3, 51);
    // Copying first gives both models the same matrices, targets and derivatives; only the
    // projection data is then dropped. The shared outputs can therefore be compared exactly.
    LinearModel without = with;
    without.M = 0;
    without.dPhidw.clear();
    without.dQdw.clear();
    for (DenseArithmetic arithmetic : all_arithmetics) {
        const ProjectedEvidenceResult a = with.run(arithmetic), b = without.run(arithmetic);
        EXPECT_TRUE(b.grad_w.empty());
        EXPECT_EQ(b.neg_log_evidence, a.neg_log_evidence);
        EXPECT_EQ(b.grad_lambda, a.grad_lambda);
        EXPECT_EQ(b.grad_Sigvar, a.grad_Sigvar);
        EXPECT_EQ(b.grad_noise, a.grad_noise);
    }
}

// One step: S = sigma2 + V(0,0), r = y0 - m0[0], a = (1/S - r^2/S^2)/2; no cell entry is read.
TEST(ProjectedEvidence, SingleStepInClosedForm)
{
    const std::vector<double> V = {1.5, 0.3, 0.3, 0.8}, dVl = {0.7, 0.1, 0.1, -0.2},
                              dVs = {1.1, 0.4, 0.4, 0.9};
    // The second component of the mean is far from zero but must have no influence, since a single
    // step observes only the first.
    const std::vector<double> m0 = {0.4, -2.0};
    const double y0 = -0.6, sigma2 = 0.25;
    const StateSpaceModel model{2, 1, ColumnMajorMatrix{V.data(), 2, 2}, {}, {}};
    // With these numbers S = 1.75 and r = -1, so a = (0.5714 - 0.3265) / 2, about 0.1224. It is
    // the derivative of the evidence with respect to S.
    const double S = sigma2 + V[0], r = y0 - m0[0], a = (1 / S - r * r / (S * S)) / 2;
    for (DenseArithmetic arithmetic : all_arithmetics) {
        const ProjectedEvidenceResult res = sensitivity_filter(
            sigma2, &y0, model, m0.data(), ColumnMajorMatrix{dVl.data(), 2, 2},
            ColumnMajorMatrix{dVs.data(), 2, 2}, StepDerivatives{}, 2, arithmetic);
        EXPECT_DOUBLE_EQ(res.neg_log_evidence, (std::log(S) + std::log(2 * M_PI) + r * r / S) / 2);
        EXPECT_DOUBLE_EQ(res.grad_noise, a);
        // Chain rule: S changes with lambda and Sigvar through V(0,0) alone, and with the noise
        // variance at rate 1, which is why grad_noise is a itself.
        EXPECT_DOUBLE_EQ(res.grad_lambda, a * dVl[0]);
        EXPECT_DOUBLE_EQ(res.grad_Sigvar, a * dVs[0]);
        // Projections act only through the gaps between steps. One step has no gap, so both
        // entries are zero although two parameters were announced.
        EXPECT_EQ(res.grad_w, std::vector<double>(2, 0.0));
    }
}

// Even without steps grad_w has one zero per projection parameter, three here, so callers can
// index it as usual. The null targets pointer must not be read.
TEST(ProjectedEvidence, NoStepsGiveZeros)
{
    const double v = 2.0, m0 = 1.0, dv = 1.0;
    const StateSpaceModel model{1, 0, ColumnMajorMatrix{&v, 1, 1}, {}, {}};
    for (DenseArithmetic arithmetic : all_arithmetics) {
        const ProjectedEvidenceResult r =
            sensitivity_filter(0.1, nullptr, model, &m0, ColumnMajorMatrix{&dv, 1, 1},
                               ColumnMajorMatrix{&dv, 1, 1}, StepDerivatives{}, 3, arithmetic);
        EXPECT_EQ(r.neg_log_evidence, 0.0);
        EXPECT_EQ(r.grad_lambda, 0.0);
        EXPECT_EQ(r.grad_Sigvar, 0.0);
        EXPECT_EQ(r.grad_noise, 0.0);
        EXPECT_EQ(r.grad_w, std::vector<double>(3, 0.0));
    }
}

}  // namespace
}  // namespace markovgp
