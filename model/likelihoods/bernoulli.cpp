#include "model/likelihoods/likelihoods.hpp"
#include "model/likelihoods/special.hpp"

#include <cmath>

namespace markovgp::model {

// With s = 2y - 1, p(y | f) = sigmoid(s f): log p = -softplus(-s f).
PointDensity bernoulli_logit_density(double y, double /*unused*/, double f,
                                     const double* /*params*/)
{
    const double s = y > 0.5 ? 1 : -1;
    const double z = s * f;
    const double a = special::sigmoid(-z);  // 1 - p(y | f)
    const double w = a * special::sigmoid(z);
    PointDensity p;
    p.log_p = -special::softplus(-z);
    p.d1 = s * a;
    p.d2 = -w;
    p.d3 = -s * w * (1 - 2 * special::sigmoid(z));
    return p;
}

// p(y | f) = Phi(s f); with lambda = phi(z) / Phi(z) at z = s f, d log Phi / dz = lambda,
// d lambda / dz = -lambda (z + lambda).
PointDensity bernoulli_probit_density(double y, double /*unused*/, double f,
                                      const double* /*params*/)
{
    const double s = y > 0.5 ? 1 : -1;
    const double z = s * f;
    const special::LogNormalCdf c = special::log_normal_cdf(z);
    const double l = c.ratio, u = z + l;
    PointDensity p;
    p.log_p = c.log_cdf;
    p.d1 = s * l;
    p.d2 = -l * u;
    p.d3 = s * l * (u * (z + 2 * l) - 1);
    return p;
}

}  // namespace markovgp::model
