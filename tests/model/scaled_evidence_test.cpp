// The evidence's exact invariances under a change of units, far beyond where the natural units
// over- or underflow: targets in units of c with every variance in units of c^2 add N log c to
// the evidence, and inputs in units of u with length-scales, periods, frequencies and slopes in
// units of u leave it unchanged; the gradient follows the units of its hyperparameter. Also the
// scale factors and scale nodes the engine refuses.
#include "model/model_evidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

struct Case {
    const char* name;
    std::vector<double> description;
    std::vector<double> theta;  // kernel hyperparameters, then the noise variance
    // Per entry of theta: the power of c^2 (variance units) and of u (input units) it carries.
    std::vector<int> variance_power, input_power;
};

// One variance per term scales the kernel by c^2: in a product, only its first factor's.
const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"matern12", {1, 0}, {0.7, 1.3, 0.1}, {0, 1, 1}, {1, 0, 0}},
        {"matern32", {2, 0}, {0.7, 1.3, 0.1}, {0, 1, 1}, {1, 0, 0}},
        {"matern52", {3, 0}, {0.7, 1.3, 0.1}, {0, 1, 1}, {1, 0, 0}},
        {"matern72", {4, 0}, {0.7, 1.3, 0.1}, {0, 1, 1}, {1, 0, 0}},
        {"under-damped oscillator", {8, 0}, {2.0, 3.0, 1.2, 0.1}, {0, 0, 1, 1}, {-1, 0, 0, 0}},
        {"critical oscillator", {8, 0}, {2.0, 0.5, 1.2, 0.1}, {0, 0, 1, 1}, {-1, 0, 0, 0}},
        {"over-damped oscillator", {8, 0}, {2.0, 0.1, 1.2, 0.1}, {0, 0, 1, 1}, {-1, 0, 0, 0}},
        {"cosine", {9, 0}, {2.1, 0.8, 0.1}, {0, 1, 1}, {1, 0, 0}},
        {"constant", {10, 0}, {0.6, 0.1}, {1, 1}, {0, 0}},
        {"linear", {11, 0}, {0.4, 0.02, 0.1}, {1, 1, 1}, {0, -2, 0}},
        {"matern32 + matern12",
         {100, 2, 2, 0, 1, 0},
         {0.7, 1.3, 3.0, 0.2, 0.1},
         {0, 1, 0, 1, 1},
         {1, 0, 1, 0, 0}},
        {"linear + matern32",
         {100, 2, 11, 0, 2, 0},
         {0.5, 0.2, 1.0, 0.6, 0.1},
         {1, 1, 0, 1, 1},
         {0, -2, 1, 0, 0}},
        {"matern52 + cosine * matern32 + constant",
         {100, 3, 3, 0, 101, 2, 9, 0, 2, 0, 10, 0},
         {2.0, 0.7, 3.1, 0.5, 4.0, 1.2, 0.4, 0.05},
         {0, 1, 0, 1, 0, 0, 1, 1},
         {1, 0, 1, 0, 1, 0, 0, 0}},
        {"oscillator + matern72",
         {100, 2, 8, 0, 4, 0},
         {2.0, 3.0, 1.2, 0.7, 1.3, 0.1},
         {0, 0, 1, 0, 1, 1},
         {-1, 0, 0, 1, 0, 0}},
        {"scaled matern52", {102, 0, 3, 0}, {1.7, 0.9, 0.6, 0.2}, {1, 0, 0, 1}, {0, 1, 0, 0}},
    };
    return all;
}

struct Data {
    std::vector<double> x, y;
    int observed = 0;
};

Data irregular_data()
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> z;
    Data d;
    for (int i = 0; i < 80; ++i) d.x.push_back(12 * u(gen));
    std::sort(d.x.begin(), d.x.end());
    d.x[9] = d.x[8];  // a repeated input
    for (double x : d.x) d.y.push_back(std::sin(x) + 0.3 * z(gen));
    d.y[20] = std::nan("");
    d.observed = static_cast<int>(d.y.size()) - 1;
    return d;
}

struct Evidence {
    double nle;
    std::vector<double> gradient;
};

Evidence evidence(const Case& c, const std::vector<double>& theta, const std::vector<double>& x,
                  const std::vector<double>& y)
{
    ComposedModel m(
        parse_description(c.description.data(), static_cast<std::int64_t>(c.description.size())));
    const Observations obs{x.data(), y.data(), nullptr, static_cast<std::int64_t>(x.size())};
    Evidence e{0, std::vector<double>(theta.size())};
    e.nle = model_evidence(m, theta.data(), obs, e.gradient.data());
    return e;
}

// theta with entry j in units of `unit`^power[j].
std::vector<double> in_units(const std::vector<double>& theta, const std::vector<int>& power,
                             double unit)
{
    std::vector<double> out = theta;
    for (std::size_t j = 0; j < out.size(); ++j) out[j] *= std::pow(unit, power[j]);
    return out;
}

// The gradient in the changed units, taken back to the original ones, against the original.
void expect_same_gradient(const Evidence& scaled, const Evidence& plain,
                          const std::vector<int>& power, double unit)
{
    for (std::size_t j = 0; j < plain.gradient.size(); ++j)
        EXPECT_NEAR(scaled.gradient[j] * std::pow(unit, power[j]), plain.gradient[j],
                    1e-9 * (1 + std::abs(plain.gradient[j])))
            << "theta " << j;
}

TEST(ScaledEvidence, TargetsInAnyUnitAddTheLogOfTheUnit)
{
    const Data d = irregular_data();
    for (const Case& c : cases()) {
        const Evidence plain = evidence(c, c.theta, d.x, d.y);
        ASSERT_TRUE(std::isfinite(plain.nle)) << c.name;
        for (double unit : {1e-150, 1e-100, 1e-40, 1e40, 1e100, 1e150}) {
            SCOPED_TRACE(std::string(c.name) + " in units of " + std::to_string(std::log10(unit)));
            std::vector<double> y = d.y;
            for (double& v : y) v *= unit;
            const Evidence scaled =
                evidence(c, in_units(c.theta, c.variance_power, unit * unit), d.x, y);
            const double shift = d.observed * std::log(unit);
            EXPECT_NEAR(scaled.nle - shift, plain.nle,
                        1e-12 * (std::abs(plain.nle) + std::abs(shift)));
            expect_same_gradient(scaled, plain, c.variance_power, unit * unit);
        }
    }
}

TEST(ScaledEvidence, InputsInAnyUnitLeaveItUnchanged)
{
    const Data d = irregular_data();
    for (const Case& c : cases()) {
        const Evidence plain = evidence(c, c.theta, d.x, d.y);
        for (double unit : {1e-150, 1e-60, 1e60, 1e150}) {
            SCOPED_TRACE(std::string(c.name) + " in units of " + std::to_string(std::log10(unit)));
            std::vector<double> x = d.x;
            for (double& v : x) v *= unit;
            const Evidence scaled = evidence(c, in_units(c.theta, c.input_power, unit), x, d.y);
            EXPECT_NEAR(scaled.nle, plain.nle, 1e-11 * std::abs(plain.nle));
            expect_same_gradient(scaled, plain, c.input_power, unit);
        }
    }
}

// A part of variance 1e300 beside one of 1e-300: in units of 1e150 the same problem is a unit
// part beside one of variance 1e-600, which as 0 is an ordinary one, with the gradient in that
// variance of its limit at 0 and none in its length-scale.
TEST(ScaledEvidence, PartsOfVastlyDifferentVariancesKeepTheirGradients)
{
    const Data d = irregular_data();
    const Case sum{"matern32 + matern52", {100, 2, 2, 0, 3, 0}, {}, {}, {}};
    std::vector<double> y = d.y;
    for (double& v : y) v *= 1e150;
    const Evidence extreme = evidence(sum, {0.7, 1e300, 2.0, 1e-300, 0.1e300}, d.x, y);
    const Evidence ordinary = evidence(sum, {0.7, 1.0, 2.0, 0.0, 0.1}, d.x, d.y);
    EXPECT_NEAR(extreme.nle - d.observed * std::log(1e150), ordinary.nle, 1e-9);
    EXPECT_NEAR(extreme.gradient[0], ordinary.gradient[0], 1e-9 * std::abs(ordinary.gradient[0]));
    const double in_units[] = {1e300, 1e300, 1e300};  // d/d s2_1, d/d s2_2, d/d noise
    const int entries[] = {1, 3, 4};
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(extreme.gradient[entries[k]] * in_units[k], ordinary.gradient[entries[k]],
                    1e-9 * std::abs(ordinary.gradient[entries[k]]))
            << "theta " << entries[k];
    EXPECT_LE(std::abs(extreme.gradient[2]), 1e-290);
}

TEST(ScaledEvidence, ScaleFactorsMustBePositive)
{
    const double scaled[] = {102, 0, 2, 0};
    const double in_sum[] = {100, 2, 1, 0, 102, 0, 2, 0};
    for (double c : {-2.0, -0.01, 0.0}) {
        ComposedModel alone(parse_description(scaled, 4));
        const double theta[] = {c, 1, 1, 0.1};
        try {
            alone.set_params(theta);
            ADD_FAILURE() << "accepted the factor " << c;
        } catch (const ModelError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "scale: the factor c must be positive (hyperparameter 1)");
        }
        ComposedModel sum(parse_description(in_sum, 8));
        const double sum_theta[] = {1, 1, c, 0.5, 2, 0.1};
        try {
            sum.set_params(sum_theta);
            ADD_FAILURE() << "accepted the factor " << c << " in a sum";
        } catch (const ModelError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "scale: the factor c must be positive (hyperparameter 3)");
        }
    }
}

TEST(ScaledEvidence, AScaleNodesSecondEntryMustBeZero)
{
    for (double second : {1.0, 2.0, -1.0}) {
        const double d[] = {100, 2, 1, 0, 102, second, 2, 0};
        try {
            parse_description(d, 8);
            ADD_FAILURE() << "accepted " << second;
        } catch (const ModelError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("scale node at entry 5"), std::string::npos) << message;
            EXPECT_NE(message.find("entry 6, which must be 0"), std::string::npos) << message;
        }
    }
}

TEST(ScaledEvidence, AProductWhoseVariancesOverflowIsRefused)
{
    const double d[] = {101, 2, 2, 0, 3, 0};
    ComposedModel m(parse_description(d, 6));
    const double theta[] = {1, 1e200, 1, 1e200};
    EXPECT_THROW(m.set_params(theta), ModelError);
}

// The derivative in a cosine's period of 1e-300 over unit gaps is of order 1e600: refused, named,
// where the evidence alone is given.
TEST(ScaledEvidence, AGradientThatOverflowsIsRefused)
{
    const Data d = irregular_data();
    const Case cosine{"cosine", {9, 0}, {}, {}, {}};
    try {
        evidence(cosine, {1e-300, 0.8, 0.1}, d.x, d.y);
        ADD_FAILURE() << "returned a gradient";
    } catch (const ModelError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the evidence's derivative in hyperparameter 1 cannot be represented (it "
                  "overflows)");
    }
    ComposedModel m(parse_description(cosine.description.data(), 2));
    const Observations obs{d.x.data(), d.y.data(), nullptr, static_cast<std::int64_t>(d.x.size())};
    const double theta[] = {1e-300, 0.8, 0.1};
    EXPECT_TRUE(std::isfinite(model_evidence(m, theta, obs, nullptr)));
}

}  // namespace
}  // namespace markovgp::model
