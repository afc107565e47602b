#include "model/likelihoods/likelihoods.hpp"
#include "model/likelihoods/special.hpp"

#include <cmath>

namespace markovgp::model {

// log p = log C(n, y) + y f - n softplus(f) = log C(n, y) - y softplus(-f) - (n - y) softplus(f).
PointDensity binomial_density(double y, double n, double f, const double* /*params*/)
{
    const double pi = special::sigmoid(f), q = special::sigmoid(-f), w = pi * q;
    PointDensity p;
    p.log_p = std::lgamma(n + 1) - std::lgamma(y + 1) - std::lgamma(n - y + 1) -
              (y > 0 ? y * special::softplus(-f) : 0) -
              (n - y > 0 ? (n - y) * special::softplus(f) : 0);
    p.d1 = y * q - (n - y) * pi;
    p.d2 = -n * w;
    p.d3 = -n * w * (q - pi);
    return p;
}

}  // namespace markovgp::model
