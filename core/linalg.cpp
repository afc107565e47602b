#include "core/linalg.hpp"

#include "core/lapack.hpp"
#include "core/scratch.hpp"
#include "core/small_lapack.hpp"

#include <cmath>
#include <string>

namespace markovgp {

namespace {

// Orders 1 .. 6 run the fixed-order forms of the library routines (the same results bit for
// bit, without a library call's overhead); D = 0 stands for any other order, which goes to the
// library.

// Cholesky factor in place (lower triangle); returns LAPACK's status.
template <int D>
lapack_int factorise(std::int32_t n, double* B)
{
    if constexpr (D > 0) return small_lapack::factorise<D>(B);
    const lapack_int order = n;
    lapack_int info = 0;
    dpotrf_("L", &order, B, &order, &info, 1);
    return info;
}

// Inverse from the Cholesky factor in place; its status is deliberately not examined.
template <int D>
void invert_from_factor(std::int32_t n, double* B)
{
    if constexpr (D > 0) {
        small_lapack::invert_from_factor<D>(B);
    } else {
        const lapack_int order = n;
        lapack_int info = 0;
        dpotri_("L", &order, B, &order, &info, 1);
    }
}

template <int D>
double spd_inverse(std::int32_t n, const double* A, double* Ainv, double* B,
                   const WarningSink& warnings)
{
    if constexpr (D > 0) n = D;
    for (std::int32_t e = 0; e < n * n; ++e) B[e] = A[e];

    if (factorise<D>(n, B) != 0) warn_not_positive_definite("spd_matrix_inverse", warnings);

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
void invert_rowmajor(std::int32_t n, const double* W, double* Winv, double* B, const char* label,
                     const WarningSink& warnings)
{
    if constexpr (D > 0) n = D;
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = 0; j < n; ++j) B[i + j * n] = W[i * n + j];

    if (factorise<D>(n, B) != 0) warn_not_positive_definite(label, warnings);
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
bool transposes(const char* op) { return *op == 'T' || *op == 't' || *op == 'C' || *op == 'c'; }

}  // namespace

lapack_int cholesky_lower(std::int32_t n, double* B)
{
    if (n <= 0) return 0;
    return with_fixed_dim(n, [&](auto d) { return factorise<decltype(d)::value>(n, B); });
}

void warn_not_positive_definite(const char* label, const WarningSink& warnings)
{
    const std::string line =
        std::string("WARNING from ") + label + ": Matrix is probably not positive definite!";
    warnings.warn(line.c_str());
}

double spd_matrix_inverse(std::int32_t n, const double* A, double* Ainv, double* workspace,
                          const WarningSink& warnings)
{
    // LAPACK rejects an order of 0 with a leading dimension of 0; an empty matrix has log|A| = 0.
    if (n <= 0) return 0.0;
    return with_fixed_dim(n, [&](auto d) {
        return spd_inverse<decltype(d)::value>(n, A, Ainv, workspace, warnings);
    });
}

void invert_spd_rowmajor(std::int32_t n, const double* W, double* Winv, double* buffer,
                         const char* label, const WarningSink& warnings)
{
    if (n <= 0) return;
    with_fixed_dim(n, [&](auto d) {
        invert_rowmajor<decltype(d)::value>(n, W, Winv, buffer, label, warnings);
    });
}

void sq_matrix_mult(const char* transa, const char* transb, std::int32_t n, const double* A,
                    const double* B, double* C)
{
    if (n <= 0) return;  // BLAS rejects a leading dimension of 0 through its error handler
    with_fixed_dim(n, [&](auto d) {
        constexpr int D = decltype(d)::value;
        if constexpr (D > 0) {
            small_lapack::multiply<D>(transposes(transa), transposes(transb), A, B, C);
        } else {
            const lapack_int order = n;
            const double alpha = 1.0;
            const double beta = 0.0;
            dgemm_(transa, transb, &order, &order, &order, &alpha, A, &order, B, &order, &beta, C,
                   &order, 1, 1);
        }
    });
}

}  // namespace markovgp
