#include "model/likelihoods/likelihoods.hpp"

#include <array>
#include <cmath>

namespace markovgp::model {

namespace {

// log(y!) for the small counts most data hold, from a table of std::lgamma's own values (the
// Newton iteration evaluates the density at every point some ten times per call).
double log_factorial(double y)
{
    constexpr int table_size = 1024;
    static const std::array<double, table_size> table = [] {
        std::array<double, table_size> t{};
        for (int k = 0; k < table_size; ++k) t[k] = std::lgamma(k + 1.0);
        return t;
    }();
    if (y >= 0 && y < table_size && y == std::floor(y)) return table[static_cast<int>(y)];
    return std::lgamma(y + 1);
}

}  // namespace

// log p = y log(mu) - mu - log(y!), mu = exposure exp(f); every derivative in f of mu is mu.
PointDensity poisson_density(double y, double exposure, double f, const double* /*params*/)
{
    const double log_mu = (exposure == 1 ? 0.0 : std::log(exposure)) + f, mu = std::exp(log_mu);
    PointDensity p;
    p.log_p = (y > 0 ? y * log_mu : 0) - mu - log_factorial(y);
    p.d1 = y - mu;
    p.d2 = -mu;
    p.d3 = -mu;
    return p;
}

}  // namespace markovgp::model
