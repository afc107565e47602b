/*
 * Produces normals in cosine and sine pairs by the Box-Muller transform, and sends multivariate
 * draws to the template for their order. The stream's members carry a pair across two calls, so
 * the second leaves the engine untouched.
 */
#include "core/normal_stream.hpp"

#include "core/scratch.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace markovgp {

namespace {
constexpr double two_pi = 6.283185307179586;
}  // namespace

double NormalStream::next_normal()
{
    double value;
    if (!sine_pending_) {
        u1_ = next_uniform();
        const double u2 = next_uniform();
        // 1 - u2 lies in [2^-32, 1], so the logarithm is finite and the radius at most about 6.66.
        rho_ = std::sqrt(std::log(1.0 - u2) * (-2.0));
        sine_pending_ = true;
        value = std::cos(two_pi * u1_);
    } else {
        sine_pending_ = false;
        value = std::sin(two_pi * u1_);
    }
    return value * rho_ * 1.0 + 0.0;  // standard deviation 1, mean 0
}

void nrandnorm(std::int32_t n, const double* mean, const double* cov, double* z, double* w,
               double* A, const WarningSink& warnings)
{
    with_fixed_dim(n,
                   [&](auto d) { nrandnorm<decltype(d)::value>(n, mean, cov, z, w, A, warnings); });
}

void nrandnorm(std::int32_t n, const double* mean, const double* cov, double* z,
               const WarningSink& warnings)
{
    // Must precede the casts below, which would turn a negative n into a huge size.
    if (n <= 0) return;
    std::vector<double> w(static_cast<std::size_t>(n));
    std::vector<double> A(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    nrandnorm(n, mean, cov, z, w.data(), A.data(), warnings);
}

}  // namespace markovgp
