// The covariance matrix of an additive squared-exponential kernel over multi-dimensional inputs:
// one length-scale and one signal variance per input dimension, noise on the diagonal.
#pragma once

#include "core/storage.hpp"

namespace markovgp {

// K(i, j) = sum over l of sigma_l^2 exp(-(X(i,l) - X(j,l))^2 / (2 ell_l^2)) + sigma_n^2 [i = j],
// the terms added in ascending l from 0 and the noise last, so K is exactly symmetric.
// hyp: 2D+1 values, ln ell_l (0 .. D-1), ln sigma_l (D .. 2D-1) and ln sigma_n (2D).
// X: N x D column-major, one point per row. K: N x N column-major, every entry written.
void sum_sqexp_kernel_matrix(const double* hyp, const ColumnMajorMatrix& X, double* K);

}  // namespace markovgp
