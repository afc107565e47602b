// Matern kernels of half-integer smoothness nu = p + 1/2, p = 0 .. 3, as one state-space block
// each: the state is f and its first p derivatives, scaled (below).
//
// With lambda = sqrt(2 nu) / ell the drift has the single eigenvalue -lambda. The leaf works in
// the scaled state z_i = f^(i) / lambda^i, where every step depends on x = lambda dt alone:
//   A_z(x) = e^{-x} sum_{k <= p} x^k N^k / k!        (N = unit drift + I, nilpotent)
//   Q_z(x) = q1 integral_0^x g(v) g(v)' dv,           g(v) = e^{-v} sum_k v^k N^k e_p / k!
// so each entry of Q_z is a fixed combination of the regularised lower incomplete gamma functions
// P(n + 1, 2x), n <= 2p, of integer order. Writing P(n + 1, y) = P(2p + 1, y) + sum_{n < k <= 2p}
// t_k with t_k = e^{-y} y^k / k! turns it into C P(2p + 1, y) + sum_k D_k t_k with constant
// matrices C (the stationary covariance) and D_k. For small gaps the terms are positive and of
// increasing order in y, so Q keeps its relative accuracy where P0 - A P0 A' would lose every
// digit; one exponential per step serves A, Q and their derivatives. Orders 0 and 1, the common
// and benchmarked ones, have the same step written out entry by entry.
//
// The scaled state is also the one the leaf reports: its covariance s2 C holds no power of
// lambda, so inputs in any unit (length-scales from 1e-300 to 1e300) give the same steps, where
// f^(i)'s variances s2 lambda^(2i) C_ii would over- or underflow; H = e_0 observes f in both.
#pragma once

#include "model/leaf.hpp"

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

namespace markovgp::model::matern {

// Past this x = lambda dt, e^{-x} is zero in double precision: A = 0 and Q = P0 exactly.
inline constexpr double kFarGap = 750.0;
inline constexpr int kMaxSeriesTerms = 40;

// 1 / k for k < kInverseCount: the steps divide only by small integers.
inline constexpr int kInverseCount = 8 + kMaxSeriesTerms;
struct Inverses {
    double value[kInverseCount];
    constexpr Inverses() : value()
    {
        value[0] = 0;
        for (int k = 1; k < kInverseCount; ++k) value[k] = 1.0 / k;
    }
};
inline constexpr Inverses kInverse;

inline double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

// The unit-rate (lambda = 1) constants of one smoothness, built once per leaf.
template <int P>
struct UnitMatern {
    static constexpr int D = P + 1;  // state dimension
    static constexpr int M = 2 * P;  // highest incomplete-gamma index n
    using Mat = Eigen::Matrix<double, D, D>;
    using Vec = Eigen::Matrix<double, D, 1>;

    Mat G;                         // unit drift
    std::array<Mat, D> N_pow;      // N^k, k = 0 .. P
    std::array<Vec, D> noise_dir;  // N^k e_p, k = 0 .. P
    double q1;                     // unit white-noise density that makes Var z_0 = 1
    Mat C;                         // stationary covariance of z
    std::array<Mat, M + 1> Dk;     // D_k, k = 1 .. M (D_0 unused)

    UnitMatern()
    {
        // Unit drift G: companion matrix of (s + 1)^{P+1}.
        G = Mat::Zero();
        for (int i = 0; i < P; ++i) G(i, i + 1) = 1;
        for (int k = 0; k <= P; ++k) G(P, k) = -binomial(P + 1, k);
        const Mat N = G + Mat::Identity();
        N_pow[0] = Mat::Identity();
        for (int k = 1; k <= P; ++k) N_pow[k] = N_pow[k - 1] * N;
        for (int k = 0; k <= P; ++k) noise_dir[k] = N_pow[k].col(P);

        // g_0(v) = v^P e^{-v} / P!, so Var z_0 = q1 (2P)! / (P!^2 2^{2P+1}).
        q1 = factorial(P) * factorial(P) * std::ldexp(1.0, 2 * P + 1) / factorial(2 * P);

        // Q_z = sum_n c_n P(n + 1, 2x), c_n = q1 n! / 2^{n+1} sum_{k+l=n} a_k a_l' / (k! l!).
        std::array<Mat, M + 1> c;
        for (int n = 0; n <= M; ++n) {
            c[n] = Mat::Zero();
            for (int k = 0; k <= P; ++k) {
                const int l = n - k;
                if (l < 0 || l > P) continue;
                c[n] += noise_dir[k] * noise_dir[l].transpose() / (factorial(k) * factorial(l));
            }
            c[n] *= q1 * factorial(n) / std::ldexp(1.0, n + 1);
        }
        C = Mat::Zero();
        for (int n = 0; n <= M; ++n) C += c[n];
        Dk[0] = Mat::Zero();
        for (int k = 1; k <= M; ++k) Dk[k] = Dk[k - 1] + c[k - 1];
    }

    static double binomial(int n, int k)
    {
        return factorial(n) / (factorial(k) * factorial(n - k));
    }
};

template <int P>
class MaternLeaf final : public Leaf {
    using Unit = UnitMatern<P>;
    static constexpr int D = Unit::D;
    static constexpr int M = Unit::M;
    using Mat = typename Unit::Mat;
    using Vec = typename Unit::Vec;
    using MatMap = Eigen::Map<Mat>;

public:
    // What the passes compiled for this leaf alone (model/single_leaf_pass.hpp) size by.
    static constexpr int state_dim = D;
    static constexpr int hyperparameters = 2;

    static constexpr bool transition_depends_on(int j) { return j == 0; }  // not on s2
    static constexpr int scale_hyperparameter = 1;                         // s2
    // A = exp(x G) with x = lambda dt and G the unit drift: dA / d ell = -(x / ell) G A.
    static constexpr int time_scale_hyperparameter = 0;
    static constexpr std::array<double, D* D> unit_drift = [] {
        std::array<double, D * D> G{};
        double binomial = 1;  // (P + 1 choose k)
        for (int k = 0; k <= P; ++k) {
            if (k < P) G[static_cast<std::size_t>(k + (k + 1) * D)] = 1;
            G[static_cast<std::size_t>(P + k * D)] = -binomial;
            binomial = binomial * (P + 1 - k) / (k + 1);
        }
        return G;
    }();
    // -x / ell, the factor of G A in dA / d ell (0 past the far gap, where A = 0).
    double transition_rate_derivative(double dt) const
    {
        const double x = lambda_ * dt;
        return x < kFarGap ? -x * inv_ell_ : 0.0;
    }

    SingleLeafPass single_leaf_pass() const override;

    const char* name() const override
    {
        static const char* const names[] = {"matern12", "matern32", "matern52", "matern72"};
        return names[P];
    }
    int param_count() const override { return 2; }
    const char* param_name(int j) const override { return j == 0 ? "length-scale" : "variance"; }
    int block_count() const override { return 1; }
    int block_dim(int) const override { return D; }
    bool stationary() const override { return true; }

    // theta = (length-scale ell, variance s2).
    void set_params(const double* theta) override
    {
        const double ell = theta[0], s2 = theta[1];
        if (!(ell > 0)) fail("the length-scale must be positive");
        if (!(s2 >= 0)) fail("the variance must be non-negative");
        const double lambda = std::sqrt(2.0 * P + 1.0) / ell;
        if (!std::isfinite(lambda) || !std::isfinite(1 / ell))
            fail("the length-scale is too small to be represented (its inverse overflows)");
        lambda_ = lambda;
        s2_ = s2;
        inv_ell_ = 1 / ell;
    }

    void initial(int, RowVector& H, Matrix& P0, Matrix* dP0) const override
    {
        H.setZero();
        H(0) = 1;
        MatMap(P0.data()) = s2_ * unit_.C;
        if (dP0) write_P0_derivatives(dP0);
    }

    void step(int, double dt, Matrix& A, Matrix& Q, Matrix* dA, Matrix* dQ) const override
    {
        step_into(dt, A, Q, dA, dQ);
    }

    // The step on matrices of any storage with D x D entries, run-time or compile-time sizes:
    // the passes compiled for this leaf alone inline it (model/single_leaf_pass.hpp).
    template <class Out>
    void step_into(double dt, Out& A, Out& Q, Out* dA, Out* dQ) const
    {
        const double x = lambda_ * dt;
        if (!(x < kFarGap)) return far_step(A, Q, dA, dQ);
        if constexpr (P == 0)
            return step_matern12(x, A, Q, dA, dQ);
        else
            return step_from(x, std::exp(-x), A, Q, dA, dQ);
    }

    // For p >= 1, the step's one exponential e^{-lambda dt} (0 past the far gap, whose step
    // takes none) and the step given it: step_given(dt, step_exponential(dt), ...) is
    // step_into(dt, ...). The passes for this leaf alone make a block's exponentials apart from
    // its steps, where a call in the filter's loop sent every value it holds through memory.
    template <int Order = P, std::enable_if_t<(Order >= 1), int> = 0>
    double step_exponential(double dt) const
    {
        const double x = lambda_ * dt;
        return x < kFarGap ? std::exp(-x) : 0.0;
    }
    template <class Out>
    void step_given(double dt, double e, Out& A, Out& Q, Out* dA, Out* dQ) const
    {
        const double x = lambda_ * dt;
        if (!(x < kFarGap)) return far_step(A, Q, dA, dQ);
        return step_from(x, e, A, Q, dA, dQ);
    }

    // lambda G in the scaled state.
    void drift(int, Matrix& F) const override { MatMap(F.data()) = lambda_ * unit_.G; }
    bool differentiable() const override { return P > 0; }

private:
    // The step for p >= 1 given x = lambda dt < kFarGap and e = e^{-x}.
    template <class Out>
    void step_from(double x, double e, Out& A, Out& Q, Out* dA, Out* dQ) const
    {
        if constexpr (P == 1) return step_matern32(x, e, A, Q, dA, dQ);

        // E_k = e^{-x} x^k / k!, t_k = e^{-2x} (2x)^k / k!.
        double E[D], t[M + 1];
        E[0] = e;
        for (int k = 1; k <= P; ++k) E[k] = E[k - 1] * x * kInverse.value[k];
        const double y = 2 * x;
        t[0] = e * e;
        for (int k = 1; k <= M; ++k) t[k] = t[k - 1] * y * kInverse.value[k];

        Mat Az = E[0] * unit_.N_pow[0];
        for (int k = 1; k <= P; ++k) Az += E[k] * unit_.N_pow[k];
        Mat Qz = top_gamma_select(y, t) * unit_.C;
        for (int k = 1; k <= M; ++k) Qz += t[k] * unit_.Dk[k];

        MatMap(A.data()) = Az;
        MatMap(Q.data()) = s2_ * Qz;
        if (!dA) return;

        // Time scaling: dx / d ell = -x / ell; x A_z'(x) = sum_k (k - x) E_k N^k and
        // x Q_z'(x) = x q1 g g'.
        Mat xdAz = (-x * E[0]) * unit_.N_pow[0];
        Vec g = E[0] * unit_.noise_dir[0];
        for (int k = 1; k <= P; ++k) {
            xdAz += ((k - x) * E[k]) * unit_.N_pow[k];
            g += E[k] * unit_.noise_dir[k];
        }
        const Mat xdQz = (x * unit_.q1) * (g * g.transpose());
        MatMap(dA[0].data()) = (-inv_ell_) * xdAz;
        MatMap(dA[1].data()).setZero();
        MatMap(dQ[0].data()) = (-s2_ * inv_ell_) * xdQz;
        MatMap(dQ[1].data()) = Qz;
    }

    // The step for p = 0: A = e^{-x}, Q = s2 (1 - e^{-2x}). Below x = 1, 1 - e^{-2x} =
    // -m (2 + m) with m = expm1(-x) keeps its relative accuracy without a series; above it, e^{-x}
    // itself keeps the relative accuracy that 1 + m would lose.
    template <class Out>
    void step_matern12(double x, Out& A, Out& Q, Out* dA, Out* dQ) const
    {
        double e, qz;
        if (x < 1) {
            const double m = std::expm1(-x);
            e = 1 + m;
            qz = -m * (2 + m);
        } else {
            e = std::exp(-x);
            qz = 1 - e * e;
        }
        A(0, 0) = e;
        Q(0, 0) = s2_ * qz;
        if (!dA) return;
        dA[0](0, 0) = x * e * inv_ell_;
        dA[1](0, 0) = 0;
        dQ[0](0, 0) = -2 * s2_ * inv_ell_ * x * e * e;
        dQ[1](0, 0) = qz;
    }

    // The same step for p = 1 written out entry by entry: the benchmarks' kernel, on the hot
    // path of every evaluation. With e = e^{-x} (given), y = 2x and e2 = e^{-y}:
    //   A_z = e [1 + x, x; -x, 1 - x],
    //   Q_z = [P(3, y), e2 y^2 / 2; e2 y^2 / 2, P(3, y) + 2 e2 y],
    //   x A_z' = x e [-x, 1 - x; x - 1, x - 2],   x Q_z' = 4 x e2 [x; 1 - x] [x, 1 - x].
    template <class Out>
    void step_matern32(double x, double e, Out& A, Out& Q, Out* dA, Out* dQ) const
    {
        const double y = 2 * x, e2 = e * e;
        const double t[3] = {e2, e2 * y, e2 * y * y * 0.5};
        // Both forms of P(3, y), then a select: which one a gap takes varies from step to step
        // with irregular inputs, where a branch mispredicts and stalls the filter around it.
        const double series = t[2] * y * gamma3_ratio(y);
        const double complement = 1 - ((t[0] + t[1]) + t[2]);
        const double p3 = y < 1 ? series : complement;
        const double q01 = t[2], q11 = p3 + 2 * t[1];
        const double a00 = e * (1 + x), a01 = e * x, a11 = e * (1 - x);
        double* a = A.data();
        a[0] = a00;
        a[1] = -a01;
        a[2] = a01;
        a[3] = a11;
        const double s2 = s2_;
        double* q = Q.data();
        q[0] = s2 * p3;
        q[1] = q[2] = s2 * q01;
        q[3] = s2 * q11;
        if (!dA) return;

        // dA_z / d ell = -(1 / ell) x A_z', dQ_z / d ell = -(s2 / ell) x Q_z'.
        const double xe_ell = x * e * inv_ell_;
        double* da = dA[0].data();
        da[0] = x * xe_ell;
        da[1] = (1 - x) * xe_ell;
        da[2] = (x - 1) * xe_ell;
        da[3] = (2 - x) * xe_ell;
        double* da_s2 = dA[1].data();
        da_s2[0] = da_s2[1] = da_s2[2] = da_s2[3] = 0;
        const double w = 4 * x * e2, g0 = x, g1 = 1 - x, c = -s2 * inv_ell_ * w;
        double* dq = dQ[0].data();
        dq[0] = c * g0 * g0;
        dq[1] = dq[2] = c * g0 * g1;
        dq[3] = c * g1 * g1;
        double* dq_s2 = dQ[1].data();
        dq_s2[0] = p3;
        dq_s2[1] = dq_s2[2] = q01;
        dq_s2[3] = q11;
    }

    // P(3, y) / (e^{-y} y^3 / 2) = sum_{j >= 1} 2 y^{j-1} / (2 + j)! for y < 1, with terms up
    // to y^17 (the next is below 1e-18 relative), in Estrin's scheme: the terms are independent,
    // unlike the general series' dependent chain, which costs more than the step's exponential.
    static double gamma3_ratio(double y)
    {
        constexpr std::array<double, 18> a = [] {
            std::array<double, 18> c{};
            double inverse_factorial = 1.0 / 6;  // 1 / (i + 3)!
            for (int i = 0; i < 18; ++i) {
                c[static_cast<std::size_t>(i)] = 2 * inverse_factorial;
                inverse_factorial /= i + 4;
            }
            return c;
        }();
        const double y2 = y * y, y4 = y2 * y2, y8 = y4 * y4, y16 = y8 * y8;
        double p[9];
        for (int i = 0; i < 9; ++i) p[i] = a[2 * i] + a[2 * i + 1] * y;
        const double q0 = p[0] + p[1] * y2, q1 = p[2] + p[3] * y2;
        const double q2 = p[4] + p[5] * y2, q3 = p[6] + p[7] * y2;
        return ((q0 + q1 * y4) + (q2 + q3 * y4) * y8) + p[8] * y16;
    }

    [[noreturn]] void fail(const std::string& what) const
    {
        throw ModelError(std::string(name()) + ": " + what);
    }

    // top_gamma for the step's hot path (P >= 2): both forms evaluated and one selected, the
    // tail series as a fixed polynomial in Estrin's scheme, since a branch on y mispredicts with
    // irregular gaps and the series' loop with its test per term is one dependent chain.
    static double top_gamma_select(double y, const double* t)
    {
        constexpr double kSwitch = P < 1 ? 1.0 : P;
        double sum = 0;
        for (int k = 0; k <= M; ++k) sum += t[k];
        const double complement = 1 - sum;
        const double series = t[M] * y * estrin(kTailSeries, y);
        return y < kSwitch ? series : complement;
    }

    // sum_{j >= 1} y^(j-1) M! / (M + j)!, the tail series over t_M / y, up to the term below
    // 1e-18 of the sum at y = the switch (P = 2: 22 terms, P = 3: 24).
    static constexpr std::size_t kTailTerms = P <= 1 ? 18 : P == 2 ? 22 : 24;
    static constexpr std::array<double, kTailTerms> kTailSeries = [] {
        std::array<double, kTailTerms> c{};
        double coefficient = 1;
        for (std::size_t i = 0; i < kTailTerms; ++i) {
            coefficient /= M + 1 + static_cast<int>(i);
            c[i] = coefficient;
        }
        return c;
    }();

    // sum_i c_i y^i in Estrin's scheme: the pairs' sums are independent.
    template <std::size_t N>
    static double estrin(const std::array<double, N>& c, double y)
    {
        if constexpr (N == 1) {
            return c[0];
        } else {
            std::array<double, (N + 1) / 2> pairs{};
            for (std::size_t i = 0; i < N / 2; ++i) pairs[i] = c[2 * i] + c[2 * i + 1] * y;
            if constexpr (N % 2 == 1) pairs[N / 2] = c[N - 1];
            return estrin(pairs, y * y);
        }
    }

    // P(M + 1, y) given t_k = e^{-y} y^k / k! (t: M + 1 values). Below the switch the tail
    // series sum_{j > M} e^{-y} y^j / j! keeps the relative accuracy of a tiny result; above it
    // the complement 1 - sum_{k <= M} t_k loses at most a digit (P(M + 1, y) > 0.03 there).
    static double top_gamma(double y, const double* t)
    {
        constexpr double kSwitch = P < 1 ? 1.0 : P;
        if (y >= kSwitch) {
            double sum = 0;
            for (int k = 0; k <= M; ++k) sum += t[k];
            return 1 - sum;
        }
        double term = 1, sum = 0;
        for (int j = 1; j <= kMaxSeriesTerms; ++j) {
            term *= y * kInverse.value[M + j];
            sum += term;
            if (term <= 1e-17 * sum) break;
        }
        return t[M] * sum;
    }

    template <class Out>
    void far_step(Out& A, Out& Q, Out* dA, Out* dQ) const
    {
        MatMap(A.data()).setZero();
        MatMap(Q.data()) = s2_ * unit_.C;
        if (!dA) return;
        MatMap(dA[0].data()).setZero();
        MatMap(dA[1].data()).setZero();
        write_P0_derivatives(dQ);
    }

    // dP0 / d ell and dP0 / d s2 (dP0: two D x D matrices): the scaled state's covariance does
    // not depend on the length-scale.
    template <class Out>
    void write_P0_derivatives(Out* dP0) const
    {
        MatMap(dP0[0].data()).setZero();
        MatMap(dP0[1].data()) = unit_.C;
    }

    Unit unit_;
    double lambda_ = 1, s2_ = 1, inv_ell_ = 1;
};

}  // namespace markovgp::model::matern
