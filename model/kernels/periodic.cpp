// The periodic (exp-sine-squared) kernel k(tau) = s2 exp(-2 sin^2(pi tau / p) / ell^2) as a
// truncated Fourier series. With x = 1 / ell^2 the generating function of the modified Bessel
// functions gives
//   k(tau) = s2 e^{-x} [I_0(x) + 2 sum_{j >= 1} I_j(x) cos(2 pi j tau / p)],
// every coefficient positive. Block 0 is the constant term (A = 1); block j = 1 .. J is a
// noise-free rotation by 2 pi j dt / p with P0 = 2 s2 e^{-x} I_j(x) I, so Q = 0 for every block
// and every gap.
//
// The series is not renormalised: every coefficient is the kernel's own Fourier coefficient, so
// the truncated kernel is the best J-harmonic approximation in mean square over a period, it
// never exceeds the exact one, and its error is the neglected tail
//   r_J = 2 s2 sum_{j > J} e^{-x} I_j(x),
// attained at tau = 0 (mod p). Scaling the coefficients so that k(0) = s2 would zero the error
// there at the price of up to twice the error elsewhere, and would tie every block's derivatives
// to the tail. r_J / s2 for the default J = 8 (state dimension 17):
//   ell:    0.5      0.6      0.75     1        2
//   r_J:    9.4e-5   9.2e-6   3.8e-7   4.3e-9   3.2e-14
// For r_J < 1e-6 s2 at shorter length-scales: J = 10 (ell >= 0.6), 11 (0.5), 13 (0.4), 17 (0.3),
// 20 (0.25); roughly J = 5.5 / ell.
#include "model/kernels/kernels.hpp"

#include <Eigen/Core>
#include <boost/math/special_functions/bessel.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

constexpr int kDefaultHarmonics = 8;
// The most harmonics an automatic choice takes: a state of 1 + 2 J = 127, which a product with
// a two-state factor keeps within the engine's 256.
constexpr int kMaxHarmonics = 63;
constexpr double kTwoPi = 6.283185307179586476925286766559;
// Below this x, Boost's I_j(x) is finite and e^{-x} I_j(x) is taken from it directly; above it
// I_j overflows soon (near x = 700) and the scaled values come from Miller's recurrence.
constexpr double kBesselDirectLimit = 500.0;
// Beyond this x (length-scales below 1e-4 periods) the coefficients are flat over the orders
// the leaf can have, and the tail is taken from their asymptotic value.
constexpr double kFlatBesselAbove = 1e8;

// c_j = e^{-x} I_j(x) for j = 0 .. count - 1 (c: count values), x > kBesselDirectLimit, by
// Miller's backward recurrence I_{j-1} = I_{j+1} + (2 j / x) I_j normalised with
// I_0 + 2 sum_{j >= 1} I_j = e^x. The start N lies where I_N / I_0 ~ exp(-N^2 / 2x) is far below
// rounding, so the start's error and the normalisation's neglected tail are both negligible;
// only the last `count` values are kept, so the memory is O(count) for any x.
void scaled_bessel_by_recurrence(double x, int count, double* c)
{
    const int start = count + 40 + static_cast<int>(std::ceil(10 * std::sqrt(x)));
    constexpr double kRescaleAbove = 1e250;
    double above = 0, here = 1e-250;  // y_{j+1}, y_j
    double sum = 0;                   // 2 sum_{i >= j} y_i so far
    for (int j = start; j >= 1; --j) {
        if (j < count) c[j] = here;
        sum += 2 * here;
        const double below = above + (2.0 * j / x) * here;
        above = here;
        here = below;
        if (here > kRescaleAbove) {
            const double shrink = 1 / kRescaleAbove;
            above *= shrink;
            here *= shrink;
            sum *= shrink;
            for (int i = j; i < count; ++i) c[i] *= shrink;
        }
    }
    c[0] = here;
    sum += here;
    for (int i = 0; i < count; ++i) c[i] /= sum;
}

// c_j = e^{-x} I_j(x), j = 0 .. count - 1 (c: count values), x > 0, without overflow.
void scaled_bessel(double x, int count, double* c)
{
    if (x > kBesselDirectLimit) return scaled_bessel_by_recurrence(x, count, c);
    // In double precision throughout: Boost's default evaluates in long double, which is double
    // on some platforms and under valgrind, where its series for I_2 then gives NaN.
    using DoublePrecision =
        boost::math::policies::policy<boost::math::policies::promote_double<false>>;
    const double scale = std::exp(-x);
    for (int j = 0; j < count; ++j)
        c[j] = scale * boost::math::cyl_bessel_i(j, x, DoublePrecision());
}

// Relative tail 2 sum_{j > J} e^{-x} I_j(x) for J = 0 .. max_harmonics (tails[J]), summed from
// where the terms fall below rounding (I_j / I_0 ~ exp(-j^2 / 2x)) down, without cancellation.
std::vector<double> bessel_tails(double x, int max_harmonics)
{
    std::vector<double> tails(max_harmonics + 1);
    if (x > kFlatBesselAbove) {
        // Every kept coefficient is close to 1 / sqrt(2 pi x): almost all of the variance is in
        // the tail, far beyond any order.
        for (int J = 0; J <= max_harmonics; ++J) tails[J] = 1 - (2 * J + 1) / std::sqrt(kTwoPi * x);
        return tails;
    }
    const int count = max_harmonics + 42 + static_cast<int>(std::ceil(12 * std::sqrt(x)));
    std::vector<double> c(count);
    scaled_bessel(x, count, c.data());
    double tail = 0;
    for (int j = count - 1; j >= 1; --j) {
        if (j <= max_harmonics) tails[j] = tail;
        tail += 2 * c[j];
    }
    tails[0] = tail;
    return tails;
}

class PeriodicLeaf final : public Leaf {
    using Mat2 = Eigen::Matrix<double, 2, 2>;

public:
    explicit PeriodicLeaf(int harmonics)
        : harmonics_(harmonics),
          weight_(harmonics + 1),
          unit_weight_(harmonics + 1),
          weight_by_ell_(harmonics + 1)
    {
    }

    const char* name() const override { return "periodic"; }
    int param_count() const override { return 3; }
    const char* param_name(int j) const override
    {
        static const char* const names[] = {"period", "length-scale", "variance"};
        return names[j];
    }
    int block_count() const override { return harmonics_ + 1; }
    int block_dim(int b) const override { return b == 0 ? 1 : 2; }
    bool stationary() const override { return true; }

    // theta = (period p, length-scale ell, variance s2).
    void set_params(const double* theta) override
    {
        const double period = theta[0], ell = theta[1], s2 = theta[2];
        if (!(period > 0)) fail("the period must be positive");
        if (!(ell > 0)) fail("the length-scale must be positive");
        if (!(s2 >= 0)) fail("the variance must be non-negative");
        const double x = 1 / (ell * ell);
        if (!(x > 0))
            fail("the length-scale is too large for its inverse square to be represented");
        if (!std::isfinite(x))
            fail("the length-scale is too small for its inverse square to be represented");

        // c_0 .. c_{J+1}: the derivative of c_J needs c_{J+1}.
        std::vector<double> c(harmonics_ + 2);
        scaled_bessel(x, harmonics_ + 2, c.data());
        // d c_j / dx = (I_{j-1}' + I_{j+1}') e^{-x} / 2 - c_j with I_{-1} = I_1; dx / dell = -2x /
        // ell.
        const double dx_dell = -2 * x / ell;
        for (int j = 0; j <= harmonics_; ++j) {
            const double multiplicity = j == 0 ? 1 : 2;
            const double below = j == 0 ? c[1] : c[j - 1];
            unit_weight_[j] = multiplicity * c[j];
            weight_[j] = s2 * unit_weight_[j];
            weight_by_ell_[j] = s2 * multiplicity * ((below + c[j + 1]) / 2 - c[j]) * dx_dell;
        }
        period_ = period;
        x_ = x;
    }

    double approximation_error() const override { return bessel_tails(x_, harmonics_)[harmonics_]; }

    void initial(int b, RowVector& H, Matrix& P0, Matrix* dP0) const override
    {
        H.setZero();
        H(0) = 1;
        write_scaled_identity(b, weight_[b], P0);
        if (!dP0) return;
        write_scaled_identity(b, 0, dP0[0]);
        write_scaled_identity(b, weight_by_ell_[b], dP0[1]);
        write_scaled_identity(b, unit_weight_[b], dP0[2]);
    }

    void step(int b, double dt, Matrix& A, Matrix& Q, Matrix* dA, Matrix* dQ) const override
    {
        if (b == 0) {
            A(0, 0) = 1;
            Q(0, 0) = 0;
            if (!dA) return;
            for (int j = 0; j < 3; ++j) dA[j](0, 0) = dQ[j](0, 0) = 0;
            return;
        }
        // The turn is reduced to [-1/2, 1/2] before scaling by 2 pi, so whole periods give the
        // identity exactly and long gaps keep the phase's accuracy.
        const double turns = b * (dt / period_);
        const double angle = kTwoPi * std::remainder(turns, 1.0);
        const double cosine = std::cos(angle), sine = std::sin(angle);
        Mat2 rotation;
        rotation << cosine, -sine, sine, cosine;
        Eigen::Map<Mat2>(A.data()) = rotation;
        Eigen::Map<Mat2>(Q.data()).setZero();
        if (!dA) return;

        // dA / dp = A'(angle) d angle / dp with d angle / dp = -2 pi turns / p.
        const double dangle_dperiod = -kTwoPi * turns / period_;
        Mat2 turned;
        turned << -sine, -cosine, cosine, -sine;
        Eigen::Map<Mat2>(dA[0].data()) = dangle_dperiod * turned;
        for (int j = 1; j < 3; ++j) Eigen::Map<Mat2>(dA[j].data()).setZero();
        for (int j = 0; j < 3; ++j) Eigen::Map<Mat2>(dQ[j].data()).setZero();
    }

    // Harmonic b rotates at the angular frequency 2 pi b / period; the mean level (b = 0) stays.
    void drift(int b, Matrix& F) const override
    {
        if (b == 0) {
            F(0, 0) = 0;
            return;
        }
        const double omega = kTwoPi * b / period_;
        F << 0, -omega, omega, 0;
    }

private:
    [[noreturn]] void fail(const std::string& what) const
    {
        throw ModelError(std::string(name()) + ": " + what);
    }

    // value * I into block b's matrix M (1 x 1 or 2 x 2).
    static void write_scaled_identity(int b, double value, Matrix& M)
    {
        if (b == 0) {
            M(0, 0) = value;
            return;
        }
        Eigen::Map<Mat2>(M.data()) = value * Mat2::Identity();
    }

    int harmonics_;
    double period_ = 1;
    double x_ = 1;                       // 1 / ell^2
    std::vector<double> weight_;         // block b's P0 / I: s2 c_0, then 2 s2 c_j
    std::vector<double> unit_weight_;    // the same at s2 = 1, which is d weight / d s2
    std::vector<double> weight_by_ell_;  // d weight / d ell
};

}  // namespace

std::unique_ptr<Leaf> make_periodic(int harmonics)
{
    if (harmonics < 0) throw ModelError("periodic: the number of harmonics must be non-negative");
    return std::make_unique<PeriodicLeaf>(harmonics == 0 ? kDefaultHarmonics : harmonics);
}

int periodic_required_option(const double* theta, double /*span*/, double tol)
{
    // The error is reached at lag 0 whatever the span.
    const double ell = theta[1];
    const double x = 1 / (ell * ell);
    if (!(x > 0) || !std::isfinite(x)) return kDefaultHarmonics;  // set_params rejects it
    const std::vector<double> tails = bessel_tails(x, kMaxHarmonics);
    for (int J = 1; J < kMaxHarmonics; ++J)
        if (tails[J] <= tol) return J;
    return kMaxHarmonics;
}

}  // namespace markovgp::model
