// The squared exponential's state-space approximation: its kernel against the exact formula at
// the documented error, its steps against a Van Loan matrix exponential, and the step laws.
#include "model/kernels/squared_exponential.hpp"
#include "leaf_checks.hpp"

#include <Eigen/Eigenvalues>
#include <unsupported/Eigen/MatrixFunctions>

#include <cmath>
#include <limits>
#include <string>

namespace markovgp::model {
namespace {

using testing::implied_kernel;
using testing::leaf_at;
using testing::LeafFactory;
using testing::relative_difference;

// span 0: none given (the time scale fitted over every lag).
LeafFactory squared_exponential(int order, double span = 0)
{
    return [order, span] {
        auto leaf = make_squared_exponential(order);
        leaf->set_span(span);
        return leaf;
    };
}

// max over lags |k_n(tau) / s2 - exp(-tau^2 / (2 ell^2))|, the measure the source documents.
double approximation_error(const Leaf& leaf, double ell, double s2)
{
    double worst = 0;
    for (int i = 0; i <= 4000; ++i) {
        const double tau = 8.0 * ell * i / 4000, u = tau / ell;
        worst = std::max(worst, std::abs(implied_kernel(leaf, tau) / s2 - std::exp(-u * u / 2)));
    }
    return worst;
}

TEST(SquaredExponential, KernelWithinTheDocumentedErrorOfEachOrder)
{
    // With no span: the time scale fitted over every lag.
    const double documented[] = {5.55e-2, 2.45e-2, 1.14e-2, 5.41e-3, 2.59e-3, 1.24e-3, 6.01e-4,
                                 2.91e-4, 1.41e-4, 6.88e-5, 3.35e-5, 1.64e-5, 8.00e-6, 3.92e-6,
                                 1.92e-6, 9.41e-7, 4.62e-7, 2.27e-7, 1.12e-7};
    const double ell = 1.7, s2 = 2.5;
    for (int order = 2; order <= 20; ++order) {
        const auto leaf = leaf_at(squared_exponential(order), {ell, s2});
        EXPECT_NEAR(implied_kernel(*leaf, 0), s2, 1e-14 * s2) << "order " << order;
        EXPECT_LE(approximation_error(*leaf, ell, s2), documented[order - 2] * 1.005)
            << "order " << order;
    }
    // The default is order 6.
    EXPECT_EQ(make_squared_exponential(0)->block_dim(0), 6);
}

// The independent reference: Van Loan, expm([-F, W; 0, F'] s) = [*, G; 0, e^{F' s}] with
// A = e^{F s} and Q = A G, where e^{-F s} is still moderate (|F| s up to 20); past that the
// direct exponential and Q = I - A A', which lose nothing once Q is of the state's scale (P0 =
// I).
void reference_step(const detail::UnitSquaredExponential& unit, double s, Eigen::MatrixXd& A,
                    Eigen::MatrixXd& Q)
{
    const int n = unit.order();
    if (s * unit.drift().norm() > 20) {
        A = (Eigen::MatrixXd(unit.drift()) * s).exp();
        Q = Eigen::MatrixXd::Identity(n, n) - A * A.transpose();
        return;
    }
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(2 * n, 2 * n);
    M.topLeftCorner(n, n) = -unit.drift();
    M.topRightCorner(n, n) = unit.noise_factor() * unit.noise_factor().transpose();
    M.bottomRightCorner(n, n) = unit.drift().transpose();
    const Eigen::MatrixXd E = (M * s).exp();
    A = E.bottomRightCorner(n, n).transpose();
    Q = A * E.topRightCorner(n, n);
}

TEST(SquaredExponential, StepsMatchAnIndependentExponentialAndScaleWithTheHyperparameters)
{
    // Time runs at c / ell, c the time scale fitted over the span in length-scales.
    const double ell = 0.4, s2 = 3.0;
    for (int order : {2, 6, 10, 20})
        for (double span : {0.0, 0.1, 3.0}) {
            const detail::UnitSquaredExponential unit(order);
            const auto leaf = leaf_at(squared_exponential(order, span), {ell, s2});
            const double c = detail::unit_kernel_table(order).time_scale(span / ell, nullptr);
            for (double s : {0.01, 0.2, 0.9, 3.0, 20.0}) {
                Eigen::MatrixXd A, Q;
                reference_step(unit, s, A, Q);
                const auto step = testing::step_of(*leaf, 0, s * ell / c);
                // Relative to A's entries until they have decayed far below the state's scale, 1.
                const double scale = std::max(A.cwiseAbs().maxCoeff(), 1e-3);
                EXPECT_LE((step.A - A).cwiseAbs().maxCoeff(), 1e-11 * scale)
                    << "order " << order << " s " << s;
                EXPECT_LE(relative_difference(step.Q, s2 * Q), 1e-11)
                    << "order " << order << " s " << s;
            }
        }
}

TEST(SquaredExponential, StationaryAndComposingFromTinyToHugeGaps)
{
    for (int order : {2, 6, 10, 20}) {
        const auto leaf = leaf_at(squared_exponential(order), {0.5, 1.3});
        for (double dt : {1e-8, 1e-3, 0.2, 1.5, 40.0, 500.0})
            testing::expect_stationary(*leaf, dt, 1e-13);
        for (double s : {5e-9, 1e-4, 0.3, 2.0, 60.0}) testing::expect_semigroup(*leaf, s, s, 1e-12);
        testing::expect_semigroup(*leaf, 0.05, 0.77, 1e-12);
    }
}

// At gaps far below the length-scale the entries of Q span many decades; each must keep its
// own relative accuracy, which one computed as P0 - A P0 A' would lose.
TEST(SquaredExponential, TinyGapNoiseKeepsEveryEntrysRelativeAccuracy)
{
    for (int order : {3, 6, 10, 20}) {
        const auto leaf = leaf_at(squared_exponential(order), {2.0, 1.0});
        for (double dt : {2e-8, 2e-5}) {
            const auto S = testing::step_of(*leaf, 0, dt), SS = testing::step_of(*leaf, 0, 2 * dt);
            const Matrix composed = S.A * S.Q * S.A.transpose() + S.Q;
            const double worst = ((composed - SS.Q).array() / SS.Q.array()).abs().maxCoeff();
            EXPECT_LE(worst, 1e-11) << "order " << order << " dt " << dt;
            EXPECT_GT(SS.Q.cwiseAbs().minCoeff(), 0) << "order " << order << " dt " << dt;
        }
    }
}

TEST(SquaredExponential, DerivativesMatchCentralDifferences)
{
    // With a span the time scale moves with the length-scale, and the derivatives carry it.
    for (int order : {2, 6, 10, 20})
        for (double span : {0.0, 0.05, 0.8, 5.0})
            for (double dt : {1e-3, 0.3, 2.5})
                testing::expect_derivatives(squared_exponential(order, span), {0.8, 1.9}, dt, 1e-7);
}

TEST(SquaredExponential, ZeroAndHugeGaps)
{
    const auto leaf = leaf_at(squared_exponential(6), {0.7, 2.0});
    const auto zero = testing::step_of(*leaf, 0, 0.0, true);
    EXPECT_EQ(zero.A, Matrix::Identity(6, 6));
    EXPECT_EQ(zero.Q, Matrix::Zero(6, 6));
    for (const Matrix& d : zero.dA) EXPECT_EQ(d, Matrix::Zero(6, 6));
    for (double dt : {7e2, 1e5, 1e300, std::numeric_limits<double>::infinity()}) {
        const auto far = testing::step_of(*leaf, 0, dt, true);
        EXPECT_LE(far.A.cwiseAbs().maxCoeff(), 1e-50) << dt;
        EXPECT_LE(relative_difference(far.Q, 2.0 * Matrix::Identity(6, 6)), 1e-15) << dt;
        for (const Matrix& d : far.dA) EXPECT_TRUE(d.allFinite()) << dt;
        for (const Matrix& d : far.dQ) EXPECT_TRUE(d.allFinite()) << dt;
    }
    // A tiny length-scale makes dt / ell overflow: still finite.
    const auto sharp = leaf_at(squared_exponential(6), {1e-310, 1.0});
    const auto far = testing::step_of(*sharp, 0, 1e10, true);
    EXPECT_TRUE(far.A.allFinite() && far.Q.allFinite() && far.dA[0].allFinite() &&
                far.dQ[0].allFinite());
}

// The covariance matrix the state-space form implies on scattered inputs is positive definite.
TEST(SquaredExponential, ImpliedCovarianceIsPositiveDefinite)
{
    for (int order : {2, 6, 10, 20}) {
        const auto leaf = leaf_at(squared_exponential(order), {1.0, 1.0});
        const int m = 12;
        Eigen::MatrixXd K(m, m);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j) K(i, j) = implied_kernel(*leaf, 0.6 * std::abs(i - j));
        EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(K).eigenvalues().minCoeff(), 0)
            << "order " << order;
    }
}

void expect_model_error(const std::function<void()>& f, const std::string& words)
{
    try {
        f();
        ADD_FAILURE() << "no ModelError for " << words;
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("sqexp"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
    }
}

TEST(SquaredExponential, RejectsHyperparametersAndOrdersOutOfDomain)
{
    const auto leaf = make_squared_exponential(0);
    for (const auto& theta : {std::vector<double>{0.0, 1.0}, std::vector<double>{-1.0, 1.0}})
        expect_model_error([&] { leaf->set_params(theta.data()); }, "length-scale");
    const double negative_variance[] = {1.0, -1e-12};
    expect_model_error([&] { leaf->set_params(negative_variance); }, "variance");
    for (int order : {-1, 1, 21})
        expect_model_error([&] { make_squared_exponential(order); }, "order");
    const double zero_variance[] = {1.0, 0.0};
    EXPECT_NO_THROW(leaf->set_params(zero_variance));
    EXPECT_EQ(std::string(make_leaf(kSquaredExponential, 4)->name()), "sqexp");
    EXPECT_EQ(make_leaf(kSquaredExponential, 4)->block_dim(0), 4);
}

}  // namespace
}  // namespace markovgp::model

namespace markovgp::model {
namespace {

// max over 0 <= tau <= lags ell of |k_n(tau) / s2 - exp(-tau^2 / (2 ell^2))| on a fine grid of
// its own (past 8 length-scales both kernels are negligible).
double error_over(const Leaf& leaf, double ell, double s2, double lags)
{
    const double last = std::min(lags, 8.0);
    double worst = 0;
    for (int i = 0; i <= 3000; ++i) {
        const double u = last * i / 3000;
        worst =
            std::max(worst, std::abs(implied_kernel(leaf, u * ell) / s2 - std::exp(-u * u / 2)));
    }
    return worst;
}

// The automatic order over spans from a tenth of a length-scale to a thousand: the kernel at
// that order is within the tolerance over the span, the next lower order is not, and the leaf
// reports the error it has there.
TEST(SquaredExponential, ChosenOrderMeetsTheToleranceOverTheSpan)
{
    const double ell = 0.7, s2 = 1.9;
    for (const double tol : {1e-3, 1e-6})
        for (const double lags : {0.1, 0.3, 1.0, 10.0, 1e3}) {
            const double theta[] = {ell, s2};
            const int n = squared_exponential_required_option(theta, lags * ell, tol);
            ASSERT_LT(n, 20) << "lags " << lags << " tol " << tol;
            auto leaf = make_squared_exponential(n);
            leaf->set_span(lags * ell);
            leaf->set_params(theta);
            const double direct = error_over(*leaf, ell, s2, lags);
            EXPECT_LE(direct, tol) << "lags " << lags << " tol " << tol;
            EXPECT_NEAR(leaf->approximation_error(), direct, 0.05 * direct) << "lags " << lags;
            if (n > 2) {
                const auto lower = leaf_at(squared_exponential(n - 1), {ell, s2});
                EXPECT_GT(error_over(*lower, ell, s2, lags), 0.95 * tol) << "lags " << lags;
            }
        }
    // 1e-9 is beyond order 20 over a length-scale: the largest, which reports its 1.5e-7.
    const double theta[] = {1.0, 1.0};
    EXPECT_EQ(squared_exponential_required_option(theta, 5, 1e-9), 20);
}

}  // namespace
}  // namespace markovgp::model

namespace markovgp::model {
namespace {

// The shared table of each order's unit kernel against the state-space step itself, between
// grid points and beyond the table's end (where the kernel must have decayed as it claims).
TEST(SquaredExponential, UnitKernelTableMatchesTheSteps)
{
    for (int n = detail::kMinSquaredExponentialOrder; n <= detail::kMaxSquaredExponentialOrder;
         ++n) {
        const detail::UnitSquaredExponential unit(n);
        const detail::UnitKernelTable& table = detail::unit_kernel_table(n);
        Matrix A(n, n), Q(n, n);
        for (const double s : {0.0, 1e-3, 0.3 + 1e-7, 1.234567, 2.5, 7.77, 11.9, 30.1, 63.99}) {
            unit.propagate(s, A, Q, nullptr, nullptr);
            EXPECT_NEAR(table(s), A(0, 0), 1e-11) << "order " << n << ", s = " << s;
        }
        unit.propagate(64, A, Q, nullptr, nullptr);
        EXPECT_LT(std::abs(A(0, 0)), 1e-20) << "order " << n;
        EXPECT_EQ(table(64), 0);
    }
}

}  // namespace
}  // namespace markovgp::model
