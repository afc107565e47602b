// Variational inference for the Student-t likelihood as a scale mixture, in linear time.
//
// The Student-t is a Gaussian whose precision is drawn: y_k | f_k, l_k ~ N(f_k, sigma^2 / l_k)
// with l_k ~ Gamma(nu / 2, rate nu / 2). The mean-field posterior q(f) q(l) that maximises the
// evidence's lower bound (ELBO) has q(f) the GP posterior given Gaussian sites of target y_k and
// variance r_k = sigma^2 / E[l_k], and q(l_k) = Gamma((nu + 1) / 2, rate b_k) with
// b_k = (nu + e_k / sigma^2) / 2, e_k = E_q[(y_k - f_k)^2] = (y_k - m_k)^2 + s2_k from the
// smoother's marginals. Coordinate ascent alternates one smoother pass with the weights E[l_k]
// (each pair of steps extrapolated, kept where the bound does not fall): the bound never falls,
// every site variance is positive, and an outlier's site widens until the point no longer pulls
// the mean.
//
// Why this and not expectation propagation or posterior linearisation. EP's sites for
// outliers ask for negative precisions, which the state-space passes at new inputs cannot take
// (every innovation variance must be positive; at the training inputs the signed smoother
// does, and ep.hpp runs EP on it); held at zero instead, EP's fixed point is no longer
// stationary in the sites, so its gradient is not the sites-fixed one (off by a fifth in sigma
// with a few outliers) and its parallel sweeps need heavy damping near the bound. Posterior
// linearisation fits a linear-Gaussian model to E[y | f] = f and Var[y | f] = sigma^2 nu / (nu -
// 2): for the Student-t that is a Gaussian likelihood of that variance, blind to outliers. The
// bound here is a maximum, so its gradient is exact and cheap. Its price: it lies below
// log p(y) (by 0.16 and 0.20 on the two points of the tests, where EP came within 1e-3), and
// the mean-field q is narrower than the posterior.
//
// The bound, with a = (nu + 1) / 2 and u_k = e_k / (nu sigma^2) (so b_k = nu (1 + u_k) / 2):
//   ELBO = log N(y; 0, K + R) + sum_k [ log G(a) - log G(nu / 2) - log(a) / 2
//                                       - (nu / 2) log(1 + u_k) + a u_k / (1 + u_k) ],
// the sites' Gaussian evidence plus minus KL(q(l_k) || p(l_k)) and the gap
// (E log l_k - log E l_k) / 2 of each site's normaliser. At the optimum q is held fixed for the
// gradient: in the kernel's hyperparameters it is the sites' evidence gradient; in sigma the
// site variances scale with sigma^2, d/d r_k log N = ((y_k - m_k)^2 - r_k + s2_k) / (2 r_k^2);
// in nu it is -d KL / d nu with q(l) held.
#pragma once

#include "model/likelihoods/laplace.hpp"

namespace markovgp::model {

struct VariationalOptions {
    int max_iterations = 500;  // smoother passes
    // On the largest relative change of a weight E[l_k] in a step. The bound is stationary in
    // the weights, so its error is of the tolerance's square; the gradient's is of its order.
    double tolerance = 1e-8;
    bool gradient = false;
    // Site variances to start from (a result's site_variance at nearby hyperparameters,
    // data.count entries; NaN or non-positive: no start for that point); null: weights of 1.
    const double* start_variance = nullptr;
};

// The bound and the approximate posterior at the kernel's hyperparameters theta and the
// Student-t's (sigma, nu), in laplace()'s result: neg_log_evidence is -ELBO (above -log p(y)),
// iterations the smoother passes, the sites (y_k, r_k) (NaN target where y is missing).
// Throws ModelError ("likelihood") for another likelihood, for hyperparameters out of range,
// where the weights do not settle within max_iterations and where a pass fails.
LaplaceResult student_t_variational(ComposedModel& model, const double* theta,
                                    const Likelihood& likelihood, const LikelihoodData& data,
                                    const VariationalOptions& options = {});

}  // namespace markovgp::model
