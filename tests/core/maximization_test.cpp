/*
 * Checks the value and the three gradient entries of maximization_objective on small random
 * models. LinearModel supplies matrices whose derivatives in lambda and Sigvar are known in closed
 * form, and random_moments supplies moments that stay fixed while the hyperparameters move.
 * direct_objective evaluates the objective with dense algebra, while run_core flattens the same
 * inputs to column-major arrays and calls the core. The main test compares the two values, then
 * differences run_core itself to check the gradient. Hyperparameters travel as logarithms, so both
 * routes exponentiate them first.
 */
#include "compat/em/maximization.hpp"
#include "dense_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace markovgp {
namespace {

using testing::Dense;

// A model that depends linearly on lambda and Sigvar, so that its derivative matrices are exact:
// V = s (V0 + lambda V1), Phi_t = Phi0_t + lambda Phi1_t, Q_t = s (Q0_t + lambda Q1_t).
struct LinearModel {
    // D is the state dimension and n the number of steps; the per-gap vectors below hold n - 1
    // entries, entry k leading from step k to step k + 1.
    int D, n;
    Dense V0, V1;
    std::vector<Dense> Phi0, Phi1, Q0, Q1;

    LinearModel(int dim, int steps, std::uint32_t seed) : D(dim), n(steps)
    {
        const testing::RandomModel base = testing::random_model(D, n, seed);
        const testing::RandomModel other = testing::random_model(D, n, seed + 1);
        V0 = testing::from_column_major(base.V.data(), D);
        // The slope is made symmetric so that V0 + lambda V1 stays symmetric, and shrunk to a
        // tenth so that it only perturbs the covariance V0. Q1 is treated alike; Phi1 needs
        // neither, as a transition may be any matrix.
        V1 = scaled_symmetric(testing::from_column_major(other.V.data(), D), 0.1);
        for (int k = 0; k + 1 < n; ++k) {
            const auto kk = static_cast<std::size_t>(k);
            Phi0.push_back(testing::from_column_major(base.Phi[kk].data(), D));
            Phi1.push_back(testing::from_column_major(other.Phi[kk].data(), D));
            Q0.push_back(testing::from_column_major(base.Q[kk].data(), D));
            Q1.push_back(scaled_symmetric(testing::from_column_major(other.Q[kk].data(), D), 0.1));
        }
    }

    // Returns c times the symmetric part of A: with c = 0.1, opposite entries 1 and 3 both become
    // 0.2.
    static Dense scaled_symmetric(const Dense& A, double c)
    {
        Dense S(A.rows, A.cols);
        for (int i = 0; i < A.rows; ++i)
            for (int j = 0; j < A.cols; ++j) S(i, j) = c * 0.5 * (A(i, j) + A(j, i));
        return S;
    }
    // Elementwise a A + b B over the flat storage. A alone sizes the result, so B must have the
    // same shape.
    static Dense combine(double a, const Dense& A, double b, const Dense& B)
    {
        Dense C(A.rows, A.cols);
        for (std::size_t e = 0; e < C.a.size(); ++e) C.a[e] = a * A.a[e] + b * B.a[e];
        return C;
    }
    // At fixed l and s the derivatives follow directly: s V1 in lambda and V0 + l V1 in Sigvar.
    // run_core builds its derivative arrays from these.
    Dense V(double l, double s) const { return combine(s, V0, s * l, V1); }
    Dense Phi(int k, double l) const { return combine(1.0, Phi0[k], l, Phi1[k]); }
    Dense Q(int k, double l, double s) const { return combine(s, Q0[k], s * l, Q1[k]); }
};

// Column-major storage for every matrix handed to the core, with the tables its sequences read.
struct Columns {
    std::vector<std::vector<double>> store;
    std::vector<const double*> table;
    void add(const Dense& A) { store.push_back(testing::to_column_major(A)); }
    void add(const std::vector<double>& v) { store.push_back(v); }
    // The table points into store, so this object must outlive any use of the sequence, and
    // matrices added after the call are missing from it.
    MatrixSequence sequence()
    {
        table.clear();
        for (const auto& s : store) table.push_back(s.data());
        return table_sequence(table);
    }
};

// m and P have one entry per step, C one per gap: C[t - 1] belongs to steps t and t - 1, with the
// later step along the rows.
struct Moments {
    std::vector<std::vector<double>> m;
    std::vector<Dense> P, C;
};

// The moments come from no smoother: the objective is tested as a formula in its moments, so
// arbitrary values serve. Seeds advance by 3 per step, which keeps the mean's seed and the
// matrices' seed distinct across steps.
Moments random_moments(int D, int n, std::uint32_t seed)
{
    Moments mo;
    for (int t = 0; t < n; ++t) {
        mo.m.push_back(testing::random_vector(D, seed + 3 * t));
        const testing::RandomModel r = testing::random_model(D, 2, seed + 3 * t + 1);
        mo.P.push_back(testing::from_column_major(r.V.data(), D));
        if (t + 1 < n) mo.C.push_back(testing::from_column_major(r.Q[0].data(), D));
    }
    return mo;
}

// With A = L L^T the determinant is the squared product of L's diagonal; for the 1 x 1 matrix 4, L
// is 2 and the result 2 log 2 = log 4.
double log_det(const Dense& A)
{
    const Dense L = testing::cholesky(A);
    double s = 0.0;
    for (int i = 0; i < A.rows; ++i) s += 2 * std::log(L(i, i));
    return s;
}

// tr(A^-1 B) for positive-definite A.
double trace_solve(const Dense& A, const Dense& B)
{
    const Dense X = testing::cholesky_solve(testing::cholesky(A), B);
    double s = 0.0;
    for (int i = 0; i < A.rows; ++i) s += X(i, i);
    return s;
}

double trace(const Dense& A)
{
    double s = 0.0;
    for (int i = 0; i < A.rows; ++i) s += A(i, i);
    return s;
}

// Returns P + a b^T, the uncentred second moment. The order of a and b matters for cross moments:
// a runs along the rows, b along the columns.
Dense outer_plus(const std::vector<double>& a, const std::vector<double>& b, const Dense& P)
{
    Dense E = P;
    for (int i = 0; i < P.rows; ++i)
        for (int j = 0; j < P.cols; ++j)
            E(i, j) += a[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(j)];
    return E;
}

// F written from its definition with dense solves.
double direct_objective(const LinearModel& lm, const Moments& mo, const std::vector<double>& y,
                        const double hyp[3], double jitter)
{
    const double l = std::exp(hyp[0]), s = std::exp(hyp[1]), s2 = std::exp(hyp[2]);
    const int D = lm.D;
    std::vector<Dense> E;
    for (int t = 0; t < lm.n; ++t) E.push_back(outer_plus(mo.m[t], mo.m[t], mo.P[t]));
    const Dense V = lm.V(l, s);
    // The first step has a zero prior mean, so its second moment enters uncentred; V receives no
    // jitter, unlike each Q below.
    double F = log_det(V) + trace_solve(V, E[0]);
    for (int t = 1; t < lm.n; ++t) {
        Dense Qj = lm.Q(t - 1, l, s);
        for (int i = 0; i < D; ++i) Qj(i, i) += jitter;
        const Dense Phi = lm.Phi(t - 1, l);
        // These terms are tr(Q^-1 E[d d^T]) for d = x_t - Phi x_(t-1). The two cross terms merge
        // into one doubled trace because Q^-1 is symmetric, and the last term is rotated inside
        // the trace to Phi^T Q^-1 Phi E_(t-1).
        const Dense X = outer_plus(mo.m[t], mo.m[t - 1], mo.C[t - 1]);
        const Dense QinvPhi = testing::cholesky_solve(testing::cholesky(Qj), Phi);
        F +=
            log_det(Qj) + trace_solve(Qj, E[t]) -
            2 * trace_solve(Qj, testing::multiply(X, testing::transpose(Phi))) +
            trace(testing::multiply(testing::multiply(testing::transpose(Phi), QinvPhi), E[t - 1]));
    }
    for (int t = 0; t < lm.n; ++t) {
        // Expected squared residual of the first component: y = 2, mean 1 and variance 0.5 give 4
        // - 4 + 1.5 = 1.5, which is (2 - 1)^2 + 0.5.
        const double e = y[t] * y[t] - 2 * y[t] * mo.m[t][0] + E[t](0, 0);
        F += std::log(s2) + e / s2;
    }
    return F;
}

MaximizationResult run_core(const LinearModel& lm, const Moments& mo, const std::vector<double>& y,
                            const double hyp[3], double jitter)
{
    const double l = std::exp(hyp[0]), s = std::exp(hyp[1]);
    Columns means, covs, lags, phis, qs, dVl, dVs, dPhil, dQl, dQs;
    for (int t = 0; t < lm.n; ++t) {
        means.add(mo.m[t]);
        covs.add(mo.P[t]);
    }
    for (const Dense& C : mo.C) lags.add(C);
    // These derivatives are in lambda and Sigvar themselves, while the test differences over their
    // logarithms, so the returned gradient has to include the factors lambda and Sigvar.
    dVl.add(LinearModel::combine(s, lm.V1, 0.0, lm.V1));
    dVs.add(LinearModel::combine(1.0, lm.V0, l, lm.V1));
    const Dense unused(lm.D, lm.D);  // record 0 has no gap derivatives
    // The placeholder shifts the derivative tables by one against the model's: gap k is entry k in
    // phis and qs but record k + 1 here.
    dPhil.add(unused);
    dQl.add(unused);
    dQs.add(unused);
    for (int k = 0; k + 1 < lm.n; ++k) {
        phis.add(lm.Phi(k, l));
        qs.add(lm.Q(k, l, s));
        dPhil.add(lm.Phi1[k]);
        dQl.add(LinearModel::combine(s, lm.Q1[k], 0.0, lm.Q1[k]));
        dQs.add(LinearModel::combine(1.0, lm.Q0[k], l, lm.Q1[k]));
    }
    // Kept in a named local because the model stores only a pointer to it.
    const std::vector<double> V = testing::to_column_major(lm.V(l, s));
    const StateSpaceModel model{lm.D, lm.n, ColumnMajorMatrix{V.data(), lm.D, lm.D},
                                phis.sequence(), qs.sequence()};
    const SmoothedMoments moments{means.sequence(), covs.sequence(), lags.sequence()};
    const ModelDerivatives d{dVl.sequence(), dVs.sequence(), dPhil.sequence(), dQl.sequence(),
                             dQs.sequence()};
    std::vector<std::string> lines;
    const WarningSink sink{&lines, [](void* self, const char* line) {
                               static_cast<std::vector<std::string>*>(self)->emplace_back(line);
                           }};
    const MaximizationResult r =
        maximization_objective(model, hyp, y.data(), moments, d, jitter, sink);
    EXPECT_TRUE(lines.empty());
    return r;
}

// Objective against its definition and gradient against central differences of the core's own
// objective, for dimensions 1 to 4 and non-symmetric transition derivatives.
TEST(MaximizationObjective, AgreesWithDefinitionAndFiniteDifferences)
{
    for (int D = 1; D <= 4; ++D) {
        // A jitter of 1e-4 is large against the 1e-10 tolerance on the objective, so where it is
        // added is tested as well.
        for (double jitter : {1e-10, 1e-4}) {
            const LinearModel lm(D, 7, 50 + D);
            const Moments mo = random_moments(D, 7, 60 + D);
            const std::vector<double> y = testing::random_vector(7, 70 + D);
            const double hyp[3] = {-0.3, 0.2, -1.1};
            const MaximizationResult r = run_core(lm, mo, y, hyp, jitter);
            const double want = direct_objective(lm, mo, y, hyp, jitter);
            EXPECT_NEAR(r.objective, want, 1e-10 * std::abs(want)) << "D = " << D;
            for (int k = 0; k < 3; ++k) {
                // The truncation error of a central difference shrinks with h squared, here 1e-10,
                // while rounding grows as h falls; the 1e-6 tolerance leaves room for both.
                const double h = 1e-5;
                double up[3] = {hyp[0], hyp[1], hyp[2]}, down[3] = {hyp[0], hyp[1], hyp[2]};
                up[k] += h;
                down[k] -= h;
                const double fd = (run_core(lm, mo, y, up, jitter).objective -
                                   run_core(lm, mo, y, down, jitter).objective) /
                                  (2 * h);
                EXPECT_NEAR(r.gradient[static_cast<std::size_t>(k)], fd,
                            1e-6 * std::max(1.0, std::abs(fd)))
                    << "D = " << D << ", entry " << k;
            }
        }
    }
}

// With n = 0 the targets are null and the sequences default-built, so the zeros must come back
// without reading any of them.
TEST(MaximizationObjective, NoStepsGiveZero)
{
    const double V = 1.0, hyp[3] = {0, 0, 0};
    const StateSpaceModel model{1, 0, ColumnMajorMatrix{&V, 1, 1}, {}, {}};
    // FAIL() may only be used in a function returning void, which this lambda is.
    const WarningSink sink{nullptr, [](void*, const char*) { FAIL() << "no warning expected"; }};
    const MaximizationResult r = maximization_objective(model, hyp, nullptr, SmoothedMoments{},
                                                        ModelDerivatives{}, 1e-10, sink);
    EXPECT_EQ(r.objective, 0.0);
    EXPECT_EQ(r.gradient, (std::array<double, 3>{0.0, 0.0, 0.0}));
}

}  // namespace
}  // namespace markovgp
