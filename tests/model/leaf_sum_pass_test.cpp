// A sum of a few small leaves runs on its combination's own pass: it must give the general
// filter's evidence and gradient (the general filter is checked against the dense GP in
// model_evidence_test.cpp) where the two take different turns: leaves in any order, repeated
// inputs and runs of equal gaps (every block's step reused), missing targets, per-point noise,
// given sites, variances far from 1, gaps past the leaves' far limits, and an innovation
// variance that is not positive.
#include "model/leaf_sums.hpp"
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
        {"under- and over-damped oscillators",
         {100, 2, 8, 0, 8, 0},
         {2.0, 3.0, 0.7, 1.5, 0.3, 1.1, 0.05},
         {2, 5}},
        {"matern32 + oscillator + matern32",
         {100, 3, 2, 0, 8, 0, 2, 0},
         {1.3, 0.8, 2.0, 3.0, 0.7, 0.4, 0.5, 0.05},
         {1, 4, 6}},
        {"matern52 + matern32", {100, 2, 3, 0, 2, 0}, {2.1, 1.4, 1.3, 0.8, 0.05}, {1, 3}},
        {"oscillator + matern32", {100, 2, 8, 0, 2, 0}, {2.0, 3.0, 0.7, 1.3, 0.8, 0.1}, {2, 4}},
        {"matern12 + matern32", {100, 2, 1, 0, 2, 0}, {1.7, 0.9, 0.4, 0.8, 0.2}, {1, 3}},
        {"matern32 + matern32", {100, 2, 2, 0, 2, 0}, {0.3, 0.5, 4.0, 1.2, 0.1}, {1, 3}},
        {"matern52 + oscillator", {100, 2, 3, 0, 8, 0}, {2.1, 1.4, 1.5, 0.3, 1.1, 0.05}, {1, 4}},
        {"three oscillators",
         {100, 3, 8, 0, 8, 0, 8, 0},
         {2.0, 3.0, 0.7, 1.5, 0.3, 1.1, 0.4, 0.7, 0.5, 0.05},
         {2, 5, 8}},
    };
    return all;
}

using own_pass::composed;

using own_pass::Data;
using own_pass::expect_same;
using own_pass::PassChoice;
using own_pass::Result;

Data awkward_data(double scale) { return own_pass::awkward_data(scale, 23, 300, 0.5); }

Result evaluate(const Case& c, const std::vector<double>& theta, const ObservationModel& sites,
                bool own_pass)
{
    return own_pass::evaluate(c.description, theta, sites, own_pass);
}

TEST(LeafSumPass, TheCompiledCombinationsTakeItInAnyOrderAndNoOtherModelDoes)
{
    for (const Case& c : cases())
        EXPECT_NE(leaf_sum_pass(composed(c.description)), nullptr) << c.name;
    // The same leaves in the other order share the pass.
    EXPECT_EQ(leaf_sum_pass(composed({100, 2, 8, 0, 2, 0})),
              leaf_sum_pass(composed({100, 2, 2, 0, 8, 0})));
    const std::vector<std::vector<double>> others = {
        {2, 0},                            // one leaf: its own pass
        {100, 2, 102, 0, 2, 0, 8, 0},      // a scaled term
        {101, 2, 2, 0, 8, 0},              // a product
        {100, 2, 7, 3, 2, 0},              // a periodic leaf of several blocks
        {100, 2, 4, 0, 8, 0},              // a combination not compiled
        {100, 4, 2, 0, 8, 0, 2, 0, 8, 0},  // four leaves
    };
    for (const std::vector<double>& d : others) EXPECT_EQ(leaf_sum_pass(composed(d)), nullptr);
}

TEST(LeafSumPass, GivesTheGeneralFiltersEvidenceAndGradient)
{
    own_pass::expect_general_filter_at_scales(cases(), awkward_data);
}

TEST(LeafSumPass, GivenSitesHaveNoNoiseEntry)
{
    own_pass::expect_given_sites_alone(cases(), awkward_data(1));
}

// Sites of either sign (expectation propagation's outliers) are the general filter's alone:
// a sum that has its own pass must give that filter's signed evidence, not the +Inf of a
// pass that refuses a negative innovation variance.
TEST(LeafSumPass, SitesOfEitherSignTakeTheGeneralFilter)
{
    Data d = awkward_data(1);
    d.point_noise[100] = -40;  // beyond the prior's variance: S stays well away from 0
    Observations o = d.observations(true);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<double> kernel(c.theta.begin(), c.theta.end() - 1);
        const ObservationModel sites = ObservationModel::signed_sites(o);
        const Result own = evaluate(c, kernel, sites, true);
        EXPECT_TRUE(std::isfinite(own.nle));
        expect_same(own, evaluate(c, kernel, sites, false));
    }
}

// Innovation variances far outside 1 in a batch are logged one by one: here 1e-32 (a run of
// sites of that variance 1e-9 apart, on a prior of 1e-30, where the variance unit stays 1) and
// 1e70 (five sites in a row with no weight, whose product overflows). (Sites far more exact
// than the prior, 1e-60 at inputs 1e-20 apart as the single leaf's test has them, are beyond
// a sum: its filtered variance of f is a difference of the blocks' entries, on this pass as on
// the general filter, where a single leaf's is one entry.) The gradient is checked against
// central differences of the evidence as well.
TEST(LeafSumPass, InnovationVariancesFarFromOneInABatch)
{
    Data d = awkward_data(1);
    for (std::size_t i = 0; i < d.y.size(); ++i) {
        d.y[i] *= 1e-15;
        d.point_noise[i] *= 1e-30;
    }
    for (std::size_t i = 100; i < 112; ++i) {
        d.x[i] = d.x[99] + 1e-9 * static_cast<double>(i - 99);
        d.point_noise[i] = 1e-32;
    }
    for (std::size_t i = 150; i < 155; ++i) d.point_noise[i] = 1e70;
    const ObservationModel sites = ObservationModel::sites(d.observations(true));
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<double> kernel(c.theta.begin(), c.theta.end() - 1);
        for (const int v : c.variances) kernel[static_cast<std::size_t>(v)] *= 1e-30;
        const Result own = evaluate(c, kernel, sites, true);
        ASSERT_TRUE(std::isfinite(own.nle));
        expect_same(own, evaluate(c, kernel, sites, false), 1e-10);
        for (std::size_t j = 0; j < kernel.size(); ++j) {
            std::vector<double> up = kernel, down = kernel;
            const double h = 1e-5 * kernel[j];
            up[j] += h;
            down[j] -= h;
            const double difference =
                (evaluate(c, up, sites, true).nle - evaluate(c, down, sites, true).nle) / (2 * h);
            EXPECT_NEAR(own.gradient[j] * kernel[j], difference * kernel[j],
                        1e-5 * (std::abs(difference * kernel[j]) + 1))
                << "entry " << j;
        }
    }
}

TEST(LeafSumPass, AnInnovationVarianceThatIsNotPositiveGivesInfinityAndNaN)
{
    const Data d = awkward_data(1);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<double> theta = c.theta;
        double prior = 0;
        for (const int v : c.variances) prior += theta[static_cast<std::size_t>(v)];
        theta.back() = -2 * prior;  // a noise variance below minus the prior's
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
