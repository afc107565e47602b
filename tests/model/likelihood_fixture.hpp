// The model the approximations of a likelihood that is not Gaussian are checked on (the Laplace
// iteration, the Student-t's bound and its EP): matern52 (ell, s2) plus a constant (c), as a
// composed model and by its textbook covariance, which the dense references build their matrices
// from; and the Student-t's data with outliers.
#pragma once

#include "model/composed_model.hpp"
#include "model/description.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace markovgp::model::likelihood_fixture {

inline double kernel(double r, const std::vector<double>& theta)
{
    const double z = std::sqrt(5.0) * std::abs(r) / theta[0];
    return theta[1] * (1 + z + z * z / 3) * std::exp(-z) + theta[2];
}

inline ComposedModel matern52_plus_constant()
{
    const std::vector<double> d = {100, 2, 3, 0, 10, 0};
    return ComposedModel(parse_description(d.data(), static_cast<std::int64_t>(d.size())));
}

struct Data {
    std::vector<double> x, y;
};

// 40 irregular sorted inputs with a repeated one and a missing target, t noise of 3 degrees of
// freedom around a smooth function, and three gross outliers (whose EP sites turn negative).
inline Data student_t_data(unsigned seed, double noise)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::student_t_distribution<double> t(3);
    Data d;
    for (int k = 0; k < 40; ++k) d.x.push_back(10 * u(gen));
    std::sort(d.x.begin(), d.x.end());
    d.x[21] = d.x[20];
    for (int k = 0; k < 40; ++k) d.y.push_back(1.5 * std::sin(d.x[k]) + 0.5 + noise * t(gen));
    d.y[5] += 6;
    d.y[17] -= 8;
    d.y[30] += 5;
    d.y[12] = NAN;
    return d;
}

}  // namespace markovgp::model::likelihood_fixture
