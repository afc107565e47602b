/*
 * Turns uniform draws into standard normals in pairs by the Box-Muller transform, and maps a
 * vector z to mean + L*z, with L the lower Cholesky factor of cov. The stream carries u1_, rho_
 * and sine_pending_ from one call to the next, and the shorter nrandnorm allocates the workspace
 * for the longer one.
 */
#include "sampler/normal_stream.hpp"

#include "core/linalg.hpp"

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
        // Both halves of a pair share this radius: u2 = 0 gives log(1) = 0 and so two zeros.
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
    if (n <= 0) return;
    // z is overwritten with the sample, so the product reads the draws from w.
    for (std::int32_t i = 0; i < n; ++i) w[i] = z[i];
    const std::ptrdiff_t size = n;
    for (std::ptrdiff_t e = 0; e < size * size; ++e) A[e] = cov[e];

    if (cholesky_lower(n, A) != 0) warn_not_positive_definite("nrandnorm", warnings);

    // L = the lower triangle of A; what dpotrf left above the diagonal is input, not factor.
    for (std::ptrdiff_t i = 0; i < size; ++i) {
        double sum = 0.0;
        for (std::ptrdiff_t j = 0; j < size; ++j) sum += (j <= i ? A[i + j * size] : 0.0) * w[j];
        z[i] = sum + mean[i];
    }
}

void nrandnorm(std::int32_t n, const double* mean, const double* cov, double* z,
               const WarningSink& warnings)
{
    if (n <= 0) return;
    std::vector<double> w(static_cast<std::size_t>(n));
    std::vector<double> A(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    nrandnorm(n, mean, cov, z, w.data(), A.data(), warnings);
}

}  // namespace markovgp
