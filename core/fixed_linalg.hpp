// The inverses, factorisations and products of core/linalg.hpp for an order known at compile
// time: D = 1 .. 6 runs the fixed-order forms of the library routines (the same results bit for
// bit, inlined where the caller's order is fixed), D = 0 stands for any order and calls the
// library. The functions of core/linalg.hpp dispatch onto these; cores written for a fixed
// dimension call them directly. Arguments as in core/linalg.hpp; n is ignored when D > 0, and an
// order below 1 does nothing (the library would reject it through its error handler).
#pragma once

#include "core/inline.hpp"
#include "core/lapack.hpp"
#include "core/linalg.hpp"
#include "core/small_lapack.hpp"

#include <cmath>
#include <cstdint>

namespace markovgp::fixed {

template <int D>
MARKOVGP_ALWAYS_INLINE inline lapack_int cholesky_lower(std::int32_t n, double* B)
{
    if constexpr (D > 0) {
        return small_lapack::factorise<D>(B);
    } else {
        if (n <= 0) return 0;
        const lapack_int order = n;
        lapack_int info = 0;
        dpotrf_("L", &order, B, &order, &info, 1);
        return info;
    }
}

// The inverse from the Cholesky factor in place; its status is deliberately not examined.
template <int D>
MARKOVGP_ALWAYS_INLINE inline void invert_from_factor(std::int32_t n, double* B)
{
    if constexpr (D > 0) {
        small_lapack::invert_from_factor<D>(B);
    } else if (n > 0) {
        const lapack_int order = n;
        lapack_int info = 0;
        dpotri_("L", &order, B, &order, &info, 1);
    }
}

template <int D>
MARKOVGP_ALWAYS_INLINE inline double spd_matrix_inverse_body(std::int32_t n, const double* A,
                                                             double* Ainv, double* B,
                                                             const WarningSink& warnings)
{
    if constexpr (D > 0) n = D;
    if (n <= 0) return 0.0;
    for (std::int32_t e = 0; e < n * n; ++e) B[e] = A[e];

    if (cholesky_lower<D>(n, B) != 0) warn_not_positive_definite("spd_matrix_inverse", warnings);

    double s = 0.0;
    for (std::int32_t i = 0; i < n; ++i) s = s + std::log(B[i + i * n]);
    const double log_det = 2 * s;

    invert_from_factor<D>(n, B);
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = 0; j <= i; ++j) {
            const double v = B[i + j * n];
            Ainv[i + j * n] = v;
            if (i != j) Ainv[j + i * n] = v;
        }
    }
    return log_det;
}

template <int D>
MARKOVGP_ALWAYS_INLINE inline void invert_spd_rowmajor_body(std::int32_t n, const double* W,
                                                            double* Winv, double* B,
                                                            const char* label,
                                                            const WarningSink& warnings)
{
    if constexpr (D > 0) n = D;
    if (n <= 0) return;
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = 0; j < n; ++j) B[i + j * n] = W[i * n + j];

    if (cholesky_lower<D>(n, B) != 0) warn_not_positive_definite(label, warnings);
    invert_from_factor<D>(n, B);

    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = 0; j <= i; ++j) {
            const double v = B[i + j * n];
            Winv[i * n + j] = v;
            Winv[j * n + i] = v;
        }
    }
}

// dgemm's reading of its operation argument: "T" and "C" (the same for real matrices), in
// either case, transpose.
inline bool transposes(const char* op)
{
    return *op == 'T' || *op == 't' || *op == 'C' || *op == 'c';
}

template <int D>
MARKOVGP_ALWAYS_INLINE inline void sq_matrix_mult_body(const char* transa, const char* transb,
                                                       std::int32_t n, const double* A,
                                                       const double* B, double* C)
{
    if constexpr (D > 0) {
        small_lapack::multiply<D>(transposes(transa), transposes(transb), A, B, C);
    } else if (n > 0) {
        const lapack_int order = n;
        const double alpha = 1.0;
        const double beta = 0.0;
        dgemm_(transa, transb, &order, &order, &order, &alpha, A, &order, B, &order, &beta, C,
               &order, 1, 1);
    }
}

// Up to order 3 a step's inverses and products are inlined into it, where their values stay in
// registers; from order 4 on, inlining them only grows the step's code, and each is called.
template <int D>
constexpr bool inlined_order = D >= 1 && D <= 3;

template <int D>
[[gnu::noinline]] double called_spd_matrix_inverse(std::int32_t n, const double* A, double* Ainv,
                                                   double* B, const WarningSink& warnings)
{
    return spd_matrix_inverse_body<D>(n, A, Ainv, B, warnings);
}

template <int D>
[[gnu::noinline]] void called_invert_spd_rowmajor(std::int32_t n, const double* W, double* Winv,
                                                  double* B, const char* label,
                                                  const WarningSink& warnings)
{
    invert_spd_rowmajor_body<D>(n, W, Winv, B, label, warnings);
}

template <int D>
[[gnu::noinline]] void called_sq_matrix_mult(const char* transa, const char* transb, std::int32_t n,
                                             const double* A, const double* B, double* C)
{
    sq_matrix_mult_body<D>(transa, transb, n, A, B, C);
}

template <int D>
MARKOVGP_ALWAYS_INLINE inline double spd_matrix_inverse(std::int32_t n, const double* A,
                                                        double* Ainv, double* B,
                                                        const WarningSink& warnings)
{
    if constexpr (inlined_order<D>) return spd_matrix_inverse_body<D>(n, A, Ainv, B, warnings);
    return called_spd_matrix_inverse<D>(n, A, Ainv, B, warnings);
}

template <int D>
MARKOVGP_ALWAYS_INLINE inline void invert_spd_rowmajor(std::int32_t n, const double* W,
                                                       double* Winv, double* B, const char* label,
                                                       const WarningSink& warnings)
{
    if constexpr (inlined_order<D>)
        invert_spd_rowmajor_body<D>(n, W, Winv, B, label, warnings);
    else
        called_invert_spd_rowmajor<D>(n, W, Winv, B, label, warnings);
}

template <int D>
MARKOVGP_ALWAYS_INLINE inline void sq_matrix_mult(const char* transa, const char* transb,
                                                  std::int32_t n, const double* A, const double* B,
                                                  double* C)
{
    if constexpr (inlined_order<D>)
        sq_matrix_mult_body<D>(transa, transb, n, A, B, C);
    else
        called_sq_matrix_mult<D>(transa, transb, n, A, B, C);
}

}  // namespace markovgp::fixed
