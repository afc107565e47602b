/*
 * Chooses compile-time matrix sizes at run time: each numeric wrapper hands with_fixed_dim a
 * generic lambda whose tag type carries D = 1 to 6 for those orders and D = 0 for any other, so n
 * = 3 runs the D = 3 template and n = 9 the D = 0 one.
 */
#include "core/linalg.hpp"

#include "core/fixed_linalg.hpp"
#include "core/scratch.hpp"

#include <string>

namespace markovgp {

void warn_not_positive_definite(const char* label, const WarningSink& warnings)
{
    // The sink receives a bare pointer into this local string, which dies when the function
    // returns, so a sink that keeps the text must copy it.
    const std::string line =
        std::string("WARNING from ") + label + ": Matrix is probably not positive definite!";
    warnings.warn(line.c_str());
}

lapack_int cholesky_lower(std::int32_t n, double* B)
{
    return with_fixed_dim(n,
                          [&](auto d) { return fixed::cholesky_lower<decltype(d)::value>(n, B); });
}

double spd_matrix_inverse(std::int32_t n, const double* A, double* Ainv, double* workspace,
                          const WarningSink& warnings)
{
    // An empty matrix has log|A| = 0.
    return with_fixed_dim(n, [&](auto d) {
        return fixed::spd_matrix_inverse<decltype(d)::value>(n, A, Ainv, workspace, warnings);
    });
}

void invert_spd_rowmajor(std::int32_t n, const double* W, double* Winv, double* buffer,
                         const char* label, const WarningSink& warnings)
{
    with_fixed_dim(n, [&](auto d) {
        fixed::invert_spd_rowmajor<decltype(d)::value>(n, W, Winv, buffer, label, warnings);
    });
}

void sq_matrix_mult(const char* transa, const char* transb, std::int32_t n, const double* A,
                    const double* B, double* C)
{
    with_fixed_dim(
        n, [&](auto d) { fixed::sq_matrix_mult<decltype(d)::value>(transa, transb, n, A, B, C); });
}

}  // namespace markovgp
