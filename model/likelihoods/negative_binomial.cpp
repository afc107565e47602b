#include "model/likelihoods/likelihoods.hpp"
#include "model/likelihoods/special.hpp"

#include <cmath>

namespace markovgp::model {

// log p = lgamma(y + r) - lgamma(r) - lgamma(y + 1) + r log(1 - pi) + y log(pi), with
// pi = mu / (r + mu) = sigmoid(log mu - log r): written in pi and 1 - pi, each from the sigmoid,
// so that neither loses its digits when mu is far from r.
PointDensity negative_binomial_density(double y, double exposure, double f, const double* params)
{
    const double r = params[0];
    const double t = std::log(exposure) + f - std::log(r);
    const double pi = special::sigmoid(t), q = special::sigmoid(-t);
    const double log_pi = -special::softplus(-t), log_q = -special::softplus(t);
    const double n = r + y, w = pi * q;
    PointDensity p;
    p.log_p =
        std::lgamma(n) - std::lgamma(r) - std::lgamma(y + 1) + r * log_q + (y > 0 ? y * log_pi : 0);
    p.d1 = y - n * pi;
    p.d2 = -n * w;
    p.d3 = -n * w * (q - pi);
    // d pi / d r = -pi q / r.
    p.dh[0] = special::digamma(n) - special::digamma(r) + log_q + 1 - n * q / r;
    p.dhf[0] = -pi + n * w / r;
    p.dhff[0] = -w + n * (q - pi) * w / r;
    return p;
}

}  // namespace markovgp::model
