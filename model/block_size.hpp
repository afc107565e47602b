// Runs block-wise linear algebra on compile-time sizes: the terms of a composed model are small
// (a harmonic is 2 x 2, a Matern-3/2 harmonic product 4 x 4), where run-time-size expressions
// spend more on their sizes than on the sums.
#pragma once

#include <Eigen/Core>

#include <type_traits>

namespace markovgp::model {

// f(std::integral_constant<int, d>()) for the common block sizes, else with Eigen::Dynamic.
template <class F>
void with_block_size(int d, F&& f)
{
    switch (d) {
        case 1:
            f(std::integral_constant<int, 1>());
            return;
        case 2:
            f(std::integral_constant<int, 2>());
            return;
        case 3:
            f(std::integral_constant<int, 3>());
            return;
        case 4:
            f(std::integral_constant<int, 4>());
            return;
        case 6:
            f(std::integral_constant<int, 6>());
            return;
        default:
            f(std::integral_constant<int, Eigen::Dynamic>());
            return;
    }
}

// A d x d block at compile-time size B (or Eigen::Dynamic) over a run-time-size matrix's data.
template <int B>
Eigen::Map<const Eigen::Matrix<double, B, B>> fixed_block(const Eigen::MatrixXd& M)
{
    return Eigen::Map<const Eigen::Matrix<double, B, B>>(M.data(), M.rows(), M.cols());
}

}  // namespace markovgp::model
