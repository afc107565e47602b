// Inverses of symmetric positive-definite matrices by Cholesky factorisation, and square matrix
// products. A failed factorisation is not an error: it prints one warning line and the caller
// gets whatever the library made of the partial factor.
#pragma once

#include "core/lapack.hpp"
#include "core/warnings.hpp"

#include <cstdint>

namespace markovgp {

// Ainv = A^-1 from the lower triangle of A; returns log|A| from the Cholesky factor.
// A, Ainv: n x n column-major; A is never modified. workspace: n*n doubles.
// Warns "WARNING from spd_matrix_inverse: ..." when the factorisation fails.
double spd_matrix_inverse(std::int32_t n, const double* A, double* Ainv, double* workspace,
                          const WarningSink& warnings);

// Winv = W^-1 for a row-major working matrix, from its lower triangle; symmetric result.
// W, Winv: n x n row-major; buffer: n*n doubles. label names the command in the warning line.
void invert_spd_rowmajor(std::int32_t n, const double* W, double* Winv, double* buffer,
                         const char* label, const WarningSink& warnings);

// dpotrf with selector "L": the Cholesky factor of the lower triangle of B in place, and
// LAPACK's status (an order below 1 does nothing and gives 0). B: n x n column-major.
lapack_int cholesky_lower(std::int32_t n, double* B);

// C = op(A) op(B) for n x n column-major matrices, op chosen by "N" (as is) or "T" (transpose).
void sq_matrix_mult(const char* transa, const char* transb, std::int32_t n, const double* A,
                    const double* B, double* C);

// The text printed when a factorisation fails: "WARNING from <label>: Matrix is probably not
// positive definite!".
void warn_not_positive_definite(const char* label, const WarningSink& warnings);

}  // namespace markovgp
