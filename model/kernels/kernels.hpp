// The kernels of the model algebra, one source file each in this folder; the table of kernels
// (kernel_table.hpp) gives each its code and its factory.
#pragma once

#include "model/leaf.hpp"

namespace markovgp::model {

// Codes of the model description (model/description.hpp).
enum KernelCode : int {
    kMatern12 = 1,
    kMatern32 = 2,
    kMatern52 = 3,
    kMatern72 = 4,
    kSquaredExponential = 5,
    kRationalQuadratic = 6,
    kPeriodic = 7,
    kOscillator = 8,
    kCosine = 9,
    kConstant = 10,
    kLinear = 11,
};

// Matern of smoothness nu = p + 1/2, p = 0 .. 3 (matern.cpp): (length-scale, variance).
std::unique_ptr<Leaf> make_matern(int p);
// Squared exponential (squared_exponential.cpp), state-space approximation of the given order
// (0: the default): (length-scale, variance).
std::unique_ptr<Leaf> make_squared_exponential(int order);
// Rational quadratic (rational_quadratic.cpp), a constant and M squared-exponential
// approximations on a log-scale grid that follows alpha, the length-scale and the span: option M
// (2 .. 20, order 6), 100 n + M (order n 2 .. 20), or orders graded as the automatic choice
// writes them, n 10^8 + sL 10^7 + sR 10^6 + M 10^4 + first 100 + count (M up to 99, from the
// longest length-scale: the terms first .. first + count - 1 of order n, the order falling by
// sL a term to their left and by sR to their right, to 2 at the least); 0: M = 6, n = 6. Block
// 0 has dimension 1, block j + 1 term j's order. (length-scale, variance, shape alpha).
std::unique_ptr<Leaf> make_rational_quadratic(int option);
// Periodic, exp-sine-squared (periodic.cpp), truncated to `harmonics` (0: the default):
// (period, length-scale, variance).
std::unique_ptr<Leaf> make_periodic(int harmonics);
// The options the approximate kernels need for a kernel error below tol over lags 0 .. span
// (required_option in leaf.hpp reaches them through the table).
int squared_exponential_required_option(const double* theta, double span, double tol);
int rational_quadratic_required_option(const double* theta, double span, double tol);
// A rational quadratic's option in words: "8 terms of order 6", "16 terms of orders 2 to 10 (92
// states)".
std::string rational_quadratic_option_text(int option);
int periodic_required_option(const double* theta, double span, double tol);
// Damped harmonic oscillator (oscillator.cpp): (angular frequency omega0, quality factor,
// variance).
std::unique_ptr<Leaf> make_oscillator();
// Cosine (trend.cpp): (period, variance).
std::unique_ptr<Leaf> make_cosine();
// Constant, a fitted mean level (trend.cpp): (variance).
std::unique_ptr<Leaf> make_constant();
// Linear trend through the first input (trend.cpp): (offset variance, slope variance).
std::unique_ptr<Leaf> make_linear();

}  // namespace markovgp::model
