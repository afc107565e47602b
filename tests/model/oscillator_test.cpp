// The damped harmonic oscillator leaf against its kernel formulas in the three regimes, and its
// steps and their derivatives entry by entry against a 100-digit evaluation of the textbook
// closed forms (A from cos / sin or cosh / sinh, Q = P0 - A P0 A', derivatives by central
// differences at a step of 1e-30), which is independent of the leaf's series and cancellation-free
// forms and has digits to spare for the cancellation.
#include "tests/model/leaf_checks.hpp"

#include <boost/multiprecision/cpp_bin_float.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

using testing::expect_derivative_semigroup;
using testing::expect_derivatives;
using testing::expect_semigroup;
using testing::expect_stationary;
using testing::implied_kernel;
using testing::leaf_at;
using testing::relative_difference;
using testing::step_of;

using Wide = boost::multiprecision::cpp_bin_float_100;
// For gaps so small that Q = P0 - A P0 A' cancels more than 100 digits.
using Wider = boost::multiprecision::number<boost::multiprecision::cpp_bin_float<400>>;

const testing::LeafFactory kMake = [] { return make_oscillator(); };

// A and Q (row-major 2 x 2, s2 = 1) of the oscillator in 100 (or W's) digits, in the state the
// leaf reports: [f, f' / omega0].
template <class W>
struct WideStepOf {
    std::array<W, 4> A, Q;
};
using WideStep = WideStepOf<Wide>;
template <class W>
WideStepOf<W> wide_step(const W& omega0, const W& quality, const W& t)
{
    const W gamma = omega0 / (2 * quality);
    const W beta2 = omega0 * omega0 - gamma * gamma;
    W c, s;
    if (beta2 > 0) {
        const W beta = sqrt(beta2);
        c = cos(beta * t);
        s = sin(beta * t) / beta;
    } else if (beta2 < 0) {
        const W b = sqrt(-beta2);
        c = cosh(b * t);
        s = sinh(b * t) / b;
    } else {
        c = 1;
        s = t;
    }
    const W e = exp(-gamma * t), w2 = omega0 * omega0;
    WideStepOf<W> r;
    r.A = {e * (c + gamma * s), e * s, -w2 * e * s, e * (c - gamma * s)};
    // Q = P0 - A P0 A' with P0 = diag(1, omega0^2).
    const auto& a = r.A;
    r.Q = {1 - (a[0] * a[0] + w2 * a[1] * a[1]), -(a[0] * a[2] + w2 * a[1] * a[3]),
           -(a[0] * a[2] + w2 * a[1] * a[3]), w2 - (a[2] * a[2] + w2 * a[3] * a[3])};
    r.A = {r.A[0], omega0 * r.A[1], r.A[2] / omega0, r.A[3]};
    r.Q = {r.Q[0], r.Q[1] / omega0, r.Q[2] / omega0, r.Q[3] / w2};
    return r;
}

// How far X is from ref, entry by entry, relative to |ref_ij| + floor * sqrt(S_ii S_jj): with
// S = Q the diagonal keeps its own relative accuracy however small a gap and the off-diagonal
// is measured against the Cauchy-Schwarz scale, where it may cross zero.
double entrywise_error(const Matrix& X, const std::array<Wide, 4>& ref,
                       const std::array<Wide, 4>& S, double floor)
{
    double worst = 0;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            const double r = static_cast<double>(ref[2 * i + j]);
            const double s = std::sqrt(std::abs(static_cast<double>(S[3 * i] * S[3 * j])));
            const double scale = std::abs(r) + floor * s;
            const double err = std::abs(X(i, j) - r);
            worst = std::max(worst, scale > 1e-300 ? err / scale : err);
        }
    }
    return worst;
}

// X against ref relative to the reference's largest entry.
double scaled_error(const Matrix& X, const std::array<Wide, 4>& ref, double /*omega0*/)
{
    Matrix R(2, 2);
    R << static_cast<double>(ref[0]), static_cast<double>(ref[1]), static_cast<double>(ref[2]),
        static_cast<double>(ref[3]);
    return relative_difference(X, R);
}

// The phase and decay of a long gap carry the rounding of the rates: omega0 t + r t.
double condition(double omega0, double quality, double t)
{
    const double gamma = omega0 / (2 * quality);
    const double slow = quality < 0.5
                            ? omega0 * omega0 / (gamma + std::sqrt(gamma * gamma - omega0 * omega0))
                            : gamma;
    return 1 + omega0 * t + slow * t;
}

// The quality factors of every regime: high and moderate Q, within 1e-9 of critical on both
// sides and at it, mildly and strongly over-damped (both sides of the integral form's switch).
const std::vector<double> kQualities = {1e4,  3,    0.5 + 1e-9, 0.5, 0.5 - 1e-9,
                                        0.45, 0.36, 0.34,       0.1, 1e-3};
// omega0 t from the tiniest gaps to a thousand time-scales.
const std::vector<double> kScaledGaps = {1e-8, 1e-5, 3e-3, 0.07, 0.4, 0.9, 1.6, 3, 12, 80, 1e3};

// The gaps of the grid plus both sides of the series switch (omega0 + 2 gamma) t = 1.
std::vector<double> gaps_for(double omega0, double quality)
{
    std::vector<double> gaps;
    for (double x : kScaledGaps) gaps.push_back(x / omega0);
    const double edge = 1 / (omega0 * (1 + 1 / quality));
    for (double f : {1 - 1e-12, 1 + 1e-12}) gaps.push_back(edge * f);
    return gaps;
}

double kernel_formula(double omega0, double quality, double s2, double tau)
{
    const Wide w = omega0, q = quality, t = tau;
    const Wide decay = exp(-w * t / (2 * q));
    Wide k;
    if (quality > 0.5) {
        const Wide eta = sqrt(1 - 1 / (4 * q * q));
        k = decay * (cos(eta * w * t) + sin(eta * w * t) / (2 * eta * q));
    } else if (quality < 0.5) {
        const Wide eta = sqrt(1 / (4 * q * q) - 1);
        k = decay * (cosh(eta * w * t) + sinh(eta * w * t) / (2 * eta * q));
    } else {
        k = decay * (1 + w * t);
    }
    return s2 * static_cast<double>(k);
}

TEST(Oscillator, ImpliedKernelMatchesTheFormulas)
{
    const double omega0 = 2.3, s2 = 1.7;
    for (double quality : kQualities) {
        const auto leaf = leaf_at(kMake, {omega0, quality, s2});
        for (double tau : {0.0, 1e-6, 0.01, 0.3, 1.0, 4.0, 30.0}) {
            EXPECT_NEAR(implied_kernel(*leaf, tau), kernel_formula(omega0, quality, s2, tau),
                        2e-15 * s2)
                << "Qf " << quality << " tau " << tau;
        }
    }
}

// A and Q entry by entry; Q keeps its relative accuracy for gaps far below the time-scales,
// across the critical point and through every switch of forms.
TEST(Oscillator, StepsMatchTheWideReferenceEntryByEntry)
{
    const double s2 = 0.8;
    for (double omega0 : {0.7, 40.0}) {
        for (double quality : kQualities) {
            const auto leaf = leaf_at(kMake, {omega0, quality, s2});
            for (double t : gaps_for(omega0, quality)) {
                const WideStep ref = wide_step(Wide(omega0), Wide(quality), Wide(t));
                const auto st = step_of(*leaf, 0, t);
                const double c = condition(omega0, quality, t);
                EXPECT_LE(scaled_error(st.A, ref.A, omega0), 4e-16 * c)
                    << "Qf " << quality << " omega0 t " << omega0 * t;
                // 5e-15: the unit oscillator runs at tau = omega0 t, rounded once more.
                EXPECT_LE(entrywise_error(st.Q / s2, ref.Q, ref.Q, 1e-2), 5e-15 * c)
                    << "Qf " << quality << " omega0 t " << omega0 * t;
            }
        }
    }
}

// Q's entries are O(t^3), O(t^2) and O(t) at a tiny gap, and the filter divides by them: each
// keeps its own relative accuracy down to gaps where Q11 is 1e-270 (against 400 digits: 100
// would keep none of Q = P0 - A P0 A' there). A huge quality factor, a decay rate near 1e-300,
// keeps its steps too.
TEST(Oscillator, TinyGapsAndHugeQualityFactorsKeepEveryEntry)
{
    const double omega0 = 2.5, s2 = 0.8;
    for (double quality : {1e-8, 0.3, 0.5 - 1e-12, 0.5, 3.0, 1e4, 1e200, 1e300}) {
        const auto leaf = leaf_at(kMake, {omega0, quality, s2});
        for (double tau : {1e-90, 1e-60, 1e-40, 1e-20, 1e-12, 0.5, 3.0}) {
            const double t = tau / omega0;
            const WideStepOf<Wider> wider = wide_step(Wider(omega0), Wider(quality), Wider(t));
            WideStep ref;
            for (int k = 0; k < 4; ++k) {
                ref.A[k] = Wide(wider.A[k]);
                ref.Q[k] = Wide(wider.Q[k]);
            }
            const auto st = step_of(*leaf, 0, t);
            const double c = condition(omega0, quality, t);
            EXPECT_LE(scaled_error(st.A, ref.A, omega0), 4e-16 * c)
                << "Qf " << quality << " omega0 t " << tau;
            EXPECT_LE(entrywise_error(st.Q / s2, ref.Q, ref.Q, 1e-2), 5e-15 * c)
                << "Qf " << quality << " omega0 t " << tau;
        }
    }
}

// dA and dQ entry by entry against 100-digit central differences; dQ / dtheta is measured
// against Q / theta, the scale of a relative change of the hyperparameter.
TEST(Oscillator, DerivativesMatchTheWideReferenceEntryByEntry)
{
    const double omega0 = 1.9, s2 = 1.3;
    const Wide h = Wide(1e-30);
    for (double quality : kQualities) {
        const auto leaf = leaf_at(kMake, {omega0, quality, s2});
        for (double t : gaps_for(omega0, quality)) {
            const auto st = step_of(*leaf, 0, t, true);
            const Wide w = omega0, q = quality;
            const WideStep mid = wide_step(w, q, Wide(t));
            const WideStep w_up = wide_step<Wide>(w * (1 + h), q, t),
                           w_down = wide_step<Wide>(w * (1 - h), q, t);
            const WideStep q_up = wide_step<Wide>(w, q * (1 + h), t),
                           q_down = wide_step<Wide>(w, q * (1 - h), t);
            std::array<Wide, 4> dA_w, dA_q, dQ_w, dQ_q, Q_w, Q_q;
            for (int k = 0; k < 4; ++k) {
                dA_w[k] = (w_up.A[k] - w_down.A[k]) / (2 * h);
                dA_q[k] = (q_up.A[k] - q_down.A[k]) / (2 * h);
                dQ_w[k] = s2 * (w_up.Q[k] - w_down.Q[k]) / (2 * h);
                dQ_q[k] = s2 * (q_up.Q[k] - q_down.Q[k]) / (2 * h);
                Q_w[k] = s2 * mid.Q[k];
                Q_q[k] = s2 * mid.Q[k];
            }
            // The derivatives of a strongly over-damped oscillator lose up to the ratio of its
            // rates, gamma / r1 ~ 1 / (4 Qf^2), to cancellation between the two modes.
            const double c =
                condition(omega0, quality, t) * std::max(1.0, 0.25 / (quality * quality));
            const std::string where =
                "Qf " + std::to_string(quality) + " omega0 t " + std::to_string(omega0 * t);
            EXPECT_LE(scaled_error(st.dA[0] * omega0, dA_w, omega0), 1e-15 * c)
                << "dA/domega0 " << where;
            EXPECT_LE(scaled_error(st.dA[1] * quality, dA_q, omega0), 1e-15 * c)
                << "dA/dQf " << where;
            EXPECT_LE(entrywise_error(st.dQ[0] * omega0, dQ_w, Q_w, 1e-2), 2e-14 * c)
                << "dQ/domega0 " << where;
            EXPECT_LE(entrywise_error(st.dQ[1] * quality, dQ_q, Q_q, 1e-2), 2e-14 * c)
                << "dQ/dQf " << where;
            EXPECT_LE(relative_difference(st.dQ[2], st.Q / s2), 1e-15) << where;
            EXPECT_EQ(st.dA[2], Matrix::Zero(2, 2)) << where;
        }
    }
}

TEST(Oscillator, StepsComposeAndKeepTheStationaryCovariance)
{
    for (double quality : kQualities) {
        const auto leaf = leaf_at(kMake, {1.4, quality, 2.0});
        for (double dt : {1e-8, 0.5, 7.0, 1e3}) expect_stationary(*leaf, dt, 1e-14);
        expect_semigroup(*leaf, 1e-8, 2.5e-8, 1e-13);
        expect_semigroup(*leaf, 0.2, 0.45, 1e-13);
        expect_semigroup(*leaf, 300, 700, 1e-12);
        // Strong over-damping costs the derivatives up to gamma / r1 ~ 1 / (4 Qf^2).
        const double loss = std::max(1.0, 0.25 / (quality * quality));
        expect_derivative_semigroup(*leaf, 1e-8, 2.5e-8, 1e-12 * loss);
        expect_derivative_semigroup(*leaf, 0.3, 1.1, 1e-12 * loss);
    }
}

TEST(Oscillator, DerivativesMatchCentralDifferencesIncludingP0)
{
    for (double quality : {4.0, 0.5 + 1e-8, 0.5, 0.5 - 1e-8, 0.2})
        for (double dt : {0.05, 0.6, 3.0}) expect_derivatives(kMake, {1.7, quality, 0.9}, dt, 1e-7);
    // A switched-off oscillator keeps the unit-variance derivatives.
    const auto off = leaf_at(kMake, {1.7, 2.0, 0.0}), unit = leaf_at(kMake, {1.7, 2.0, 1.0});
    EXPECT_EQ(testing::start_of(*off, 0, true).dP0[2], testing::start_of(*unit, 0).P0);
    EXPECT_EQ(step_of(*off, 0, 0.4, true).dQ[2], step_of(*unit, 0, 0.4).Q);
}

TEST(Oscillator, RepeatedInputsAndHugeGapsAreExact)
{
    for (double quality : kQualities) {
        const auto leaf = leaf_at(kMake, {3.0, quality, 1.5});
        const auto zero = step_of(*leaf, 0, 0.0, true);
        EXPECT_EQ(zero.A, Matrix::Identity(2, 2));
        EXPECT_EQ(zero.Q, Matrix::Zero(2, 2));
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(zero.dA[j], Matrix::Zero(2, 2));
            EXPECT_EQ(zero.dQ[j], Matrix::Zero(2, 2));
        }
        for (double dt : {1e6, 1e300}) {
            const auto far = step_of(*leaf, 0, dt, true);
            EXPECT_TRUE(far.A.allFinite() && far.Q.allFinite()) << quality << " " << dt;
            for (int j = 0; j < 3; ++j)
                EXPECT_TRUE(far.dA[j].allFinite() && far.dQ[j].allFinite()) << quality << " " << dt;
        }
    }
}

TEST(Oscillator, HyperparametersOutOfTheDomainAreNamed)
{
    struct Case {
        double omega0, quality, s2;
        const char* word;
    };
    for (const Case& c : {Case{0, 1, 1, "angular frequency"}, Case{-1, 1, 1, "angular frequency"},
                          Case{1, 0, 1, "quality factor"}, Case{1, -0.5, 1, "quality factor"},
                          Case{1, 1, -1, "variance"}, Case{1e300, 1e-300, 1, "quality factor"},
                          Case{1, 1e308, 1, "quality factor"},
                          Case{1, std::numeric_limits<double>::infinity(), 1, "quality factor"}}) {
        auto leaf = make_oscillator();
        const double theta[] = {c.omega0, c.quality, c.s2};
        try {
            leaf->set_params(theta);
            ADD_FAILURE() << "accepted " << c.omega0 << " " << c.quality << " " << c.s2;
        } catch (const ModelError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("oscillator: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.word), std::string::npos) << message;
        }
    }
    const auto off = leaf_at(kMake, {1, 1, 0});
    EXPECT_EQ(implied_kernel(*off, 0.3), 0.0);
}

}  // namespace
}  // namespace markovgp::model
