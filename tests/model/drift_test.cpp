// Every kernel's drift against its own steps: exp(F dt) is the transition A(dt), and a kernel
// that says it is differentiable has k'(0) = H F P0 H' = 0, as a symmetric, smooth k must.
#include "model/kernels/kernels.hpp"

#include <gtest/gtest.h>
#include <unsupported/Eigen/MatrixFunctions>

#include <cmath>
#include <vector>

namespace markovgp::model {
namespace {

// theta reaches set_params as a bare pointer, so an entry must list as many values as its kernel
// has parameters, in the kernel's order.
struct KernelAt {
    const char* name;
    int code, option;
    std::vector<double> theta;
    bool differentiable;
};

// The oscillator rows differ in their second value alone, which puts them on either side of
// critical damping: the decay rate 2 / (2 * 3) = 0.33 is below the frequency 2, while 2 / (2 *
// 0.2) = 5 is above it.
const KernelAt kernels[] = {
    {"matern12", kMatern12, 0, {1.3, 0.7}, false},
    {"matern32", kMatern32, 0, {1.3, 0.7}, true},
    {"matern52", kMatern52, 0, {0.9, 1.4}, true},
    {"matern72", kMatern72, 0, {2.1, 0.6}, true},
    {"sqexp", kSquaredExponential, 0, {0.8, 1.2}, true},
    {"ratquad", kRationalQuadratic, 3, {1.1, 0.9, 1.7}, true},
    {"periodic", kPeriodic, 4, {2.5, 0.9, 1.1}, true},
    {"oscillator under-damped", kOscillator, 0, {2.0, 3.0, 0.8}, true},
    {"oscillator over-damped", kOscillator, 0, {2.0, 0.2, 0.8}, true},
    {"cosine", kCosine, 0, {3.0, 1.3}, true},
    {"constant", kConstant, 0, {1.7}, true},
    {"linear", kLinear, 0, {0.5, 0.3}, true},
};

TEST(Drift, GeneratesEveryKernelsTransitions)
{
    for (const KernelAt& k : kernels) {
        SCOPED_TRACE(k.name);
        const auto leaf = make_leaf(k.code, k.option);
        leaf->set_params(k.theta.data());
        EXPECT_EQ(leaf->differentiable(), k.differentiable);
        for (int b = 0; b < leaf->block_count(); ++b) {
            const int d = leaf->block_dim(b);
            Matrix F(d, d), A(d, d), Q(d, d), P0(d, d);
            RowVector H(d);
            leaf->drift(b, F);
            for (const double dt : {1e-3, 0.3, 2.0}) {
                leaf->step(b, dt, A, Q, nullptr, nullptr);
                const Matrix expected = (F * dt).exp();
                // Absolute for small entries and relative for large ones, so that a transition
                // whose entries grow with dt is not held to a fixed 1e-9.
                EXPECT_LT((A - expected).cwiseAbs().maxCoeff(),
                          1e-9 * (1 + A.cwiseAbs().maxCoeff()))
                    << "block " << b << ", dt " << dt;
            }
            leaf->initial(b, H, P0, nullptr);
            // The slope below is that of H A(tau) P0 H' at tau = 0, which describes the kernel at
            // all inputs only if P0 is the stationary covariance.
            if (!leaf->stationary()) continue;
            const double slope_at_zero = (H * F * P0 * H.transpose())(0, 0);
            const double variance = (H * P0 * H.transpose())(0, 0);
            // matern12 is 0.7 exp(-r / 1.3), whose slope at zero is -0.7 / 1.3 = -0.54, well past
            // the bound 0.1 * 0.7 = 0.07.
            if (k.differentiable)
                EXPECT_NEAR(slope_at_zero, 0, 1e-10 * (1 + variance)) << "block " << b;
            else
                EXPECT_GT(std::abs(slope_at_zero), 0.1 * variance) << "block " << b;
        }
    }
}

}  // namespace
}  // namespace markovgp::model
