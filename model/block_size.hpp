// Runs block-wise linear algebra on compile-time sizes: the terms of a composed model are small
// (a harmonic is 2 x 2, a Matern-3/2 harmonic product 4 x 4), where run-time-size expressions
// spend more on their sizes than on the sums.
#pragma once

#include <Eigen/Core>

#include <type_traits>

namespace markovgp::model {

// The one switch from a run-time size to a compile-time one: f(std::integral_constant<int, d>())
// where d is one of Sizes, else f(std::integral_constant<int, Eigen::Dynamic>()).
template <int First, int... Rest, class F>
decltype(auto) with_size(int d, F&& f)
{
    if (d == First) return f(std::integral_constant<int, First>());
    if constexpr (sizeof...(Rest) == 0)
        return f(std::integral_constant<int, Eigen::Dynamic>());
    else
        return with_size<Rest...>(d, static_cast<F&&>(f));
}

// The common block sizes of a composed model's terms.
template <class F>
void with_block_size(int d, F&& f)
{
    with_size<1, 2, 3, 4, 6>(d, static_cast<F&&>(f));
}

// A d x d block at compile-time size B (or Eigen::Dynamic) over a run-time-size matrix's data.
template <int B>
Eigen::Map<const Eigen::Matrix<double, B, B>> fixed_block(const Eigen::MatrixXd& M)
{
    return Eigen::Map<const Eigen::Matrix<double, B, B>>(M.data(), M.rows(), M.cols());
}

}  // namespace markovgp::model
