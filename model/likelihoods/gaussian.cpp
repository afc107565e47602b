/*
 * Evaluates the Gaussian log density at y in closed form, with its derivatives in the latent value
 * f and the noise variance.
 */
#include "model/likelihoods/likelihoods.hpp"

#include <cmath>

namespace markovgp::model {

PointDensity gaussian_density(double y, double /*unused*/, double f, const double* params)
{
    const double s = params[0], e = y - f;
    PointDensity p;
    p.log_p = -0.5 * std::log(6.283185307179586 * s) - 0.5 * e * e / s;
    p.d1 = e / s;
    p.d2 = -1 / s;
    p.d3 = 0;
    // Derivatives in s itself, not its root or logarithm: e = 2, s = 1 gives -0.5 + 2 = 1.5.
    p.dh[0] = -0.5 / s + 0.5 * e * e / (s * s);
    p.dhf[0] = -e / (s * s);
    p.dhff[0] = 1 / (s * s);
    return p;
}

}  // namespace markovgp::model
