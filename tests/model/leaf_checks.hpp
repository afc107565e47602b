// Checks every kernel's tests share: the covariance a leaf's state-space form implies, its
// stationarity, the semigroup law of its steps, and its derivatives against central differences.
#pragma once

#include "model/kernels/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace markovgp::model::testing {

using LeafFactory = std::function<std::unique_ptr<Leaf>()>;

inline std::unique_ptr<Leaf> leaf_at(const LeafFactory& make, const std::vector<double>& theta)
{
    auto leaf = make();
    leaf->set_params(theta.data());
    return leaf;
}

// Block b's step over dt, with its derivatives (dA, dQ hold param_count matrices each).
struct BlockStep {
    Matrix A, Q;
    std::vector<Matrix> dA, dQ;
};

inline BlockStep step_of(const Leaf& leaf, int b, double dt, bool derivatives = false)
{
    const int d = leaf.block_dim(b);
    const int K = leaf.param_count();
    BlockStep s{Matrix(d, d), Matrix(d, d), std::vector<Matrix>(K, Matrix(d, d)),
                std::vector<Matrix>(K, Matrix(d, d))};
    leaf.step(b, dt, s.A, s.Q, derivatives ? s.dA.data() : nullptr,
              derivatives ? s.dQ.data() : nullptr);
    return s;
}

struct BlockStart {
    RowVector H;
    Matrix P0;
    std::vector<Matrix> dP0;
};

inline BlockStart start_of(const Leaf& leaf, int b, bool derivatives = false)
{
    const int d = leaf.block_dim(b);
    const int K = leaf.param_count();
    BlockStart s{RowVector(d), Matrix(d, d), std::vector<Matrix>(K, Matrix(d, d))};
    leaf.initial(b, s.H, s.P0, derivatives ? s.dP0.data() : nullptr);
    return s;
}

// The covariance of f(t) and f(t + tau), tau >= 0, that a stationary leaf implies:
// sum over blocks of H A(tau) P0 H'.
inline double implied_kernel(const Leaf& leaf, double tau)
{
    double k = 0;
    for (int b = 0; b < leaf.block_count(); ++b) {
        const BlockStart s = start_of(leaf, b);
        k += (s.H * step_of(leaf, b, tau).A * s.P0 * s.H.transpose())(0, 0);
    }
    return k;
}

// max |X - Y| relative to max |Y| (absolute where Y vanishes).
inline double relative_difference(const Matrix& X, const Matrix& Y)
{
    const double scale = Y.cwiseAbs().maxCoeff();
    const double diff = (X - Y).cwiseAbs().maxCoeff();
    return scale > 0 ? diff / scale : diff;
}

// A P0 A' + Q = P0 for every block.
inline void expect_stationary(const Leaf& leaf, double dt, double tol)
{
    for (int b = 0; b < leaf.block_count(); ++b) {
        const BlockStart s = start_of(leaf, b);
        const BlockStep st = step_of(leaf, b, dt);
        EXPECT_LE(relative_difference(st.A * s.P0 * st.A.transpose() + st.Q, s.P0), tol)
            << leaf.name() << " block " << b << " dt " << dt;
    }
}

// The steps compose: A(s + t) = A(t) A(s) and Q(s + t) = A(t) Q(s) A(t)' + Q(t), entry by
// entry relative to the largest entry. For gaps far below the time-scales this checks that Q
// keeps its relative accuracy, which a difference of covariances would lose.
inline void expect_semigroup(const Leaf& leaf, double s, double t, double tol)
{
    for (int b = 0; b < leaf.block_count(); ++b) {
        const BlockStep S = step_of(leaf, b, s), T = step_of(leaf, b, t),
                        ST = step_of(leaf, b, s + t);
        EXPECT_LE(relative_difference(T.A * S.A, ST.A), tol)
            << leaf.name() << " block " << b << " A at " << s << " + " << t;
        EXPECT_LE(relative_difference(T.A * S.Q * T.A.transpose() + T.Q, ST.Q), tol)
            << leaf.name() << " block " << b << " Q at " << s << " + " << t;
    }
}

// dA, dQ and dP0 against central differences in each hyperparameter (relative step h).
inline void expect_derivatives(const LeafFactory& make, const std::vector<double>& theta, double dt,
                               double tol, double h = 1e-6)
{
    const auto leaf = leaf_at(make, theta);
    for (int b = 0; b < leaf->block_count(); ++b) {
        const BlockStep st = step_of(*leaf, b, dt, true);
        const BlockStart s0 = start_of(*leaf, b, true);
        for (int j = 0; j < leaf->param_count(); ++j) {
            std::vector<double> up = theta, down = theta;
            const double step = h * std::abs(theta[j]) + (theta[j] == 0 ? h : 0);
            up[j] += step;
            down[j] -= step;
            const auto lu = leaf_at(make, up), ld = leaf_at(make, down);
            const BlockStep su = step_of(*lu, b, dt), sd = step_of(*ld, b, dt);
            const Matrix fdA = (su.A - sd.A) / (2 * step), fdQ = (su.Q - sd.Q) / (2 * step);
            const Matrix fdP0 = (start_of(*lu, b).P0 - start_of(*ld, b).P0) / (2 * step);
            EXPECT_LE(relative_difference(st.dA[j], fdA), tol)
                << leaf->name() << " dA/d" << leaf->param_name(j) << " block " << b << " dt " << dt;
            EXPECT_LE(relative_difference(st.dQ[j], fdQ), tol)
                << leaf->name() << " dQ/d" << leaf->param_name(j) << " block " << b << " dt " << dt;
            EXPECT_LE(relative_difference(s0.dP0[j], fdP0), tol)
                << leaf->name() << " dP0/d" << leaf->param_name(j) << " block " << b;
        }
    }
}

// The semigroup law differentiated in each hyperparameter: dA(s + t) = dA(t) A(s) + A(t) dA(s)
// and dQ(s + t) = dA(t) Q(s) A(t)' + A(t) dQ(s) A(t)' + A(t) Q(s) dA(t)' + dQ(t), relative to
// the largest entry. Central differences cannot resolve dA for gaps far below the time-scales
// (A = I + O(dt) loses the digits of its change); this law checks the derivatives there.
inline void expect_derivative_semigroup(const Leaf& leaf, double s, double t, double tol)
{
    for (int b = 0; b < leaf.block_count(); ++b) {
        const BlockStep S = step_of(leaf, b, s, true), T = step_of(leaf, b, t, true),
                        ST = step_of(leaf, b, s + t, true);
        for (int j = 0; j < leaf.param_count(); ++j) {
            const Matrix dA = T.dA[j] * S.A + T.A * S.dA[j];
            const Matrix dQ = T.dA[j] * S.Q * T.A.transpose() + T.A * S.dQ[j] * T.A.transpose() +
                              T.A * S.Q * T.dA[j].transpose() + T.dQ[j];
            EXPECT_LE(relative_difference(dA, ST.dA[j]), tol)
                << leaf.name() << " dA/d" << leaf.param_name(j) << " block " << b << " at " << s
                << " + " << t;
            EXPECT_LE(relative_difference(dQ, ST.dQ[j]), tol)
                << leaf.name() << " dQ/d" << leaf.param_name(j) << " block " << b << " at " << s
                << " + " << t;
        }
    }
}

}  // namespace markovgp::model::testing
