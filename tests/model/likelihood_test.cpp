// Every likelihood of the table against its textbook density and against central differences of
// its own derivatives, at the points users reach: large counts, latent values of +-30, both
// classes, degrees of freedom near 1 and large.
#include "model/leaf.hpp"
#include "model/likelihoods/likelihood_table.hpp"
#include "model/likelihoods/likelihoods.hpp"
#include "model/likelihoods/special.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

// The textbook log densities, written from their formulas as a reader would.
double textbook(int code, double y, double e, double f, const std::vector<double>& h)
{
    // The widened copies make the formulas below run in long double and round to double only on
    // return; the Gaussian alone stays in double throughout.
    const long double F = f, Y = y, E = e;
    switch (code) {
        case kGaussian:
            return -0.5 * std::log(2 * M_PI * h[0]) - (y - f) * (y - f) / (2 * h[0]);
        // The extra value multiplies the rate: with extra 2.5 and f = -0.2 the mean is 2.5 *
        // e^-0.2, about 2.05.
        case kPoisson: {
            const long double mu = E * std::exp(F);
            return double(Y * std::log(mu) - mu - std::lgamma(Y + 1));
        }
        // Written by its mean mu and h[0] = r, so the variance is mu + mu^2 / r and a large r
        // approaches the Poisson.
        case kNegativeBinomial: {
            const long double mu = E * std::exp(F), r = h[0];
            return double(std::lgamma(Y + r) - std::lgamma(r) - std::lgamma(Y + 1) +
                          r * std::log(r / (r + mu)) + Y * std::log(mu / (r + mu)));
        }
        case kBernoulliLogit:  // p(1) = 1 / (1 + e^-f), p(0) = 1 / (1 + e^f)
            return double(-std::log1p(std::exp(y == 1 ? -F : F)));
        case kBernoulliProbit:
            return double(std::log(0.5L * std::erfc((y == 1 ? -F : F) / std::sqrt(2.0L))));
        // Both logs go through log1p because 1 - p, about 9.4e-14 at f = 30, would lose most of
        // its digits if it were formed by subtraction.
        case kBinomial: {
            const long double log_p = -std::log1p(std::exp(-F)), log_q = -std::log1p(std::exp(F));
            return double(std::lgamma(E + 1) - std::lgamma(Y + 1) - std::lgamma(E - Y + 1) +
                          Y * log_p + (E - Y) * log_q);
        }
        // h holds the scale first and the degrees of freedom second; -log(s) is there because the
        // density is that of y, not of z.
        case kStudentT: {
            const long double s = h[0], nu = h[1], z = (Y - F) / s;
            return double(std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2) -
                          0.5L * std::log(nu * M_PI) - std::log(s) -
                          (nu + 1) / 2 * std::log(1 + z * z / nu));
        }
    }
    // A code without a formula gives NaN, which no EXPECT_NEAR accepts, so a new row of the table
    // cannot pass the comparison unnoticed.
    return NAN;
}

// Filled by position, so the order of the fields matters: switching off hyper_differences means
// writing textbook_accurate out as well. The params follow the order of the row's own params and
// need an entry for each, since the tests index them by the row's count.
struct Point {
    int code;
    double y, extra, f;
    std::vector<double> params;
    bool textbook_accurate = true;  // false where the naive formula itself loses the digits
    // false where differences in the hyperparameters lose the digits (log Gamma of 5e5)
    bool hyper_differences = true;
};

// The points are built on the first call and shared by the tests, so the returned reference stays
// valid. A likelihood with an entry here is covered by the textbook, latent and hyperparameter
// loops without further code.
const std::vector<Point>& points()
{
    static const std::vector<Point> all = {
        {kGaussian, 0.7, 1, -0.4, {0.3}},
        {kPoisson, 0, 1, 0.3, {}},
        {kPoisson, 3, 2.5, -0.2, {}},
        {kPoisson, 12000, 1, std::log(11800.0), {}},
        {kPoisson, 0, 1, -30, {}},
        {kPoisson, 7, 1, -30, {}},
        {kPoisson, 2, 1, 30, {}},
        {kNegativeBinomial, 4, 1, 0.9, {2.5}},
        {kNegativeBinomial, 0, 3, -1, {0.05}},
        {kNegativeBinomial, 9000, 1, std::log(9500.0), {1e6}},
        {kNegativeBinomial, 5, 1, 30, {3}},
        {kNegativeBinomial, 5, 1, -30, {3}},
        {kBernoulliLogit, 1, 1, 0.8, {}},
        {kBernoulliLogit, 0, 1, 0.8, {}},
        {kBernoulliLogit, 1, 1, 30, {}},
        {kBernoulliLogit, 0, 1, 30, {}},
        {kBernoulliLogit, 1, 1, -30, {}},
        {kBernoulliLogit, 0, 1, -30, {}},
        {kBernoulliProbit, 1, 1, 0.8, {}},
        {kBernoulliProbit, 0, 1, 0.8, {}},
        {kBernoulliProbit, 1, 1, -30, {}},
        {kBernoulliProbit, 0, 1, 30, {}},
        {kBernoulliProbit, 1, 1, 30, {}},
        {kBernoulliProbit, 1, 1, -40, {}, false},  // erfc underflows: checked by differences
        {kBinomial, 3, 10, -0.5, {}},
        {kBinomial, 0, 1000, 2, {}},
        {kBinomial, 1000, 1000, -2, {}},
        {kBinomial, 600, 1000, 30, {}},
        {kBinomial, 2, 5, -30, {}},
        {kStudentT, 1.3, 1, 0.2, {0.7, 4}},
        {kStudentT, -20, 1, 5, {0.5, 1.01}},
        {kStudentT, 0.3, 1, 0.1, {1.5, 1e6}, true, false},
        {kStudentT, 3, 1, -30, {2, 2.5}},
    };
    return all;
}

// The code must be in the table, as the row found is dereferenced straight away.
std::string label(const Point& p)
{
    return std::string(find_likelihood(p.code)->name) + " y=" + std::to_string(p.y) +
           " extra=" + std::to_string(p.extra) + " f=" + std::to_string(p.f);
}

TEST(Likelihoods, TableRowsAreDistinctAndEachHasTestPoints)
{
    std::set<int> codes, tested;
    std::set<std::string> names;
    for (const Point& p : points()) tested.insert(p.code);
    for (const LikelihoodRow& row : likelihood_table()) {
        EXPECT_TRUE(codes.insert(row.code).second) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        // Compares addresses: the lookup has to return the table's own row, not an equal copy.
        EXPECT_EQ(find_likelihood(row.code), &row);
        EXPECT_TRUE(tested.count(row.code)) << row.name << " has no test point";
        EXPECT_LE(row.params.size(), std::size_t(max_likelihood_params));
    }
    EXPECT_EQ(find_likelihood(0), nullptr);
}

TEST(Likelihoods, LogDensityIsTheTextbookFormula)
{
    for (const Point& p : points()) {
        if (!p.textbook_accurate) continue;
        const PointDensity d = find_likelihood(p.code)->density(p.y, p.extra, p.f, p.params.data());
        // The tolerance grows with the size of the terms that cancel, not with the result. For the
        // Poisson count of 12000 at f = log(11800), about 9.38, terms is about 1.2e7 and the
        // allowed error about 1.2e-5.
        const double want = textbook(p.code, p.y, p.extra, p.f, p.params);
        // Counts in the thousands: log p is a difference of terms of 1e5.
        const double terms = 1 + std::abs(want) + 100 * std::abs(p.y) * (1 + std::abs(p.f));
        EXPECT_NEAR(d.log_p, want, 1e-12 * terms) << label(p);
    }
}

// Central differences of g at x: step relative to x, error against the scale of the values.
template <class G>
double central(G g, double x)
{
    // The added 1 keeps the step from vanishing at x = 0; at x = -30 the step is 3.1e-5.
    const double h = 1e-6 * (1 + std::abs(x));
    return (g(x + h) - g(x - h)) / (2 * h);
}

// The scale keeps the tolerance from shrinking to nothing where the expected derivative is close
// to zero while its neighbours are not.
void expect_close(double got, double want, double scale, const std::string& what)
{
    EXPECT_NEAR(got, want, 2e-6 * (std::abs(want) + scale)) << what;
}

// Each derivative is checked against a single difference of the analytic one below it: d1 against
// log_p, d2 against d1, d3 against d2. Differencing log_p two or three times would drown the
// result in rounding.
TEST(Likelihoods, DerivativesInTheLatentValueMatchDifferences)
{
    for (const Point& p : points()) {
        const LikelihoodRow& row = *find_likelihood(p.code);
        auto at = [&](double f) { return row.density(p.y, p.extra, f, p.params.data()); };
        const PointDensity d = at(p.f);
        const double scale = std::abs(d.d1) + std::abs(d.d2) + 1e-300;
        expect_close(d.d1, central([&](double f) { return at(f).log_p; }, p.f), scale,
                     "d1 " + label(p));
        expect_close(d.d2, central([&](double f) { return at(f).d1; }, p.f), scale,
                     "d2 " + label(p));
        expect_close(d.d3, central([&](double f) { return at(f).d2; }, p.f),
                     std::abs(d.d2) + std::abs(d.d3) + 1e-300, "d3 " + label(p));
        // The inequality is strict even in the flat tails: for the logit at f = 30 the curvature
        // is only about -9.4e-14, and it must not round to zero.
        if (row.log_concave) {
            EXPECT_LT(d.d2, 0) << label(p);
        }
    }
}

// dh, dhf and dhff are the derivatives in one hyperparameter of log_p, d1 and d2, and each is
// compared with a difference of that quantity. Rows without hyperparameters pass through with no
// iterations.
TEST(Likelihoods, DerivativesInTheHyperparametersMatchDifferences)
{
    for (const Point& p : points()) {
        const LikelihoodRow& row = *find_likelihood(p.code);
        if (!p.hyper_differences) continue;
        for (std::size_t j = 0; j < row.params.size(); ++j) {
            // Changes one hyperparameter in a fresh copy, so the others stay at the point's
            // values.
            auto at = [&](double v) {
                std::vector<double> h = p.params;
                h[j] = v;
                return row.density(p.y, p.extra, p.f, h.data());
            };
            const PointDensity d = at(p.params[j]);
            const std::string what = label(p) + " in " + row.params[j].name;
            const double x = p.params[j];
            // With a dispersion of 0.05 the step is 5e-7, so x - step stays inside the domain; a
            // hyperparameter of zero would give a zero step and a division by it.
            const double step = 1e-5 * x;  // relative: the hyperparameters are positive
            auto diff = [&](auto g) { return (g(x + step) - g(x - step)) / (2 * step); };
            const double scale = std::abs(d.dh[j]) + std::abs(d.dhf[j]) + std::abs(d.dhff[j]);
            expect_close(d.dh[j], diff([&](double v) { return at(v).log_p; }), scale, what);
            expect_close(d.dhf[j], diff([&](double v) { return at(v).d1; }), scale, what);
            expect_close(d.dhff[j], diff([&](double v) { return at(v).d2; }), scale, what);
        }
    }
}

TEST(Likelihoods, DigammaIsTheDerivativeOfLogGamma)
{
    for (double x : {1e-3, 0.5, 1.0, 3.7, 9.99, 10.0, 250.0, 1e6}) {
        // Relative to x, so that x - h stays positive down to x = 1e-3.
        const double h = 1e-4 * x;
        const double want = (std::lgamma(x + h) - std::lgamma(x - h)) / (2 * h);
        EXPECT_NEAR(special::digamma(x), want, 1e-7 * (1 + std::abs(want))) << x;
    }
    // digamma(1) is minus Euler's constant, a known value that allows a far tighter bound than the
    // differences above.
    EXPECT_NEAR(special::digamma(1), -0.5772156649015329, 1e-15);
}

// Many degrees of freedom: log p is the Gaussian's plus (z^4 - 2 z^2 - 1) / (4 nu) + O(1/nu^2),
// so its derivative in nu is -(z^4 - 2 z^2 - 1) / (4 nu^2), which differences cannot resolve.
TEST(Likelihoods, StudentTTendsToTheGaussian)
{
    // Here z = 0.133 and c is about -1.035, so at nu = 1e4 log p differs from the Gaussian's by
    // about -2.6e-5, while the tolerance is 1e-7: the correction itself is tested, not just the
    // limit.
    const double y = 0.3, f = 0.1, sigma = 1.5, z = (y - f) / sigma,
                 c = z * z * z * z - 2 * z * z - 1;
    for (double nu : {1e4, 1e6, 1e9}) {
        const double params[] = {sigma, nu};
        const PointDensity d = student_t_density(y, 1, f, params);
        const double gaussian = -0.5 * std::log(2 * M_PI * sigma * sigma) - 0.5 * z * z;
        // The 1e-14 leaves room for rounding, which dominates at nu = 1e9, where 10 / nu^2 is only
        // 1e-17.
        EXPECT_NEAR(d.log_p, gaussian + c / (4 * nu), 10 / (nu * nu) + 1e-14) << nu;
        EXPECT_NEAR(d.dh[1], -c / (4 * nu * nu), 20 / (nu * nu * nu)) << nu;
    }
}

// Below -35 the log normal cdf comes from its asymptotic series: it must meet the erfc branch.
TEST(Likelihoods, ProbitBranchesMeet)
{
    // The two points lie 2d apart on either side of the switch, so the values differ by 2d times
    // the slope even when the branches agree. The ratio is density over cdf, the slope of log_cdf,
    // about 35.03 here: a difference of 7e-6 is expected, and a jump beyond about 3.5e-11 fails.
    const double d = 1e-7;
    const special::LogNormalCdf below = special::log_normal_cdf(-35 - d);
    const special::LogNormalCdf above = special::log_normal_cdf(-35 + d);
    EXPECT_NEAR(above.log_cdf - below.log_cdf, 2 * d * above.ratio, 1e-12 * above.ratio);
    const double slope = -above.ratio * (-35 + above.ratio);  // d ratio / d z
    EXPECT_NEAR(above.ratio - below.ratio, 2 * d * slope, 1e-10 * above.ratio);
}

// The checks return null for acceptable data, so EXPECT_EQ with nullptr marks the accepted values
// and EXPECT_NE the rejected ones.
TEST(Likelihoods, DataChecksNameWhatIsWrong)
{
    const LikelihoodRow& poisson = *find_likelihood(kPoisson);
    const LikelihoodRow& binomial = *find_likelihood(kBinomial);
    const LikelihoodRow& logit = *find_likelihood(kBernoulliLogit);
    EXPECT_EQ(poisson.target_problem(4), nullptr);
    EXPECT_NE(poisson.target_problem(-1), nullptr);
    EXPECT_NE(poisson.target_problem(2.5), nullptr);
    EXPECT_NE(poisson.target_problem(INFINITY), nullptr);
    EXPECT_NE(poisson.extra_problem(0), nullptr);
    EXPECT_NE(poisson.extra_problem(-2), nullptr);
    // A Poisson extra value may be fractional, as it only scales the mean; the binomial's is a
    // number of trials, so 2.5 is refused below.
    EXPECT_EQ(poisson.extra_problem(0.25), nullptr);
    EXPECT_NE(logit.target_problem(2), nullptr);
    EXPECT_NE(logit.target_problem(-1), nullptr);
    EXPECT_EQ(logit.target_problem(0), nullptr);
    EXPECT_NE(binomial.extra_problem(0), nullptr);
    EXPECT_NE(binomial.extra_problem(2.5), nullptr);
    // 6 and 5 are each valid alone; only the pair shows more successes than trials, which is why a
    // joint check exists.
    EXPECT_NE(binomial.joint_problem(6, 5), nullptr);
    EXPECT_EQ(binomial.joint_problem(5, 5), nullptr);
    const double bad[] = {-1, 3};
    EXPECT_THROW(check_likelihood_params(*find_likelihood(kStudentT), bad), ModelError);
    // NaN compares false with everything, so a test of the form v <= 0 would let it through; this
    // case demands that it is rejected.
    const double nan_dispersion[] = {NAN};
    EXPECT_THROW(check_likelihood_params(*find_likelihood(kNegativeBinomial), nan_dispersion),
                 ModelError);
}

}  // namespace
}  // namespace markovgp::model
