// The damped harmonic oscillator f'' + (omega0 / Qf) f' + omega0^2 f = white noise, stationary and
// scaled so that k(0) = s2: one block, natural state [f, f'] (the leaf reports a scaled one,
// below), drift F = [0 1; -omega0^2 -2 gamma] with
// the decay rate gamma = omega0 / (2 Qf), P0 = s2 diag(1, omega0^2) and noise density
// q = 4 s2 omega0^2 gamma.
//
// With beta^2 = omega0^2 - gamma^2 (negative when over-damped) and E = e^{-gamma t},
//   A = E [c + gamma s, s; -omega0^2 s, c - gamma s],  c = cos(beta t), s = sin(beta t) / beta,
// and c, s and D = (s - t c) / beta^2 (the beta^2-derivative of s, times -2) are entire
// functions of beta^2 t^2: power series near 0, cos / sin for the under-damped and exponentials
// of the two real rates r1 = omega0^2 / (gamma + b), r2 = gamma + b (b^2 = -beta^2) for the
// over-damped oscillator, so every regime, the critical one and its neighbourhood included, goes
// through the same formulas without a removable singularity.
//
// Q = P0 - A P0 A' loses the digits of a small Q, so it is evaluated in one of three forms:
//  - gaps with (omega0 + 2 gamma) t <= 1: the power series of Q(t) from Q' = F Q + Q F' + q e2 e2';
//  - otherwise Q = (1 - E^2) P0 - (terms in E s, E c) with 1 - E^2 from the step's one expm1,
//    which loses at most a few digits once the series stops, except for Q11 of a strongly
//    over-damped oscillator (its slow rate r1 can make Q11 small long after the fast rate has
//    relaxed);
//  - so for Qf < kEigenQuality, Q11 = q / (4 b^2) integral (e^{-r1 u} - e^{-r2 u})^2 du in
//    closed form through (1 - e^{-y}) / y, from the two rates' exponentials.
// A step costs one exponential (exp, or expm1 where 1 - E^2 needs it) and, past the series of c
// and s, one sincos when under-damped; two exponentials when over-damped past the series of Q.
// The leaf reports the state scaled by diag(1, omega0), z = [f, f' / omega0], in which A, Q and
// P0 = s2 I depend on omega0 t and Qf alone: it evaluates the unit oscillator (omega0 = 1, the
// formulas below with gamma = 1 / (2 Qf)) at tau = omega0 t, so that inputs in any unit give the
// same steps where omega0^2 and q would over- or underflow. The omega0-derivatives follow from
// the time scaling, dA/domega0 = (tau / omega0) F A and dQ/domega0 = (tau / omega0) q A e2 e2' A'
// at unit rate; the Qf-derivatives are -gamma / Qf times the gamma-derivatives at fixed omega0,
// differentiated form by form.
//
// Measured against a 100-digit evaluation of A, Q = P0 - A P0 A' and their central differences,
// for omega0 t from 1e-8 to 1e3 and Qf from 1e-3 to 1e4 (within 1e-9 of 1/2 included), and
// against 400 digits down to omega0 t = 1e-90 and for Qf up to 1e300: every
// entry of Q (off-diagonal ones against sqrt(Q_ii Q_jj)) within 4e-15 (1 + omega0 t + r t) of
// its own size, r the slowest decay rate, which is the rounding of the rates over a long gap; A
// within 4e-16 of that factor. The derivatives meet 2e-14 of it up to Qf = 1/2 and lose up to
// the rates' ratio gamma / r1 ~ 1 / (4 Qf^2) more for a strongly over-damped oscillator, where
// the two modes' terms cancel (1e-10 at Qf = 1e-3).
#pragma once

#include "core/inline.hpp"
#include "model/leaf.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace markovgp::model::oscillator {

// Below this quality factor (b > 0.71 gamma) Q11 takes the over-damped integral form.
inline constexpr double kEigenQuality = 0.35;
// |beta t|^2 up to which c, s and D come from their power series.
inline constexpr double kSeriesArgument = 1.0;
inline constexpr int kBasisTerms = 11;  // 1 / (2 * 11)! < 1e-21
inline constexpr int kGrowthTerms = 20;
// tau = omega0 dt is held below this, where e^{-gamma tau} has long vanished: cos and sin of an
// infinite tau are NaN.
inline constexpr double kFarTime = 1e300;

inline double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

// Taylor coefficients, in z = beta^2 t^2, of c, s / t and D / t^3, and in y of
// psi(y) = (1 - (1 + y) e^{-y}) / y^2.
struct SeriesCoefficients {
    double c[kBasisTerms], s[kBasisTerms], d[kBasisTerms], psi[kGrowthTerms];
    SeriesCoefficients()
    {
        for (int k = 0; k < kBasisTerms; ++k) {
            const double sign = k % 2 ? -1.0 : 1.0;
            c[k] = sign / factorial(2 * k);
            s[k] = sign / factorial(2 * k + 1);
            d[k] = sign * 2 * (k + 1) / factorial(2 * k + 3);
        }
        for (int k = 0; k < kGrowthTerms; ++k)
            psi[k] = (k % 2 ? -1.0 : 1.0) * (k + 1) / factorial(k + 2);
    }
};
inline const SeriesCoefficients kSeries;

template <int N>
inline double horner(const double (&coefficients)[N], double z)
{
    double sum = coefficients[N - 1];
    for (int k = N - 2; k >= 0; --k) sum = sum * z + coefficients[k];
    return sum;
}

// Below this exponent e^{-x} comes with 1 - e^{-x} from expm1; above it 1 - e^{-x} >= 1 - 1/e
// loses under a bit as a difference, and exp is the cheaper call.
inline constexpr double kExpm1Below = 1;

// e^{-x} and 1 - e^{-x} for x >= 0, both to full relative accuracy, in one call.
struct Decay {
    double e, rest;  // e^{-x}, 1 - e^{-x}
};
inline Decay decay_of(double x)
{
    if (x < kExpm1Below) {
        const double m = std::expm1(-x);
        return {1 + m, -m};
    }
    const double e = std::exp(-x);
    return {e, 1 - e};
}

// (1 - e^{-y}) / y from y >= 0 and the decay's rest 1 - e^{-y}.
inline double phi1(double y, double rest) { return y == 0 ? 1.0 : rest / y; }
// (1 - (1 + y) e^{-y}) / y^2 = -phi1'(y) from y >= 0 and its decay.
inline double psi(double y, const Decay& d)
{
    if (y < 1) return horner(kSeries.psi, y);
    return (d.rest - y * d.e) / (y * y);
}

// E c, E s and E D at one gap, A's diagonal E (c + gamma s), E (c - gamma s), and 1 - E^2 and
// E^2 (where the step's Q takes its closed form).
struct Basis {
    double ec, es, ed, a11, a22, relaxed, decay2;
};

// The exponentials of the over-damped oscillator's rates over a gap t: e^{-2 r1 t},
// e^{-2 gamma t} = e^{-(r1 + r2) t} and e^{-2 r2 t} with their rests, for Q11's integral form.
struct RateDecays {
    Decay slow, mean, fast;
};

using Mat2 = Eigen::Matrix<double, 2, 2>;

class OscillatorLeaf final : public Leaf {
public:
    // What the passes compiled for this leaf alone (model/single_leaf_pass.hpp) size by.
    static constexpr int state_dim = 2;
    static constexpr int hyperparameters = 3;

    static constexpr bool transition_depends_on(int j) { return j < 2; }  // not on s2

    SingleLeafPass single_leaf_pass() const override;

    const char* name() const override { return "oscillator"; }
    int param_count() const override { return 3; }
    const char* param_name(int j) const override
    {
        static const char* const names[] = {"angular frequency", "quality factor", "variance"};
        return names[j];
    }
    int block_count() const override { return 1; }
    int block_dim(int) const override { return 2; }
    bool stationary() const override { return true; }

    // theta = (angular frequency omega0, quality factor Qf, variance s2).
    void set_params(const double* theta) override
    {
        const double omega0 = theta[0], quality = theta[1], s2 = theta[2];
        if (!(omega0 > 0)) fail("the angular frequency omega0 must be positive");
        if (!(quality > 0)) fail("the quality factor must be positive");
        if (!(s2 >= 0)) fail("the variance must be non-negative");
        if (!std::isfinite(1 / omega0))
            fail("the angular frequency omega0 is too small to be represented");
        // At unit omega0: gamma = 1 / (2 Qf) and beta^2 = (Qf - 1/2)(Qf + 1/2) / Qf^2, where
        // Qf - 1/2 is exact near Qf = 1/2, so beta^2 keeps its relative accuracy at the critical
        // point, and neither factor overflows for a huge Qf.
        const double gamma = 1 / (2 * quality);
        const double beta2 = ((quality - 0.5) / quality) * ((quality + 0.5) / quality);
        if (!std::isfinite(gamma) || !std::isfinite(4 * gamma * gamma))
            fail("the quality factor is too small for the decay rates to be represented");
        // A subnormal decay rate would carry its few digits into every Q.
        if (!(gamma >= std::numeric_limits<double>::min()))
            fail("the quality factor is too large for the decay rate to be represented");
        omega0_ = omega0;
        gamma_ = gamma;
        quality_ = quality;
        s2_ = s2;
        beta2_ = beta2;
        beta_ = beta2_ > 0 ? std::sqrt(beta2_) : 0;
        b_ = beta2_ < 0 ? std::sqrt(-beta2_) : 0;
        slow_rate_ = 1 / (gamma + b_);
        fast_rate_ = gamma + b_;
        make_noise_series();
    }

    void initial(int, RowVector& H, Matrix& P0, Matrix* dP0) const override
    {
        H << 1, 0;
        Eigen::Map<Mat2>(P0.data()) << s2_, 0, 0, s2_;
        if (!dP0) return;
        Eigen::Map<Mat2>(dP0[0].data()).setZero();
        Eigen::Map<Mat2>(dP0[1].data()).setZero();
        Eigen::Map<Mat2>(dP0[2].data()) << 1, 0, 0, 1;
    }

    // The unit oscillator over tau = omega0 dt (w2 = omega0^2 = 1 in its formulas).
    void step(int, double dt, Matrix& A, Matrix& Q, Matrix* dA, Matrix* dQ) const override
    {
        step_into(dt, A, Q, dA, dQ);
    }

    // The step on matrices of any storage with 2 x 2 entries, run-time or compile-time sizes:
    // the passes compiled for this leaf alone inline it (model/single_leaf_pass.hpp).
    template <class Out>
    void step_into(double dt, Out& A, Out& Q, Out* dA, Out* dQ) const
    {
        const double t = std::min(omega0_ * dt, kFarTime), g = gamma_, w2 = 1;
        const bool series = (1 + 2 * gamma_) * t <= 1;              // Q from its power series
        const bool integral = !series && quality_ < kEigenQuality;  // Q11 from the rates
        const bool derivatives = dA != nullptr;
        RateDecays rates;
        const Basis e = basis(t, !series, derivatives, integral ? &rates : nullptr);
        Mat2 a;
        a << e.a11, e.es, -w2 * e.es, e.a22;
        Eigen::Map<Mat2>(A.data()) = a;

        // Q and dQ/dgamma at unit variance.
        Mat2 q, q_gamma;
        Mat2* const q_gamma_out = derivatives ? &q_gamma : nullptr;
        if (series) {
            noise_series(t, q, q_gamma_out);
        } else {
            noise_closed_form(t, e, q, q_gamma_out);
            if (integral) over_damped_q11(t, rates, q, q_gamma_out);
        }
        Eigen::Map<Mat2>(Q.data()) = s2_ * q;
        if (!derivatives) return;

        // A's gamma-derivative at fixed omega0 from d(E c)/dgamma = -t E c + gamma t E s and
        // d(E s)/dgamma = -t E s + gamma E D; dA11 reduces to omega0^2 E D, free of cancellation.
        const double des = -t * e.es + g * e.ed;
        Mat2 a_gamma;
        a_gamma << w2 * e.ed, des, -w2 * des, -t * e.ec - e.es + 2 * g * t * e.es - g * g * e.ed;
        const double quality_per_gamma = -g / quality_;  // dgamma / dQf
        Eigen::Map<Mat2>(dA[1].data()) = quality_per_gamma * a_gamma;

        // dA/domega0 = (tau / omega0) F A, F A = [A21, A22; -A22, -A12 - 2 gamma A22].
        const double time = dt;  // tau / omega0, without the rounding of the division
        Mat2 a_omega;
        a_omega << a(1, 0), a(1, 1), -a(1, 1), -a(0, 1) - 2 * g * a(1, 1);
        Eigen::Map<Mat2>(dA[0].data()) = time * a_omega;
        Eigen::Map<Mat2>(dA[2].data()).setZero();

        // dQ/domega0 = (tau / omega0) q_noise v v' with v = A e2.
        const double v1 = a(0, 1), v2 = a(1, 1);
        const double scale = time * 4 * s2_ * g;
        Mat2 q_omega;
        q_omega << scale * v1 * v1, scale * v1 * v2, scale * v1 * v2, scale * v2 * v2;
        Eigen::Map<Mat2>(dQ[0].data()) = q_omega;
        Eigen::Map<Mat2>(dQ[1].data()) = (s2_ * quality_per_gamma) * q_gamma;
        Eigen::Map<Mat2>(dQ[2].data()) = q;
    }

    // omega0 times the unit drift [0 1; -1 -2 gamma] in the scaled state.
    void drift(int, Matrix& F) const override
    {
        Eigen::Map<Mat2>(F.data()) << 0, omega0_, -omega0_, -2 * gamma_ * omega0_;
    }

private:
    [[noreturn]] void fail(const std::string& what) const
    {
        throw ModelError(std::string(name()) + ": " + what);
    }

    // The basis over the gap t in one exponential and one sincos for the under-damped oscillator
    // and two exponentials at most for the over-damped one, the rates' decays of Q11's integral
    // form (where rates is not null) included; 1 - E^2 where closed asks for it, and E D (which
    // only the derivatives use) where differentiated does.
    MARKOVGP_ALWAYS_INLINE Basis basis(double t, bool closed, bool differentiated,
                                       RateDecays* rates) const
    {
        const double z = beta2_ * t * t;
        const double g = gamma_;
        if (z < -kSeriesArgument) return over_damped_basis(t, rates);
        double decay, relaxed = 0, decay2 = 0;
        if (rates) {
            // E = sqrt(e1 e2) with e_i = e^{-r_i t}, 1 - E^2 = (1 - e1) + e1 (1 - e2).
            const Decay slow = decay_of(slow_rate_ * t), fast = decay_of(fast_rate_ * t);
            decay = std::sqrt(slow.e * fast.e);
            relaxed = slow.rest + slow.e * fast.rest;
            decay2 = slow.e * fast.e;
            *rates = rate_decays(slow, fast, relaxed);
        } else if (closed) {
            const Decay d = decay_of(g * t);
            decay = d.e;
            relaxed = d.rest * (1 + d.e);
            decay2 = d.e * d.e;
        } else {
            decay = std::exp(-g * t);
        }
        double ec, es, ed = 0;
        if (z <= kSeriesArgument) {
            ec = decay * horner(kSeries.c, z);
            es = decay * t * horner(kSeries.s, z);
            if (differentiated) ed = decay * t * t * t * horner(kSeries.d, z);
        } else {
            const double phase = beta_ * t;
            const double c = std::cos(phase), s = std::sin(phase) / beta_;
            ec = decay * c;
            es = decay * s;
            if (differentiated) ed = decay * (s - t * c) / beta2_;
        }
        return {ec, es, ed, ec + g * es, ec - g * es, relaxed, decay2};
    }

    // In the rates: E cosh(b t) = (e1 + e2) / 2, E sinh(b t) / b = (e1 - e2) / (2 b) and
    // E (c +- gamma s) = +-(r2 e1 - r1 e2) / (2 b) with e_i = e^{-r_i t}, which never overflow
    // and keep A22's accuracy where gamma E s nearly cancels E c. Here b t > 1, so e2 / e1 =
    // e^{-2 b t} < e^{-2} and e2 < e^{-1}: their rests need no expm1.
    Basis over_damped_basis(double t, RateDecays* rates) const
    {
        const Decay slow = decay_of(slow_rate_ * t);
        const double e1 = slow.e, ratio = std::exp(-2 * b_ * t);
        const double rise = 1 - ratio;  // 1 - e2 / e1
        const double e2 = e1 * ratio;
        const double ec = e1 * (2 - rise) / 2, es = e1 * rise / (2 * b_);
        const Decay fast{e2, 1 - e2};                       // r2 t > b t > 1
        const double relaxed = slow.rest + e1 * fast.rest;  // 1 - e1 e2
        if (rates) *rates = rate_decays(slow, fast, relaxed);
        return {ec,
                es,
                (t * ec - es) / (b_ * b_),
                (fast_rate_ * e1 - slow_rate_ * e2) / (2 * b_),
                (fast_rate_ * e2 - slow_rate_ * e1) / (2 * b_),
                relaxed,
                e1 * e2};
    }

    // The squares and product of the rates' decays e^{-r1 t}, e^{-r2 t}, with 1 - e^{-2 gamma t}.
    static RateDecays rate_decays(const Decay& slow, const Decay& fast, double relaxed)
    {
        return {{slow.e * slow.e, slow.rest * (1 + slow.e)},
                {slow.e * fast.e, relaxed},
                {fast.e * fast.e, fast.rest * (1 + fast.e)}};
    }

    // Q = sum_n T_n with T_1 = q t e2 e2', T_{n+1} = t (F T_n + T_n F') / (n + 1), and the same
    // recurrence differentiated in gamma (dF/dgamma = -2 E22, dq/dgamma = 4 omega0^2). In the
    // state scaled by diag(1, omega0), t F has norm at most x = (omega0 + 2 gamma) t <= 1, so a
    // term is at most (2x)^n / n! of the first; Q11's terms all carry (omega0 t)^2. T_n is t^n
    // times a matrix of gamma alone, so the terms are made once per set_params as the
    // coefficients of polynomials in s = t / t_max (t_max = 1 / (1 + 2 gamma), where the series
    // ends): kNoiseTerms of them take the terms three past the bound 1e-17 at s = 1, and every
    // coefficient stays bounded whatever gamma.
    void make_noise_series()
    {
        const double g = gamma_, w2 = 1.0;
        series_end_ = 1 / (1 + 2 * g);
        const double t = series_end_;
        double m11 = 0, m12 = 0, m22 = 4 * w2 * g * t;  // T_n / s^n
        double d11 = 0, d12 = 0, d22 = 4 * w2 * t;      // dT_n / dgamma / s^n
        for (int n = 1; n <= kNoiseTerms; ++n) {
            const std::size_t i = static_cast<std::size_t>(n - 1);
            noise_[0][i] = m11, noise_[1][i] = m12, noise_[2][i] = m22;
            noise_gamma_[0][i] = d11, noise_gamma_[1][i] = d12, noise_gamma_[2][i] = d22;
            const double f = t / (n + 1);
            const double e11 = f * 2 * d12;
            const double e12 = f * (d22 - w2 * d11 - 2 * g * d12 - 2 * m12);
            const double e22 = f * (-2 * w2 * d12 - 4 * g * d22 - 4 * m22);
            d11 = e11, d12 = e12, d22 = e22;
            const double n11 = f * 2 * m12;
            const double n12 = f * (m22 - w2 * m11 - 2 * g * m12);
            const double n22 = f * (-2 * w2 * m12 - 4 * g * m22);
            m11 = n11, m12 = n12, m22 = n22;
        }
    }

    void noise_series(double t, Mat2& q, Mat2* q_gamma) const
    {
        const double s = t / series_end_;
        const double s11 = s * estrin(noise_[0], s), s12 = s * estrin(noise_[1], s);
        const double s22 = s * estrin(noise_[2], s);
        q << s11, s12, s12, s22;
        if (!q_gamma) return;
        const double ds11 = s * estrin(noise_gamma_[0], s), ds12 = s * estrin(noise_gamma_[1], s);
        const double ds22 = s * estrin(noise_gamma_[2], s);
        *q_gamma << ds11, ds12, ds12, ds22;
    }

    // sum_i c_i s^i in Estrin's scheme: independent terms, where Horner's are one chain.
    static double estrin(const std::array<double, 28>& c, double s)
    {
        const double s2 = s * s, s4 = s2 * s2, s8 = s4 * s4, s16 = s8 * s8;
        double p[14];
        for (int i = 0; i < 14; ++i) p[i] = c[2 * i] + c[2 * i + 1] * s;
        double q[7];
        for (int i = 0; i < 7; ++i) q[i] = p[2 * i] + p[2 * i + 1] * s2;
        const double r0 = q[0] + q[1] * s4, r1 = q[2] + q[3] * s4, r2 = q[4] + q[5] * s4;
        return (r0 + r1 * s8) + (r2 + q[6] * s8) * s16;
    }

    // Q / s2 = (1 - E^2) diag(1, omega0^2) - 2 gamma [E s (E c + gamma E s), -omega0^2 (E s)^2;
    // ., -omega0^2 E s (E c - gamma E s)], with 1 - E^2 from the basis.
    void noise_closed_form(double t, const Basis& e, Mat2& q, Mat2* q_gamma) const
    {
        const double g = gamma_, w2 = 1.0;
        const double relaxed = e.relaxed;  // 1 - E^2
        const double p = e.es * e.ec, r = e.es * e.es;
        q(0, 0) = relaxed - 2 * g * (p + g * r);
        q(0, 1) = q(1, 0) = 2 * g * w2 * r;
        q(1, 1) = w2 * (relaxed + 2 * g * (p - g * r));
        if (!q_gamma) return;
        const double dec = -t * e.ec + g * t * e.es, des = -t * e.es + g * e.ed;
        const double drelaxed = 2 * t * e.decay2;
        const double dp = des * e.ec + e.es * dec, dr = 2 * e.es * des;
        Mat2& d = *q_gamma;
        d(0, 0) = drelaxed - 2 * (p + g * r) - 2 * g * (dp + r + g * dr);
        d(0, 1) = d(1, 0) = 2 * w2 * (r + g * dr);
        d(1, 1) = w2 * (drelaxed + 2 * (p - g * r) + 2 * g * (dp - r - g * dr));
    }

    // Q11 / s2 = omega0^2 gamma t / b^2 [phi1(2 r1 t) - 2 phi1(2 gamma t) + phi1(2 r2 t)] for
    // the over-damped oscillator, with dr1/dgamma = -r1 / b, dr2/dgamma = r2 / b, db/dgamma =
    // gamma / b and phi1' = -psi.
    void over_damped_q11(double t, const RateDecays& d, Mat2& q, Mat2* q_gamma) const
    {
        const double g = gamma_, b = b_, r1 = slow_rate_, r2 = fast_rate_;
        const double y1 = 2 * r1 * t, y = 2 * g * t, y2 = 2 * r2 * t;
        const double bracket =
            phi1(y1, d.slow.rest) - 2 * phi1(y, d.mean.rest) + phi1(y2, d.fast.rest);
        const double inv_b2 = 1 / (b * b);
        q(0, 0) = g * t * inv_b2 * bracket;
        if (!q_gamma) return;
        const double dbracket =
            2 * t * (r1 * psi(y1, d.slow) / b + 2 * psi(y, d.mean) - r2 * psi(y2, d.fast) / b);
        (*q_gamma)(0, 0) =
            t * ((inv_b2 - 2 * g * g * inv_b2 * inv_b2) * bracket + g * inv_b2 * dbracket);
    }

    double omega0_ = 1, gamma_ = 1, quality_ = 0.5, s2_ = 1;
    double beta2_ = 0, beta_ = 0, b_ = 0, slow_rate_ = 1, fast_rate_ = 1;
    // The series of Q and of dQ/dgamma over gaps up to series_end_ (entries 11, 12, 22).
    static constexpr int kNoiseTerms = 28;
    double series_end_ = 1;
    std::array<std::array<double, kNoiseTerms>, 3> noise_{}, noise_gamma_{};
};

}  // namespace markovgp::model::oscillator
