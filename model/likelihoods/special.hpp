// The special functions the likelihoods share, written to keep their digits at the latent
// values users reach (|f| of 30 and beyond).
#pragma once

#include <cmath>

namespace markovgp::model::special {

// log(1 + exp(x)) without overflow.
inline double softplus(double x)
{
    return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
}

// 1 / (1 + exp(-x)) without overflow.
inline double sigmoid(double x)
{
    if (x >= 0) return 1 / (1 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1 + e);
}

// The digamma function psi(x) = d log Gamma(x) / dx for x > 0: shifted above 12, where the
// asymptotic series is good to the last digits.
inline double digamma(double x)
{
    double shift = 0;
    while (x < 12) {
        shift -= 1 / x;
        x += 1;
    }
    const double r = 1 / (x * x);
    const double tail =
        1.0 / 12 -
        r * (1.0 / 120 -
             r * (1.0 / 252 - r * (1.0 / 240 - r * (1.0 / 132 - r * (691.0 / 32760 - r / 12)))));
    return shift + std::log(x) - 0.5 / x - r * tail;
}

// log Gamma(x + 1/2) - log Gamma(x), and its derivative less 1 / (2x), for x > 0. For large x
// both are differences of nearly equal numbers (log Gamma(5e5) is 6e6 where the difference is
// 6.6), so from x = 100 they come from the difference's own asymptotic series.
struct GammaHalfStep {
    double value;
    double slope_excess;
};
inline GammaHalfStep gamma_half_step(double x)
{
    if (x < 100)
        return {std::lgamma(x + 0.5) - std::lgamma(x), digamma(x + 0.5) - digamma(x) - 0.5 / x};
    const double r = 1 / x, r2 = r * r;
    return {
        0.5 * std::log(x) - r * (1.0 / 8 - r2 * (1.0 / 192 - r2 * (1.0 / 640 - r2 * 17.0 / 14336))),
        r2 * (1.0 / 8 - r2 * (1.0 / 64 - r2 * (1.0 / 128 - r2 * 119.0 / 14336)))};
}

// log Phi(z) and the inverse Mills ratio phi(z) / Phi(z) of the standard normal; below -35,
// where erfc underflows, from the asymptotic series of Phi.
struct LogNormalCdf {
    double log_cdf;
    double ratio;
};
inline LogNormalCdf log_normal_cdf(double z)
{
    const double log_pdf = -0.5 * z * z - 0.9189385332046727;  // log(2 pi) / 2
    if (z > 0) {
        const double tail = 0.5 * std::erfc(z / 1.4142135623730951);  // 1 - Phi(z)
        const double log_cdf = std::log1p(-tail);
        return {log_cdf, std::exp(log_pdf - log_cdf)};
    }
    if (z > -35) {
        const double cdf = 0.5 * std::erfc(-z / 1.4142135623730951);
        const double log_cdf = std::log(cdf);
        return {log_cdf, std::exp(log_pdf - log_cdf)};
    }
    // Phi(z) = phi(z) / (-z) * (1 - 1/z^2 + 3/z^4 - 15/z^6 + 105/z^8 - 945/z^10 ...).
    const double r = 1 / (z * z);
    const double series = 1 - r * (1 - r * (3 - r * (15 - r * (105 - r * 945))));
    const double log_cdf = log_pdf - std::log(-z) + std::log(series);
    return {log_cdf, -z / series};
}

}  // namespace markovgp::model::special
