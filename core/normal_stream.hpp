// Reproducible standard normal numbers from a seed, and the draw of a multivariate normal from
// a batch of them. The conversion from the 32-bit Mersenne Twister to normals is fixed here
// (not left to a library distribution), so a seed gives the same numbers on every platform.
#pragma once

#include "core/fixed_linalg.hpp"
#include "core/warnings.hpp"

#include <boost/random/mersenne_twister.hpp>

#include <cstddef>
#include <cstdint>

namespace markovgp {

class NormalStream {
public:
    // MT19937 in the state of its standard initialisation from seed.
    explicit NormalStream(std::uint32_t seed) : engine_(seed) {}

    // The next engine output x as x * 2^-32, exact, in [0, 1 - 2^-32].
    double next_uniform() { return static_cast<double>(engine_()) * uniform_scale(); }

    // Normals come in pairs from two uniforms u1, u2 and the radius sqrt(-2 ln(1 - u2)): the
    // cosine half first (consuming u1 then u2), the sine half on the next call (consuming
    // nothing), whichever caller makes it.
    double next_normal();

private:
    using Engine = boost::random::mt19937;
    // 1 / ((max - min) + 1) = 2^-32, formed in double so that the + 1 cannot wrap.
    static double uniform_scale()
    {
        return 1.0 /
               ((static_cast<double>(Engine::max()) - static_cast<double>(Engine::min())) + 1.0);
    }

    Engine engine_;
    double u1_ = 0.0;   // first uniform of the current pair
    double rho_ = 0.0;  // radius of the current pair
    bool sine_pending_ = false;
};

// Turns n standard normals into a draw from N(mean, cov) through the lower Cholesky factor of
// cov: z = L w + mean, w the normals on entry. Only the lower triangle of cov is read; when it
// cannot be factorised, "WARNING from nrandnorm: ..." is emitted and the partial factor used.
// mean: n; cov: n x n column-major, not modified; z: n, normals on entry, the draw on return.
// w: n and A: n x n doubles of caller-owned scratch.
void nrandnorm(std::int32_t n, const double* mean, const double* cov, double* z, double* w,
               double* A, const WarningSink& warnings);

// The same for an order known at compile time (D = 0: any order n), for cores written for a
// fixed dimension; n is ignored when D > 0.
template <int D>
void nrandnorm(std::int32_t n, const double* mean, const double* cov, double* z, double* w,
               double* A, const WarningSink& warnings)
{
    if constexpr (D > 0) n = D;
    if (n <= 0) return;
    for (std::int32_t i = 0; i < n; ++i) w[i] = z[i];
    const std::ptrdiff_t size = n;
    for (std::ptrdiff_t e = 0; e < size * size; ++e) A[e] = cov[e];

    if (fixed::cholesky_lower<D>(n, A) != 0) warn_not_positive_definite("nrandnorm", warnings);

    // L = the lower triangle of A; what dpotrf left above the diagonal is input, not factor.
    for (std::ptrdiff_t i = 0; i < size; ++i) {
        double sum = 0.0;
        for (std::ptrdiff_t j = 0; j < size; ++j) sum += (j <= i ? A[i + j * size] : 0.0) * w[j];
        z[i] = sum + mean[i];
    }
}

// The same with scratch of its own.
void nrandnorm(std::int32_t n, const double* mean, const double* cov, double* z,
               const WarningSink& warnings);

}  // namespace markovgp
