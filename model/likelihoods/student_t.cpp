#include "model/likelihoods/likelihoods.hpp"
#include "model/likelihoods/special.hpp"

#include <cmath>

namespace markovgp::model {

// With e = y - f, a = nu sigma^2 and D = a + e^2:
// log p = lgamma((nu+1)/2) - lgamma(nu/2) - log(nu pi)/2 - log(sigma) - (nu+1)/2 log(D / a).
PointDensity student_t_density(double y, double /*unused*/, double f, const double* params)
{
    const double sigma = params[0], nu = params[1];
    const double e = y - f, e2 = e * e, s2 = sigma * sigma, a = nu * s2, D = a + e2;
    const double m = nu + 1, D2 = D * D, D3 = D2 * D;
    const special::GammaHalfStep half = special::gamma_half_step(0.5 * nu);
    PointDensity p;
    p.log_p =
        half.value - 0.5 * std::log(nu * M_PI) - std::log(sigma) - 0.5 * m * std::log1p(e2 / a);
    p.d1 = m * e / D;
    p.d2 = m * (e2 - a) / D2;
    p.d3 = 2 * m * e * (e2 - 3 * a) / D3;
    // sigma: d a / d sigma = 2 nu sigma.
    p.dh[0] = -1 / sigma + m * e2 / (sigma * D);
    p.dhf[0] = -2 * m * e * nu * sigma / D2;
    p.dhff[0] = -2 * m * nu * sigma * (3 * e2 - a) / D3;
    // nu: d a / d nu = sigma^2.
    // (psi((nu+1)/2) - psi(nu/2)) / 2 - 1 / (2 nu) is half the half step's slope excess.
    p.dh[1] = 0.5 * half.slope_excess - 0.5 * std::log1p(e2 / a) + 0.5 * m * e2 / (nu * D);
    p.dhf[1] = e / D - m * e * s2 / D2;
    p.dhff[1] = (e2 - a) / D2 - m * s2 * (3 * e2 - a) / D3;
    return p;
}

}  // namespace markovgp::model
