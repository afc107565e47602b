// Fixed-order forms of the LAPACK and BLAS routines the cores call (dpotrf and dpotri with
// selector "L", and dgemm with alpha 1 and beta 0, on n x n matrices of leading dimension n),
// for the state dimensions the cores meet most.
//
// On matrices this small a library call costs far more than its arithmetic: reference LAPACK
// takes about 250 ns to factorise and invert a 1 x 1 matrix, mostly in argument checks, block
// size queries and the calls between its routines. These forms do what reference LAPACK and
// BLAS do for an order below the block size, operation for operation and in the same order
// (dpotrf by the recursive dpotrf2 with dtrsm and dsyrk; dpotri by dtrti2 with dtrmv and dscal,
// then dlauu2 with ddot, dgemv and dscal), so their results are bit for bit those of the
// reference libraries, including what a failed factorisation leaves behind. The suites compare
// them with the linked libraries on random, indefinite and non-finite matrices.
//
// Every matrix is N x N, column-major, leading dimension N.
#pragma once

#include "core/lapack.hpp"

#include <cmath>
#include <cstdint>

namespace markovgp::small_lapack {

namespace detail {

// dtrsm, side "R", "L", "T", non-unit, alpha 1: B := B inv(L^T) for the lower-triangular
// R x R factor at l and the M x R block at b.
template <int LDA, int M, int R>
inline void solve_right_lower_transposed(const double* l, double* b)
{
    for (int k = 0; k < R; ++k) {
        const double reciprocal = 1.0 / l[k + k * LDA];
        for (int i = 0; i < M; ++i) b[i + k * LDA] = reciprocal * b[i + k * LDA];
        for (int j = k + 1; j < R; ++j) {
            const double t = l[j + k * LDA];
            if (t != 0.0)
                for (int i = 0; i < M; ++i) b[i + j * LDA] = b[i + j * LDA] - t * b[i + k * LDA];
        }
    }
}

// dsyrk, "L", "N", alpha -1, beta 1: the lower triangle of C := C - A A^T for the M x M block
// at c and the M x R block at a.
template <int LDA, int M, int R>
inline void subtract_gram_lower(const double* a, double* c)
{
    for (int j = 0; j < M; ++j) {
        for (int l = 0; l < R; ++l) {
            if (a[j + l * LDA] != 0.0) {
                const double t = -1.0 * a[j + l * LDA];
                for (int i = j; i < M; ++i) c[i + j * LDA] = c[i + j * LDA] + t * a[i + l * LDA];
            }
        }
    }
}

// dpotrf2, lower: the factor of the N x N block at a, its leading half first; LAPACK's info.
template <int LDA, int N>
inline lapack_int factorise_recursive(double* a)
{
    if constexpr (N == 1) {
        if (a[0] <= 0.0 || std::isnan(a[0])) return 1;
        a[0] = std::sqrt(a[0]);
        return 0;
    } else {
        constexpr int n1 = N / 2;
        constexpr int n2 = N - n1;
        const lapack_int first = factorise_recursive<LDA, n1>(a);
        if (first != 0) return first;
        solve_right_lower_transposed<LDA, n2, n1>(a, a + n1);
        subtract_gram_lower<LDA, n2, n1>(a + n1, a + n1 + n1 * LDA);
        const lapack_int second = factorise_recursive<LDA, n2>(a + n1 + n1 * LDA);
        return second != 0 ? second + n1 : 0;
    }
}

// dtrmv, "L", "N", non-unit, increment 1: x := L x for the lower-triangular m x m block at l
// and the m-vector at x.
template <int LDA>
inline void multiply_lower(int m, const double* l, double* x)
{
    for (int j = m - 1; j >= 0; --j) {
        if (x[j] != 0.0) {
            const double t = x[j];
            for (int i = m - 1; i > j; --i) x[i] = x[i] + t * l[i + j * LDA];
            x[j] = x[j] * l[j + j * LDA];
        }
    }
}

// dscal: x := alpha x for m elements `stride` apart.
inline void scale(int m, double alpha, double* x, int stride)
{
    for (int i = 0; i < m; ++i) x[i * stride] = alpha * x[i * stride];
}

// dtrti2, lower, non-unit: the lower-triangular factor at a replaced by its inverse.
template <int N>
inline void invert_lower_triangle(double* a)
{
    for (int j = N - 1; j >= 0; --j) {
        a[j + j * N] = 1.0 / a[j + j * N];
        const double ajj = -a[j + j * N];
        if (j < N - 1) {
            const int m = N - 1 - j;
            multiply_lower<N>(m, a + (j + 1) + (j + 1) * N, a + (j + 1) + j * N);
            scale(m, ajj, a + (j + 1) + j * N, 1);
        }
    }
}

// ddot, increments 1: for at most six terms, a running sum from 0 in index order.
inline double dot(int m, const double* x, const double* y)
{
    double sum = 0.0;
    for (int i = 0; i < m; ++i) sum = sum + x[i] * y[i];
    return sum;
}

// dgemv, "T", alpha 1, increment 1 for x and LDA for y: y := beta y + A^T x for the m x n block
// at a. Like the library, returns at once for an empty block.
template <int LDA>
inline void multiply_transposed_add(int m, int n, const double* a, const double* x, double beta,
                                    double* y)
{
    if (m == 0 || n == 0) return;
    if (beta != 1.0) {
        for (int j = 0; j < n; ++j) y[j * LDA] = beta == 0.0 ? 0.0 : beta * y[j * LDA];
    }
    for (int j = 0; j < n; ++j) {
        double t = 0.0;
        for (int i = 0; i < m; ++i) t = t + a[i + j * LDA] * x[i];
        y[j * LDA] = y[j * LDA] + 1.0 * t;
    }
}

// dlauu2, lower: the lower triangle of L^T L from the lower-triangular L at a, in place.
template <int N>
inline void lower_gram_in_place(double* a)
{
    for (int i = 0; i < N; ++i) {
        const double aii = a[i + i * N];
        if (i < N - 1) {
            a[i + i * N] = dot(N - i, a + i + i * N, a + i + i * N);
            multiply_transposed_add<N>(N - 1 - i, i, a + (i + 1), a + (i + 1) + i * N, aii, a + i);
        } else {
            scale(i + 1, aii, a + i, N);
        }
    }
}

}  // namespace detail

// dpotrf, "L": the Cholesky factor of the lower triangle of a, in place. Returns LAPACK's info:
// 0, or the order of the leading minor that is not positive definite, where the factorisation
// stopped and left the rest of a as it then was.
template <int N>
inline lapack_int factorise(double* a)
{
    return detail::factorise_recursive<N, N>(a);
}

// dpotri, "L": the lower triangle of the inverse from the factor in the lower triangle of a, in
// place. Returns LAPACK's info: 0, or the index of a zero diagonal element (a then unchanged).
template <int N>
inline lapack_int invert_from_factor(double* a)
{
    for (int i = 0; i < N; ++i)
        if (a[i + i * N] == 0.0) return i + 1;
    detail::invert_lower_triangle<N>(a);
    detail::lower_gram_in_place<N>(a);
    return 0;
}

// dgemm, alpha 1, beta 0: C = op(A) op(B), op the transpose where the flag is set.
template <int N>
inline void multiply(bool transpose_a, bool transpose_b, const double* A, const double* B,
                     double* C)
{
    const auto b_at = [&](int l, int j) { return transpose_b ? B[j + l * N] : B[l + j * N]; };
    for (int j = 0; j < N; ++j) {
        if (!transpose_a) {
            // Columns of A weighted by the entries of column j of op(B).
            for (int i = 0; i < N; ++i) C[i + j * N] = 0.0;
            for (int l = 0; l < N; ++l) {
                const double t = 1.0 * b_at(l, j);
                for (int i = 0; i < N; ++i) C[i + j * N] = C[i + j * N] + t * A[i + l * N];
            }
        } else {
            // Dot products of the columns of A with column j of op(B).
            for (int i = 0; i < N; ++i) {
                double t = 0.0;
                for (int l = 0; l < N; ++l) t = t + A[l + i * N] * b_at(l, j);
                C[i + j * N] = 1.0 * t;
            }
        }
    }
}

}  // namespace markovgp::small_lapack
