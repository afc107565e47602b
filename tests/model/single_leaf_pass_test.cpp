// A kernel alone runs on its own compiled pass: it must give the general filter's evidence and
// gradient (the general filter is checked against the dense GP in model_evidence_test.cpp) on
// the inputs where the two passes take different turns: repeated inputs and runs of equal gaps
// (a reused step), missing targets, per-point noise, given sites, variances far from 1 (a
// variance unit), gaps past the leaf's far limit and an innovation variance that is not positive.
#include "model/model_evidence.hpp"
#include "tests/model/own_pass_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

using own_pass::Case;

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"matern12", {1, 0}, {1.7, 0.9, 0.2}, {1}},
        {"matern32", {2, 0}, {1.3, 0.8, 0.1}, {1}},
        {"matern52", {3, 0}, {2.1, 1.4, 0.05}, {1}},
        {"matern72", {4, 0}, {2.9, 0.6, 0.08}, {1}},
        {"oscillator", {8, 0}, {2.0, 3.0, 0.7, 0.05}, {2}},
        {"over-damped oscillator", {8, 0}, {1.5, 0.3, 1.1, 0.05}, {2}},
    };
    return all;
}

ComposedModel composed(const Case& c) { return own_pass::composed(c.description); }

using own_pass::Data;
using own_pass::expect_same;
using own_pass::PassChoice;
using own_pass::Result;

Data awkward_data(double scale) { return own_pass::awkward_data(scale, 17, 400, 0); }

Result evaluate(const Case& c, const std::vector<double>& theta, const ObservationModel& sites,
                bool own_pass)
{
    return own_pass::evaluate(c.description, theta, sites, own_pass);
}

TEST(SingleLeafPass, EveryLeafWithOneHasItsPassTaken)
{
    for (const Case& c : cases()) {
        const ComposedModel m = composed(c);
        ASSERT_NE(m.single_leaf(), nullptr) << c.name;
        EXPECT_NE(m.single_leaf()->single_leaf_pass(), nullptr) << c.name;
    }
    // A scale factor or a second leaf: the general filter.
    for (const std::vector<double>& other :
         {std::vector<double>{102, 0, 2, 0}, std::vector<double>{100, 2, 2, 0, 1, 0}}) {
        const ComposedModel m(
            parse_description(other.data(), static_cast<std::int64_t>(other.size())));
        EXPECT_EQ(m.single_leaf(), nullptr);
    }
}

TEST(SingleLeafPass, GivesTheGeneralFiltersEvidenceAndGradient)
{
    own_pass::expect_general_filter_at_scales(cases(), awkward_data);
}

TEST(SingleLeafPass, GivenSitesHaveNoNoiseEntry)
{
    own_pass::expect_given_sites_alone(cases(), awkward_data(1));
}

// The steps are made an input ahead of the filter, their exponentials a block at a time: series
// of one to three inputs have a first step, a last one, or neither.
TEST(SingleLeafPass, ShortSeries)
{
    const Data all = awkward_data(1);
    for (const std::int64_t count : {1, 2, 3})
        for (const bool point_noise : {false, true})
            for (const Case& c : cases()) {
                SCOPED_TRACE(std::string(c.name) + " count " + std::to_string(count));
                Observations data = all.observations(point_noise);
                data.x += 7;  // past the repeated input and the first missing target
                data.y += 7;
                if (data.point_noise != nullptr) data.point_noise += 7;
                data.count = count;
                const ObservationModel sites = ObservationModel::gaussian(data, c.theta.back());
                expect_same(evaluate(c, c.theta, sites, true), evaluate(c, c.theta, sites, false));
            }
}

// Where every site has the noise variance alone, the kernel's variance entry is made from the
// noise's derivatives (scaling both leaves v and scales S); it must keep its accuracy where the
// noise or the kernel dominates, and a kernel variance of 0 (nothing to scale) must not divide.
TEST(SingleLeafPass, VarianceEntryFromTheNoisesAtEveryBalance)
{
    const Data d = awkward_data(1);
    for (const double variance : {0.0, 1e-4, 1.0, 1e4})
        for (const Case& c : cases()) {
            SCOPED_TRACE(std::string(c.name) + " variance " + std::to_string(variance));
            std::vector<double> theta = c.theta;
            theta[static_cast<std::size_t>(c.variances[0])] = variance;
            const ObservationModel sites =
                ObservationModel::gaussian(d.observations(false), theta.back());
            const Result own = evaluate(c, theta, sites, true);
            expect_same(own, evaluate(c, theta, sites, false));
            EXPECT_TRUE(std::isfinite(own.gradient[static_cast<std::size_t>(c.variances[0])]));
        }
}

// The innovation variances are logged in batches of their product; a batch holding one far
// outside 1 (here 1e-40: two nearly exact sites 1e-20 apart; and 1e70: five sites in a row with
// no weight, whose product overflows) must neither under- nor overflow. The general filter's
// gradient loses itself there (the filtered P00 of a nearly exact site is a difference of two
// nearly equal numbers), so the gradient is checked against central differences of the evidence.
TEST(SingleLeafPass, InnovationVariancesFarFromOneInABatch)
{
    Data d = awkward_data(1);
    for (double& x : d.x) x += 1;
    d.x.insert(d.x.begin(), {0.0, 1e-20});
    d.y.insert(d.y.begin(), {0.3, 0.3});
    d.point_noise.insert(d.point_noise.begin(), {1e-60, 1e-60});
    for (std::size_t i = 10; i < 15; ++i) d.point_noise[i] = 1e70;
    const ObservationModel sites = ObservationModel::sites(d.observations(true));
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<double> kernel(c.theta.begin(), c.theta.end() - 1);
        const Result own = evaluate(c, kernel, sites, true);
        EXPECT_TRUE(std::isfinite(own.nle));
        const Result general = evaluate(c, kernel, sites, false);
        EXPECT_NEAR(own.nle, general.nle, 1e-12 * std::abs(general.nle));
        // Two sites 1e-20 apart with variances of 1e-60: the first site's filtered mean must land
        // on its target (y - r v / S, not m0 + P00 v / S an ulp off it), or the second site,
        // of innovation deviation 1.6e-20, reads the ulp as many deviations and the evidence
        // jumps (the over-damped oscillator's went to 6.5e6 at its variance times 1 - 1e-5).
        for (std::size_t j = 0; j < kernel.size(); ++j) {
            std::vector<double> up = kernel, down = kernel;
            const double h = 1e-5 * kernel[j];
            up[j] += h;
            down[j] -= h;
            const double difference =
                (evaluate(c, up, sites, true).nle - evaluate(c, down, sites, true).nle) / (2 * h);
            EXPECT_NEAR(own.gradient[j], difference, 1e-5 * (std::abs(difference) + 1))
                << "entry " << j;
        }
    }
}

TEST(SingleLeafPass, AnInnovationVarianceThatIsNotPositiveGivesInfinityAndNaN)
{
    const Data d = awkward_data(1);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<double> theta = c.theta;
        theta.back() = -2 * theta[static_cast<std::size_t>(
                                c.variances[0])];  // a noise variance below minus the prior's
        const ObservationModel sites =
            ObservationModel::gaussian(d.observations(false), theta.back());
        const Result own = evaluate(c, theta, sites, true);
        EXPECT_EQ(own.nle, std::numeric_limits<double>::infinity());
        for (std::size_t j = 0; j < theta.size(); ++j) EXPECT_TRUE(std::isnan(own.gradient[j]));
        EXPECT_EQ(own.gradient.back(), 7.0);
    }
}

}  // namespace
}  // namespace markovgp::model
