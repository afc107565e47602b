// The likelihoods, one source each in this folder; the table (likelihood_table.hpp) gives each
// its code, its hyperparameters and its checks of the data.
#pragma once

#include "model/likelihoods/likelihood_table.hpp"

namespace markovgp::model {

// Gaussian (gaussian.cpp): N(y; f, s2n); hyperparameter the noise variance.
PointDensity gaussian_density(double y, double unused, double f, const double* params);
// Poisson with log link (poisson.cpp): mean exposure * exp(f).
PointDensity poisson_density(double y, double exposure, double f, const double* params);
// Negative binomial with log link (negative_binomial.cpp): mean mu = exposure * exp(f) and
// variance mu + mu^2 / r, r the dispersion (large r: nearly Poisson).
PointDensity negative_binomial_density(double y, double exposure, double f, const double* params);
// Bernoulli, labels 0/1 (bernoulli.cpp): p(y = 1) = 1 / (1 + exp(-f)) or Phi(f).
PointDensity bernoulli_logit_density(double y, double unused, double f, const double* params);
PointDensity bernoulli_probit_density(double y, double unused, double f, const double* params);
// Binomial with logit link and known trials n (binomial.cpp): y successes of n.
PointDensity binomial_density(double y, double trials, double f, const double* params);
// Student-t (student_t.cpp): y - f scaled by sigma is t with nu degrees of freedom;
// hyperparameters (sigma, nu).
PointDensity student_t_density(double y, double unused, double f, const double* params);

}  // namespace markovgp::model
