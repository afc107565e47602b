// Every kernel of the table against what its row says of it and against the textbook: its
// drift generates its steps, its steps are stationary and compose, its derivatives match central
// differences, it implies the textbook covariance, and its evidence is the dense GP's. The sweep
// runs over the table, with each kernel's points from kernel_cases.hpp.
#include "model/kernels/kernel_table.hpp"
#include "kernel_cases.hpp"
#include "leaf_checks.hpp"
#include "model/composed_model.hpp"
#include "model/description.hpp"
#include "model/model_evidence.hpp"

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

using testing::KernelCase;
using testing::KernelPoint;

// Checked in both directions: a row without a parameter set fails, and so does a parameter set
// whose code has left the table.
TEST(KernelTable, EveryKernelHasATestParameterSet)
{
    for (const KernelRow& row : kernel_table()) {
        const KernelCase* c = testing::find_case(row.code);
        // Fatal, unlike the checks around it, because the next one dereferences c.
        ASSERT_NE(c, nullptr) << row.name << " (code " << row.code
                              << ") has no parameter set in tests/model/kernel_cases.hpp";
        EXPECT_FALSE(c->points.empty()) << row.name;
    }
    for (const KernelCase& c : testing::kernel_cases())
        EXPECT_NE(find_kernel(c.code), nullptr) << "a parameter set for code " << c.code;
}

TEST(KernelTable, CodesAndNamesAreUniqueAndCodesIncrease)
{
    std::set<std::string> names;
    // Starting from 0 also requires the first code to be positive, which keeps 0 free to mean no
    // kernel.
    int last = 0;
    for (const KernelRow& row : kernel_table()) {
        EXPECT_GT(row.code, last) << row.name;
        EXPECT_LT(row.code, kSum) << row.name << ": codes from 100 on are composites";
        last = row.code;
        // Names and aliases go into one set, so an alias may not repeat another row's name, nor
        // its own row's.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        for (const char* alias : row.aliases) EXPECT_TRUE(names.insert(alias).second) << alias;
    }
    for (const char* toolbox_own : {"noise", "scale", "sum", "product"})
        EXPECT_EQ(names.count(toolbox_own), 0u) << toolbox_own;
}

TEST(KernelTable, UnknownCodesNameNoKernel)
{
    // Codes increase along the table, so the last row has the largest and one more belongs to no
    // row.
    const int past_the_last = kernel_table().back().code + 1;
    for (int code : {0, -1, past_the_last, 99, int{kSum}, int{kScale}}) {
        EXPECT_EQ(find_kernel(code), nullptr) << code;
        EXPECT_THROW(make_leaf(code, 0), ModelError) << code;
        // Unlike make_leaf, this does not throw on an unknown code but answers 0.
        EXPECT_EQ(required_option(code, nullptr, 1.0, 1e-6), 0) << code;
    }
}

// The parameter is a kernel's code; row and parameter set are looked up from it, so a kernel added
// to the table joins the sweep without a change here.
class KernelSweep : public ::testing::TestWithParam<int> {
protected:
    const KernelRow& row() const { return *find_kernel(GetParam()); }
    const KernelCase& kernel_case() const
    {
        const KernelCase* c = testing::find_case(GetParam());
        // Ends the test with a message where a null case would otherwise be dereferenced.
        if (c == nullptr) throw std::logic_error("no parameter set");
        return *c;
    }
    // Every leaf is set for the lags the sweep looks at, as the commands set it for their inputs.
    static constexpr double span = 8;
    // Gives a new leaf on each call, for checks that need the kernel at more than one theta. Code
    // and option are captured by value, so the closure does not depend on the fixture or on p.
    testing::LeafFactory factory(const KernelPoint& p) const
    {
        const int code = GetParam(), option = p.option;
        return [code, option] {
            auto leaf = make_leaf(code, option);
            leaf->set_span(span);
            return leaf;
        };
    }
    std::unique_ptr<Leaf> leaf_at(const KernelPoint& p) const
    {
        return testing::leaf_at(factory(p), p.theta);
    }
};

TEST_P(KernelSweep, LeafIsWhatItsRowSays)
{
    const KernelRow& r = row();
    // An order's unit marks a kernel that is approximated: the rule for the required option, the
    // option's text and is_approximate must be there with it or be absent with it.
    EXPECT_EQ(r.order.unit != nullptr, r.required != nullptr) << r.name;
    EXPECT_EQ(r.order.unit != nullptr, r.option_text != nullptr) << r.name;
    EXPECT_EQ(is_approximate(r.code), r.order.unit != nullptr) << r.name;
    if (r.order.unit != nullptr) {
        EXPECT_LE(1, r.order.lowest) << r.name;
    }
    EXPECT_LE(r.order.lowest, r.order.highest) << r.name;
    for (const KernelPoint& p : kernel_case().points) {
        SCOPED_TRACE(p.label);
        const auto leaf = leaf_at(p);
        EXPECT_EQ(std::string(leaf->name()), r.name);
        // Fatal, as the later checks hand theta over by pointer and rely on its having one value
        // per parameter.
        ASSERT_EQ(leaf->param_count(), static_cast<int>(r.params.size()));
        ASSERT_EQ(p.theta.size(), r.params.size());
        EXPECT_EQ(leaf->stationary(), r.stationary);
        EXPECT_EQ(leaf->differentiable(), r.differentiable);
    }
    // The table's fixed orders are the ones the engine builds.
    if (r.order.unit != nullptr) {
        // Both ends of the range must build, so that the limits the row states are ones make_leaf
        // accepts.
        for (int option : {r.order.lowest, r.order.highest})
            EXPECT_NO_THROW(make_leaf(r.code, option)) << r.name << " " << option;
    }
}

// exp(F dt) is the transition A(dt), and a kernel that says it is differentiable has
// k'(0) = H F P0 H' = 0, as a symmetric, smooth k must.
TEST_P(KernelSweep, DriftGeneratesTheTransitions)
{
    for (const KernelPoint& p : kernel_case().points) {
        SCOPED_TRACE(p.label);
        const auto leaf = leaf_at(p);
        for (int b = 0; b < leaf->block_count(); ++b) {
            const int d = leaf->block_dim(b);
            Matrix F(d, d), A(d, d), Q(d, d), P0(d, d);
            RowVector H(d);
            // The drift does not depend on dt, so one F serves the three lags.
            leaf->drift(b, F);
            for (const double dt : {1e-3, 0.3, 2.0}) {
                leaf->step(b, dt, A, Q, nullptr, nullptr);
                const Matrix expected = (F * dt).exp();
                EXPECT_LT((A - expected).cwiseAbs().maxCoeff(),
                          1e-9 * (1 + A.cwiseAbs().maxCoeff()))
                    << "block " << b << ", dt " << dt;
            }
            leaf->initial(b, H, P0, nullptr);
            // A trend still has its transitions checked above; without a stationary P0 the slope
            // at zero is not a property of the kernel.
            if (!leaf->stationary()) continue;
            const double slope_at_zero = (H * F * P0 * H.transpose())(0, 0);
            const double variance = (H * P0 * H.transpose())(0, 0);
            if (row().differentiable) {
                EXPECT_NEAR(slope_at_zero, 0, 1e-10 * (1 + variance)) << "block " << b;
            } else {
                EXPECT_GT(std::abs(slope_at_zero), 0.1 * variance) << "block " << b;
            }
        }
    }
}

TEST_P(KernelSweep, StepsAreStationaryAndCompose)
{
    for (const KernelPoint& p : kernel_case().points) {
        SCOPED_TRACE(p.label);
        const auto leaf = leaf_at(p);
        // Lag 0 is what a repeated input gives, and 1e-7 is small enough that differences of
        // nearly equal terms could lose their digits.
        for (double dt : {0.0, 1e-7, 0.3, 2.0}) {
            if (row().stationary) testing::expect_stationary(*leaf, dt, 1e-12);
            // The second lag is unequal to the first except at 0: 0.3 goes with 0.21, and 2.0 with
            // 1.4.
            testing::expect_semigroup(*leaf, dt, 0.7 * dt, 1e-10);
        }
        testing::expect_derivative_semigroup(*leaf, 1e-5, 2e-5, 1e-8);
        testing::expect_derivative_semigroup(*leaf, 0.4, 1.1, 1e-9);
    }
}

TEST_P(KernelSweep, DerivativesMatchCentralDifferences)
{
    for (const KernelPoint& p : kernel_case().points) {
        SCOPED_TRACE(p.label);
        // The check takes the factory and theta, not a finished leaf, because central differences
        // need the kernel at shifted parameters. Tolerance and step come from the point, as a
        // fitted approximation is rougher under a small step.
        for (double dt : {0.05, 0.7, 3.0})
            testing::expect_derivatives(factory(p), p.theta, dt, p.derivative_error,
                                        p.difference_step);
    }
}

// H A(tau) P0 H' against the covariance at lag tau; a trend that is not stationary is checked
// by the dense evidence below.
TEST_P(KernelSweep, ImpliesTheTextbookKernel)
{
    if (!row().stationary) GTEST_SKIP() << "not stationary";
    for (const KernelPoint& p : kernel_case().points) {
        SCOPED_TRACE(p.label);
        const auto leaf = leaf_at(p);
        // The covariance at lag 0, which makes kernel_error a relative bound: sqexp at its default
        // order may miss by 3e-3 * 1.2 = 3.6e-3.
        const double variance = kernel_case().kernel(p.theta.data(), 0, 0, 0);
        double worst = 0;
        for (double tau = 0; tau <= span; tau += 0.05)
            worst = std::max(worst, std::abs(testing::implied_kernel(*leaf, tau) -
                                             kernel_case().kernel(p.theta.data(), 0, tau, 0)));
        EXPECT_LE(worst, p.kernel_error * variance);
    }
}

// -log N(y; 0, K + noise I) by a Cholesky factor of the dense covariance.
double dense_evidence(const Matrix& K, const std::vector<double>& y, double noise)
{
    const int n = static_cast<int>(y.size());
    // The noise keeps C positive definite, as the factorisation needs, even where a repeated input
    // gives K two equal rows.
    const Matrix C = K + noise * Matrix::Identity(n, n);
    const Eigen::VectorXd yv = Eigen::Map<const Eigen::VectorXd>(y.data(), n);
    const Eigen::LLT<Matrix> llt(C);
    // C = L L', so log|C| is twice the sum of the logs of L's diagonal: for the 1 by 1 matrix 4, L
    // = 2 and 2 log 2 = log 4. Summing logs also avoids the overflow or underflow of a
    // determinant's product.
    const double log_det = 2 * llt.matrixLLT().diagonal().array().log().sum();
    return 0.5 * (yv.dot(llt.solve(yv)) + log_det + n * std::log(2 * testing::textbook::pi));
}

TEST_P(KernelSweep, EvidenceIsTheDenseTextbookGPs)
{
    // The seed is fixed, so every kernel meets the same data and the evidence_error of its points
    // stays meaningful.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> z;
    std::vector<double> x, y;
    // Inputs stay within 0 .. 6, so no lag exceeds the span of 8 that the model is set for.
    for (int i = 0; i < 40; ++i) x.push_back(6 * u(gen));
    std::sort(x.begin(), x.end());
    // Done after sorting, so the order holds, and before y is drawn, so the two equal inputs get
    // different noise. The model must then take a step of length 0.
    x[12] = x[11];  // a repeated input
    for (double xi : x) y.push_back(std::sin(xi) + 0.3 * z(gen));
    const double noise = 0.1;
    const int n = static_cast<int>(x.size());
    for (const KernelPoint& p : kernel_case().points) {
        SCOPED_TRACE(p.label);
        Matrix K(n, n);
        // x[0] is the smallest input after the sort and serves as the linear trend's origin;
        // stationary kernels ignore it.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                K(i, j) = kernel_case().kernel(p.theta.data(), x[i], x[j], x[0]);
        // A single kernel is described by two numbers, its code and its option, hence the length 2
        // below.
        const std::vector<double> description = {static_cast<double>(GetParam()),
                                                 static_cast<double>(p.option)};
        ComposedModel m(parse_description(description.data(), 2));
        m.set_span(span);
        std::vector<double> theta = p.theta;
        // The noise follows the kernel's own hyperparameters: matern12 is evaluated at {1.3, 0.7,
        // 0.1}.
        theta.push_back(noise);
        const Observations obs{x.data(), y.data(), nullptr, n};
        const double expected = dense_evidence(K, y, noise);
        // Both sides are -log p(y) with the constant n log(2 pi) / 2 included, about 36.8 for 40
        // points, so the tolerance is in absolute log units and leaves no offset free.
        EXPECT_NEAR(model_evidence(m, theta.data(), obs, nullptr), expected, p.evidence_error);
    }
}

std::vector<int> table_codes()
{
    std::vector<int> codes;
    for (const KernelRow& row : kernel_table()) codes.push_back(row.code);
    return codes;
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, KernelSweep, ::testing::ValuesIn(table_codes()),
                         [](const ::testing::TestParamInfo<int>& code) {
                             // The row's name becomes part of the test's name, where GoogleTest
                             // takes only letters, digits and underscores, so a table name with a
                             // space or hyphen would be refused.
                             return std::string(find_kernel(code.param)->name);
                         });

}  // namespace
}  // namespace markovgp::model
