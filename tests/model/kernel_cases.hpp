// A parameter set for every kernel of the table (model/kernels/kernel_table.hpp): the points the
// sweep of kernel_table_test.cpp evaluates each kernel at, and its covariance as the textbook
// writes it. A kernel added to the table needs its entry here; the sweep fails without one.
#pragma once

#include "model/kernels/kernels.hpp"

#include <cmath>
#include <vector>

namespace markovgp::model::testing {

// A kernel's hyperparameters and option, with what its state-space form may miss the textbook
// kernel by there: kernel_error relative to its variance over lags 0 .. 8, evidence_error in
// -log p(y) on the sweep's data; derivative_error is what its derivatives may miss central
// differences by.
struct KernelPoint {
    const char* label;
    int option;
    std::vector<double> theta;
    double kernel_error = 1e-12;
    double evidence_error = 1e-9;
    double derivative_error = 1e-7;
    // The central differences' relative step.
    double difference_step = 1e-6;
};

struct KernelCase {
    int code;
    // The covariance of f(x) and f(x2) at theta, x1 the first input (a linear trend's origin).
    double (*kernel)(const double* theta, double x, double x2, double x1);
    std::vector<KernelPoint> points;
};

namespace textbook {

constexpr double pi = 3.14159265358979323846;

template <int P>
double matern(const double* theta, double x, double x2, double /*x1*/)
{
    const double z = std::sqrt(2.0 * P + 1) * std::abs(x - x2) / theta[0];
    double poly = 1;
    if (P == 1) poly = 1 + z;
    if (P == 2) poly = 1 + z + z * z / 3;
    if (P == 3) poly = 1 + z + 2 * z * z / 5 + z * z * z / 15;
    return theta[1] * poly * std::exp(-z);
}

inline double squared_exponential(const double* theta, double x, double x2, double /*x1*/)
{
    const double r = (x - x2) / theta[0];
    return theta[1] * std::exp(-r * r / 2);
}

inline double rational_quadratic(const double* theta, double x, double x2, double /*x1*/)
{
    const double r = (x - x2) / theta[0];
    return theta[1] * std::pow(1 + r * r / (2 * theta[2]), -theta[2]);
}

inline double periodic(const double* theta, double x, double x2, double /*x1*/)
{
    const double s = std::sin(pi * (x - x2) / theta[0]) / theta[1];
    return theta[2] * std::exp(-2 * s * s);
}

// The damped oscillator of angular frequency omega0 and quality factor Q, with gamma its decay
// rate: s2 exp(-gamma tau) (cos(beta tau) + gamma sin(beta tau) / beta), beta^2 = omega0^2 -
// gamma^2, and its continuation through beta = 0 to the over-damped regime.
inline double oscillator(const double* theta, double x, double x2, double /*x1*/)
{
    const double tau = std::abs(x - x2), gamma = theta[0] / (2 * theta[1]);
    const double beta2 = theta[0] * theta[0] - gamma * gamma;
    double c = 1, s = tau;
    if (beta2 > 0) {
        const double b = std::sqrt(beta2);
        c = std::cos(b * tau);
        s = std::sin(b * tau) / b;
    } else if (beta2 < 0) {
        const double b = std::sqrt(-beta2);
        c = std::cosh(b * tau);
        s = std::sinh(b * tau) / b;
    }
    return theta[2] * std::exp(-gamma * tau) * (c + gamma * s);
}

inline double cosine(const double* theta, double x, double x2, double /*x1*/)
{
    return theta[1] * std::cos(2 * pi * (x - x2) / theta[0]);
}

inline double constant(const double* theta, double, double, double) { return theta[0]; }

inline double linear(const double* theta, double x, double x2, double x1)
{
    return theta[0] + theta[1] * (x - x1) * (x2 - x1);
}

}  // namespace textbook

inline const std::vector<KernelCase>& kernel_cases()
{
    static const std::vector<KernelCase> all = {
        {kMatern12, textbook::matern<0>, {{"matern12", 0, {1.3, 0.7}}}},
        {kMatern32, textbook::matern<1>, {{"matern32", 0, {1.3, 0.7}}}},
        {kMatern52, textbook::matern<2>, {{"matern52", 0, {0.9, 1.4}}}},
        {kMatern72, textbook::matern<3>, {{"matern72", 0, {2.1, 0.6}}}},
        {kSquaredExponential,
         textbook::squared_exponential,
         {{"sqexp at its default order", 0, {0.8, 1.2}, 3e-3, 5e-2},
          {"sqexp of order 20", 20, {0.8, 1.2}, 2e-7, 3e-5}}},
        {kRationalQuadratic,
         textbook::rational_quadratic,
         // The mixture's weights are a least-squares fit, whose rounding a central difference
         // of step 1e-6 magnifies past 1e-5: the step is 1e-4, and the small derivatives of the
         // light weights are met to 1e-4 of themselves.
         {{"ratquad of 3 terms", 3, {1.1, 0.9, 1.7}, 2e-2, 2e-3, 1e-4, 1e-4},
          {"ratquad of 12 terms of order 10", 1012, {1.1, 0.9, 1.7}, 3e-7, 1.5e-5, 1e-4, 1e-4},
          // The automatic choices at this span for 1e-3 and for 1e-6.
          {"ratquad graded 2 to 4", 411090403, {1.1, 0.9, 1.7}, 8e-4, 4e-2, 1e-4, 1e-4},
          {"ratquad graded 2 to 9", 911140704, {1.1, 0.9, 1.7}, 6e-6, 1e-3, 1e-4, 1e-4}}},
        {kPeriodic,
         textbook::periodic,
         {{"periodic of 4 harmonics", 4, {2.5, 0.9, 1.1}, 1e-3, 0.5},
          {"periodic of 20 harmonics", 20, {2.5, 0.9, 1.1}, 1e-13, 1e-9}}},
        {kOscillator,
         textbook::oscillator,
         {{"oscillator under-damped", 0, {2.0, 3.0, 0.8}},
          {"oscillator over-damped", 0, {2.0, 0.2, 0.8}},
          {"oscillator critically damped", 0, {2.0, 0.5, 0.8}}}},
        {kCosine, textbook::cosine, {{"cosine", 0, {3.0, 1.3}}}},
        {kConstant, textbook::constant, {{"constant", 0, {1.7}}}},
        {kLinear, textbook::linear, {{"linear", 0, {0.5, 0.3}}}},
    };
    return all;
}

inline const KernelCase* find_case(int code)
{
    for (const KernelCase& c : kernel_cases())
        if (c.code == code) return &c;
    return nullptr;
}

}  // namespace markovgp::model::testing
