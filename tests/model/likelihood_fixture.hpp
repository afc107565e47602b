// The model both approximations of a likelihood that is not Gaussian are checked on, the Laplace
// iteration and the Student-t's bound: matern52 (ell, s2) plus a constant (c), as a composed model
// and by its textbook covariance, which the dense references build their matrices from.
#pragma once

#include "model/composed_model.hpp"
#include "model/description.hpp"

#include <cmath>
#include <cstdint>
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

}  // namespace markovgp::model::likelihood_fixture
