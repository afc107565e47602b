#include "model/likelihoods/likelihoods.hpp"

#include <cmath>

namespace markovgp::model {

// log p = y log(mu) - mu - log(y!), mu = exposure exp(f); every derivative in f of mu is mu.
PointDensity poisson_density(double y, double exposure, double f, const double* /*params*/)
{
    const double log_mu = std::log(exposure) + f, mu = std::exp(log_mu);
    PointDensity p;
    p.log_p = (y > 0 ? y * log_mu : 0) - mu - std::lgamma(y + 1);
    p.d1 = y - mu;
    p.d2 = -mu;
    p.d3 = -mu;
    return p;
}

}  // namespace markovgp::model
