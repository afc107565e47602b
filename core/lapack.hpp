// The few LAPACK and BLAS routines the cores call. The integer width is fixed at build time:
// Debian's reference and OpenBLAS libraries take 32-bit integers, MATLAB's mwlapack/mwblas take
// 64-bit ones (define MARKOVGP_LAPACK_INT64).
#pragma once

#include <cstddef>
#include <cstdint>

namespace markovgp {

#ifdef MARKOVGP_LAPACK_INT64
using lapack_int = std::int64_t;
#else
using lapack_int = std::int32_t;
#endif

}  // namespace markovgp

// Fortran calling convention: every argument by address, and one hidden length per character
// argument at the end (ignored by libraries that do not expect it).
extern "C" {
void dpotrf_(const char* uplo, const markovgp::lapack_int* n, double* a,
             const markovgp::lapack_int* lda, markovgp::lapack_int* info, std::size_t uplo_len);
void dpotri_(const char* uplo, const markovgp::lapack_int* n, double* a,
             const markovgp::lapack_int* lda, markovgp::lapack_int* info, std::size_t uplo_len);
void dgemm_(const char* transa, const char* transb, const markovgp::lapack_int* m,
            const markovgp::lapack_int* n, const markovgp::lapack_int* k, const double* alpha,
            const double* a, const markovgp::lapack_int* lda, const double* b,
            const markovgp::lapack_int* ldb, const double* beta, double* c,
            const markovgp::lapack_int* ldc, std::size_t transa_len, std::size_t transb_len);
}
