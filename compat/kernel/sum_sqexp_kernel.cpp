#include "compat/kernel/sum_sqexp_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace markovgp {

namespace {

// Offsets into an N x N or N x D matrix exceed 32 bits long before N does.
using Offset = std::ptrdiff_t;

// Entries i = j .. N-1 of column j of K: every dimension's term in ascending l, then the noise.
// Each pass over l runs down contiguous columns of X and K.
void lower_column(const double* hyp, const ColumnMajorMatrix& X, Offset j, double* K)
{
    const Offset N = X.rows;
    const Offset D = X.cols;
    double* column = K + j * N;
    std::fill(column + j, column + N, 0.0);
    for (Offset l = 0; l < D; ++l) {
        // Identical for every entry, so formed once per column rather than once per entry.
        const double length_var = std::exp(2 * hyp[l]);
        const double signal_var = std::exp(2 * hyp[D + l]);
        const double* x = X.data + l * N;
        const double xj = x[j];
        for (Offset i = j; i < N; ++i) {
            const double d = x[i] - xj;
            double a = (d * d) * (-0.5);
            a = a / length_var;
            column[i] += std::exp(a) * signal_var;
        }
    }
    column[j] += std::exp(2 * hyp[2 * D]);
}

// K(j, i) = K(i, j) for i > j, in square tiles so that reads and writes both stay in cache.
// (X(j,l) - X(i,l))^2 equals (X(i,l) - X(j,l))^2 exactly, so the copy is what a direct
// evaluation of the upper triangle would give.
void mirror_lower_to_upper(Offset N, double* K)
{
    constexpr Offset tile = 64;
    for (Offset j0 = 0; j0 < N; j0 += tile) {
        const Offset j1 = std::min(j0 + tile, N);
        for (Offset i0 = j0; i0 < N; i0 += tile) {
            const Offset i1 = std::min(i0 + tile, N);
            for (Offset j = j0; j < j1; ++j)
                for (Offset i = std::max(i0, j + 1); i < i1; ++i) K[j + i * N] = K[i + j * N];
        }
    }
}

}  // namespace

void sum_sqexp_kernel_matrix(const double* hyp, const ColumnMajorMatrix& X, double* K)
{
    const Offset N = X.rows;
    for (Offset j = 0; j < N; ++j) lower_column(hyp, X, j, K);
    mirror_lower_to_upper(N, K);
}

}  // namespace markovgp
