// What the tests of the compiled passes (a leaf alone, a sum of a few leaves) share: data on
// which such a pass and the general filter take different turns, the switch between the two,
// and the comparison of their evidence and gradient.
#pragma once

#include "model/model_evidence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace markovgp::model::own_pass {

// A model, its hyperparameters (the kernel's, then the noise variance) and the entries of them
// that are its leaves' variances.
struct Case {
    const char* name;
    std::vector<double> description;
    std::vector<double> theta;
    std::vector<int> variances;
};

inline ComposedModel composed(const std::vector<double>& description)
{
    return ComposedModel(
        parse_description(description.data(), static_cast<std::int64_t>(description.size())));
}

struct Data {
    std::vector<double> x, y, point_noise;
    Observations observations(bool with_point_noise) const
    {
        return {x.data(), y.data(), with_point_noise ? point_noise.data() : nullptr,
                static_cast<std::int64_t>(x.size())};
    }
};

// `count` irregular inputs with a repeated one, a run of equal gaps, a gap of 2000 (past every
// leaf's far limit at these time-scales) and missing targets (the first and the last among
// them); y = sin(t) + c3 cos(3t) + noise, in units of `scale`.
inline Data awkward_data(double scale, unsigned seed, int count, double c3)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> gap(0.02, 1.5);
    std::normal_distribution<double> z;
    Data d;
    double t = 0;
    for (int i = 0; i < count; ++i) {
        if (i == 5 || i == 6) {
        } else if (i >= 40 && i < 60) {
            t += 0.25;
        } else if (i == 200) {
            t += 2000;
        } else {
            t += gap(gen);
        }
        d.x.push_back(t);
        d.y.push_back(scale * (std::sin(t) + c3 * std::cos(3 * t) + 0.3 * z(gen)));
        const double w = z(gen);
        d.point_noise.push_back(scale * scale * 0.01 * (1 + w * w));
    }
    for (const int i : {0, 6, 41, 42, 201, count - 1})
        d.y[static_cast<std::size_t>(i)] = std::nan("");
    return d;
}

struct Result {
    double nle;
    std::vector<double> gradient;
};

// Whether a model takes its own compiled pass, for one scope.
class PassChoice {
public:
    explicit PassChoice(bool own) { single_leaf_passes = own; }
    ~PassChoice() { single_leaf_passes = true; }
    PassChoice(const PassChoice&) = delete;
    PassChoice& operator=(const PassChoice&) = delete;
};

// The evidence and its gradient on the model's own pass or on the general filter; the
// gradient's entry past theta's is never written.
inline Result evaluate(const std::vector<double>& description, const std::vector<double>& theta,
                       const ObservationModel& sites, bool own_pass)
{
    ComposedModel m = composed(description);
    const PassChoice choice(own_pass);
    Result r{0, std::vector<double>(theta.size() + 1, 7.0)};
    r.nle = model_evidence(m, theta.data(), sites, r.gradient.data());
    const double alone = model_evidence(m, theta.data(), sites, nullptr);
    EXPECT_EQ(alone, r.nle);  // the evidence is the same with the gradient and without
    return r;
}

// gradient_tolerance: looser only where sites far more exact than the prior amplify rounding.
inline void expect_same(const Result& own, const Result& general, double gradient_tolerance = 1e-12)
{
    EXPECT_NEAR(own.nle, general.nle, 1e-12 * std::abs(general.nle));
    for (std::size_t j = 0; j < general.gradient.size(); ++j)
        EXPECT_NEAR(
            own.gradient[j], general.gradient[j],
            gradient_tolerance * (std::abs(general.gradient[j]) + std::abs(general.nle) * 1e-3))
            << "entry " << j;
}

// Every case on its own pass and on the general filter, alike: the targets in units of 1 and of
// 1e30 (variances of 1e60, which the filters take in a variance unit), with and without a
// noise variance per point.
inline void expect_general_filter_at_scales(const std::vector<Case>& cases,
                                            Data (*data)(double scale))
{
    for (const double scale : {1.0, 1e30})
        for (const bool point_noise : {false, true})
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " scale " + std::to_string(scale) +
                             (point_noise ? " point noise" : ""));
                const Data d = data(scale);
                std::vector<double> theta = c.theta;
                for (const int v : c.variances) theta[static_cast<std::size_t>(v)] *= scale * scale;
                theta.back() *= scale * scale;
                const ObservationModel sites =
                    ObservationModel::gaussian(d.observations(point_noise), theta.back());
                expect_same(evaluate(c.description, theta, sites, true),
                            evaluate(c.description, theta, sites, false));
            }
}

// Given sites (no noise variance among the hyperparameters): the two passes alike, and the
// gradient's entry past the kernel's never written.
inline void expect_given_sites_alone(const std::vector<Case>& cases, const Data& d)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> kernel(c.theta.begin(), c.theta.end() - 1);
        const ObservationModel sites = ObservationModel::sites(d.observations(true));
        const Result own = evaluate(c.description, kernel, sites, true);
        expect_same(own, evaluate(c.description, kernel, sites, false));
        EXPECT_EQ(own.gradient.back(), 7.0);  // the kernel's entries alone are written
    }
}

}  // namespace markovgp::model::own_pass
