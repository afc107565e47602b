// The periodic leaf: its implied covariance against the exp-sine-squared formula, with the error
// of the truncated series measured against the neglected Bessel tail (from Boost's I_j, an
// independent computation of the coefficients), its derivatives, and its domain.
#include "tests/model/leaf_checks.hpp"

#include <boost/math/special_functions/bessel.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace markovgp::model {
namespace {

using testing::expect_derivatives;
using testing::expect_semigroup;
using testing::expect_stationary;
using testing::implied_kernel;
using testing::leaf_at;
using testing::step_of;

const double kPi = std::acos(-1.0);

double exact_kernel(double period, double ell, double s2, double tau)
{
    const double s = std::sin(kPi * tau / period);
    return s2 * std::exp(-2 * s * s / (ell * ell));
}

// 2 sum_{j > J} e^{-x} I_j(x), x = 1 / ell^2: the series' error at tau = 0, relative to s2.
double bessel_tail(double ell, int harmonics)
{
    const double x = 1 / (ell * ell);
    double tail = 0;
    for (int j = harmonics + 1; j < harmonics + 400; ++j)
        tail += 2 * std::exp(-x) * boost::math::cyl_bessel_i(j, x);
    return tail;
}

// max over a grid of a period of |implied - exact|, relative to s2, and the error at tau = 0.
struct SeriesError {
    double max, at_zero;
};
SeriesError series_error(int harmonics, double period, double ell, double s2)
{
    const auto leaf = leaf_at([=] { return make_periodic(harmonics); }, {period, ell, s2});
    SeriesError e{0, 0};
    for (int i = 0; i <= 400; ++i) {
        const double tau = period * i / 400.0 + 3 * period;
        const double err =
            std::abs(implied_kernel(*leaf, tau) - exact_kernel(period, ell, s2, tau));
        e.max = std::max(e.max, err / s2);
    }
    e.at_zero = (exact_kernel(period, ell, s2, 0) - implied_kernel(*leaf, 0)) / s2;
    return e;
}

// The truncated series misses exactly the Bessel tail at tau = 0 and nowhere more; the x above
// 500 run through the scaled recurrence, the others through Boost's I_j directly.
TEST(Periodic, TruncationErrorIsTheBesselTail)
{
    struct Case {
        double ell;
        int harmonics;
    };
    for (const Case& c : {Case{0.5, 11}, Case{0.5, 4}, Case{1, 8}, Case{2, 3}, Case{10, 1},
                          Case{0.3, 17}, Case{0.05, 120}, Case{0.04, 150}, Case{0.04, 20}}) {
        const double tail = bessel_tail(c.ell, c.harmonics);
        const SeriesError e = series_error(c.harmonics, 2.5, c.ell, 1.7);
        EXPECT_NEAR(e.at_zero, tail, 1e-13 + 1e-10 * tail)
            << "ell " << c.ell << " J " << c.harmonics;
        EXPECT_LE(e.max, tail * (1 + 1e-10) + 1e-13) << "ell " << c.ell << " J " << c.harmonics;
    }
}

// The errors the source documents for the default of 8 harmonics, and the rule for 1e-6.
TEST(Periodic, DefaultHarmonicsMeetTheDocumentedErrors)
{
    struct Case {
        double ell, bound;
    };
    for (const Case& c : {Case{0.5, 9.5e-5}, Case{0.6, 9.3e-6}, Case{0.75, 3.9e-7}, Case{1, 4.4e-9},
                          Case{2, 3.3e-14}})
        EXPECT_LE(series_error(0, 1, c.ell, 1).max, c.bound) << "ell " << c.ell;
    struct Rule {
        double ell;
        int harmonics;
    };
    for (const Rule& r :
         {Rule{0.6, 10}, Rule{0.5, 11}, Rule{0.4, 13}, Rule{0.3, 17}, Rule{0.25, 20}}) {
        EXPECT_LE(series_error(r.harmonics, 1, r.ell, 1).max, 1e-6) << "ell " << r.ell;
        EXPECT_GT(bessel_tail(r.ell, r.harmonics - 1), 1e-6) << "ell " << r.ell;
    }
}

// Far below the Bessel functions' overflow the recurrence still gives the exact kernel when
// enough harmonics are kept (e^{-x} I_j(x) ~ exp(-j^2 / 2x) / sqrt(2 pi x)).
TEST(Periodic, ShortLengthScalesDoNotOverflow)
{
    const double period = 1, ell = 0.01, s2 = 2;  // x = 1e4
    const auto leaf = leaf_at([] { return make_periodic(1000); }, {period, ell, s2});
    for (double tau : {0.0, 1e-4, 2e-3, 0.01, 0.25, 0.5, 7.001})
        EXPECT_NEAR(implied_kernel(*leaf, tau), exact_kernel(period, ell, s2, tau), 1e-12 * s2)
            << tau;
    const auto extreme = leaf_at([] { return make_periodic(3); }, {period, 1e-5, s2});
    EXPECT_TRUE(std::isfinite(implied_kernel(*extreme, 0.1)));
}

TEST(Periodic, StepsAreExactRotations)
{
    const auto make = [] { return make_periodic(5); };
    const auto leaf = leaf_at(make, {0.75, 0.8, 2.0});
    for (double dt : {0.0, 1e-8, 0.37, 1e3}) expect_stationary(*leaf, dt, 1e-14);
    expect_semigroup(*leaf, 0.3, 0.9, 1e-14);
    expect_semigroup(*leaf, 1e-8, 2e-8, 1e-14);
    expect_semigroup(*leaf, 0.75e3 + 0.2, 0.77, 1e-11);
    // Repeated inputs and whole periods both give A = I, Q = 0 exactly.
    for (double dt : {0.0, 0.75, 0.75 * 40}) {
        for (int b = 0; b < leaf->block_count(); ++b) {
            const auto s = step_of(*leaf, b, dt);
            EXPECT_EQ(s.A, Matrix::Identity(s.A.rows(), s.A.cols())) << dt;
            EXPECT_EQ(s.Q, Matrix::Zero(s.Q.rows(), s.Q.cols())) << dt;
        }
    }
}

TEST(Periodic, DerivativesMatchCentralDifferences)
{
    const auto make = [] { return make_periodic(6); };
    for (double ell : {0.3, 1.0, 4.0}) {
        for (double dt : {0.0, 0.01, 0.7, 25.3})
            expect_derivatives(make, {1.9, ell, 0.6}, dt, 1e-7);
    }
    // Through the scaled recurrence (x = 625); harmonics near sqrt(x) have a derivative in ell
    // near zero that central differences cannot resolve, so stop below them.
    expect_derivatives([] { return make_periodic(20); }, {0.8, 0.04, 1.1}, 0.05, 1e-7);
    // At zero variance the variance derivative is still the unit-variance P0.
    const auto off = leaf_at(make, {1.9, 0.7, 0.0}), unit = leaf_at(make, {1.9, 0.7, 1.0});
    for (int b = 0; b < off->block_count(); ++b)
        EXPECT_EQ(testing::start_of(*off, b, true).dP0[2], testing::start_of(*unit, b).P0);
}

TEST(Periodic, HyperparametersOutOfTheDomainAreNamed)
{
    struct Case {
        double period, ell, s2;
        const char* word;
    };
    for (const Case& c : {Case{0, 1, 1, "period"}, Case{-2, 1, 1, "period"},
                          Case{1, 0, 1, "length-scale"}, Case{1, -1, 1, "length-scale"},
                          Case{1, 1e-300, 1, "length-scale"}, Case{1, 1, -1e-12, "variance"}}) {
        auto leaf = make_periodic(0);
        const double theta[] = {c.period, c.ell, c.s2};
        try {
            leaf->set_params(theta);
            ADD_FAILURE() << "accepted " << c.period << " " << c.ell << " " << c.s2;
        } catch (const ModelError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("periodic: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.word), std::string::npos) << message;
        }
    }
    EXPECT_THROW(make_periodic(-1), ModelError);
    // A zero variance is a valid (switched-off) kernel.
    const auto off = leaf_at([] { return make_periodic(0); }, {1, 1, 0});
    EXPECT_EQ(implied_kernel(*off, 0.2), 0.0);
    EXPECT_EQ(off->block_count(), 9);
}

}  // namespace
}  // namespace markovgp::model

namespace markovgp::model {
namespace {

// The automatic choice: the fewest harmonics whose kernel, against the formula over a period,
// stays within the tolerance, from the toolbox's lower bound of the length-scale (0.15) on; the
// leaf reports the Bessel tail as its error.
TEST(Periodic, ChosenHarmonicsAreTheFewestThatMeetTheTolerance)
{
    for (const double tol : {1e-6, 1e-9})
        for (const double ell : {0.15, 0.2, 0.3, 0.5, 0.75, 1.0, 2.0, 10.0}) {
            const double theta[] = {2.5, ell, 1.7};
            const int J = periodic_required_option(theta, 40, tol);
            ASSERT_LT(J, 63) << "ell " << ell;
            EXPECT_LE(series_error(J, 2.5, ell, 1.7).max, tol) << "ell " << ell << " tol " << tol;
            if (J > 1) {
                EXPECT_GT(bessel_tail(ell, J - 1), tol) << "ell " << ell << " tol " << tol;
            }
            const auto leaf = leaf_at([J] { return make_periodic(J); }, {2.5, ell, 1.7});
            EXPECT_NEAR(leaf->approximation_error(), bessel_tail(ell, J),
                        1e-15 + 1e-10 * bessel_tail(ell, J));
        }
    // Beyond the largest order the error stays what it is, and is reported.
    const double tiny[] = {1, 0.02, 1};
    EXPECT_EQ(periodic_required_option(tiny, 1, 1e-6), 63);
    const auto leaf = leaf_at([] { return make_periodic(63); }, {1, 0.02, 1});
    EXPECT_GT(leaf->approximation_error(), 0.1);
    const auto flat = leaf_at([] { return make_periodic(8); }, {1, 1e-5, 1});
    EXPECT_NEAR(flat->approximation_error(), 1, 1e-3);
}

}  // namespace
}  // namespace markovgp::model
