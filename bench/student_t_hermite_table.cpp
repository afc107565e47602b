// The table of model/likelihoods/ep.cpp's Gauss-Hermite rules for the Student-t's tilted
// moments: for each rule's points n and each nu of the table's columns, the least b = sqrt(nu)
// sigma / sd (the branch points' distance from the real line in cavity sd) from which the rule's
// log normaliser (relative to 1 + |log Z|), mean (in the tilted sd) and variance (relative) stay
// within 1e-12 of a brute-force integral, for y at the cavity's mean and out to 100 sqrt(nu)
// sigma and 6 sd from it. b falls from 10^3.5 in steps of 10^0.01 until the rule first misses.
// Prints the rows as ep.cpp writes them (a minute for the rules of up to 32 points, some more
// for the larger), for the rules named on the command line or else for all of them:
//   build/bench/markovgp_student_t_hermite_table [n ...]
#include "model/likelihoods/gauss_hermite.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Moments {
    double log_z, mean, variance;
};

// The trapezoid rule over the cavity's +-40 sd, in steps of a fiftieth of the smaller of the
// cavity's sd and sigma, with the exponents shifted by their largest (the cavity N(0, 1)).
Moments brute_force(double y, double sigma, double nu)
{
    const double a = nu * sigma * sigma, m = nu + 1, h = std::min(1.0, sigma) / 50;
    const auto exponent = [&](double f) {
        const double e = y - f;
        return -0.5 * f * f - 0.5 * m * std::log1p(e * e / a);
    };
    double top = -INFINITY;
    for (double f = -40; f <= 40; f += h) top = std::max(top, exponent(f));
    long double z = 0, first = 0, second = 0;
    for (double f = -40; f <= 40; f += h) {
        const long double w = std::exp(exponent(f) - top);
        z += w;
        first += w * f;
        second += w * f * f;
    }
    const long double mean = first / z;
    return {std::log(double(z * h)) + top - 0.5 * std::log(2 * M_PI), double(mean),
            double(second / z - mean * mean)};
}

Moments by_rule(const markovgp::model::GaussHermite& rule, double y, double sigma, double nu)
{
    const double a = nu * sigma * sigma, m = nu + 1;
    const std::size_t n = rule.node.size();
    std::vector<double> w(n);
    double top = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = y - rule.node[i];
        w[i] = -0.5 * m * std::log1p(e * e / a);
        top = std::max(top, w[i]);
    }
    double z = 0, first = 0;
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = std::exp(rule.log_weight[i] + w[i] - top);
        z += w[i];
        first += w[i] * rule.node[i];
    }
    const double mean = first / z;
    double second = 0;
    for (std::size_t i = 0; i < n; ++i)
        second += w[i] * (rule.node[i] - mean) * (rule.node[i] - mean);
    return {std::log(z) + top, mean, second / z};
}

double worst_error(const markovgp::model::GaussHermite& rule, double b, double nu)
{
    const double sigma = b / std::sqrt(nu);
    std::vector<double> ys;
    for (const double c : {0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0, 5.0, 10.0, 30.0, 100.0})
        ys.push_back(c * b);
    for (const double c : {0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0}) ys.push_back(c);
    double worst = 0;
    for (const double y : ys) {
        const Moments want = brute_force(y, sigma, nu), got = by_rule(rule, y, sigma, nu);
        const double error =
            std::max({std::abs(got.log_z - want.log_z) / (1 + std::abs(want.log_z)),
                      std::abs(got.mean - want.mean) / std::sqrt(want.variance),
                      std::abs(got.variance - want.variance) / want.variance});
        worst = std::max(worst, error <= 1 ? error : 1.0);
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<double> nus = {0.05, 0.3, 1, 2, 4, 10, 30, 100, 1000};
    std::vector<int> points = {8, 10, 12, 14, 16, 20, 24, 32, 48, 64, 96, 128};
    if (argc > 1) points.clear();
    for (int i = 1; i < argc; ++i) points.push_back(std::atoi(argv[i]));
    for (const int n : points) {
        const markovgp::model::GaussHermite rule(n);
        std::printf("    {%d, {", n);
        for (std::size_t c = 0; c < nus.size(); ++c) {
            double least = NAN;
            for (double lb = 3.5; lb >= 0; lb -= 0.01)
                if (worst_error(rule, std::pow(10, lb), nus[c]) > 1e-12) {
                    least = std::pow(10, lb + 0.01);
                    break;
                }
            char digits[32];  // three significant digits, written out
            std::snprintf(digits, sizeof digits, "%.3g", least);
            std::printf("%s%g", c ? ", " : "", std::atof(digits));
            std::fflush(stdout);
        }
        std::printf("}},\n");
    }
}
