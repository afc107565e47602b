// Expectation propagation (EP) for the Student-t likelihood, in linear time.
//
// Each site is a Gaussian factor of precision tau_k and shift nu_k (variance r_k = 1 / tau_k,
// target nu_k / tau_k), of either sign: an outlier's site has a negative precision, which
// widens the posterior there. Parallel EP: one signed smoother pass gives the posterior's
// marginals at the inputs, each point's cavity is the marginal without its site, the tilted
// distribution cavity x Student-t has its moments by quadrature, and each site moves (damped)
// to the one that matches them. K + R is then indefinite but still factors step by step, and
// the posterior (K^-1 + R^-1)^-1 is proper as long as every marginal variance stays positive;
// a sweep that would break that is taken again with stronger damping.
//
// The EP log evidence, with the formal Gaussians N(x; m, s) = exp(-(x - m)^2 / (2 s)) /
// sqrt(2 pi |s|) (the smoother's -log |Z|):
//   log Z_EP = log N(t; 0, K + R)
//              + sum_k [ log Z_k + log(2 pi |v_k + r_k|) / 2 + (t_k - m_k)^2 / (2 (v_k + r_k)) ],
// Z_k the tilted normaliser of the cavity N(m_k, v_k): each site's scale is the one that makes
// its own tilted integral exact. At the fixed point log Z_EP is stationary in the sites, so its
// derivative in a likelihood hyperparameter is sum_k d log Z_k with the cavities held, and in
// a kernel hyperparameter that of log N(t; 0, K + R) with the sites held,
// -tr((K + R)^-1 dK) / 2 + a' dK a / 2 with a = (K + R)^-1 t, by the filter over the signed
// sites: its forward sensitivities for states of up to max_sensitivity_dim, its reverse pass
// for larger ones (sums, products, the periodic kernel).
#pragma once

#include "model/likelihoods/laplace.hpp"

#include <vector>

namespace markovgp::model {

struct EpOptions {
    int max_sweeps = 500;
    // On the largest gap between a site and its update, in the posterior's own scale:
    // |d tau_k| s2_k and |d nu_k| sqrt(s2_k). The evidence's error is of its square.
    double tolerance = 1e-10;
    // The share of the new site taken in the first sweep; later sweeps halve it where the
    // sites' change grew and raise it back towards 1 while it shrinks.
    double damping = 0.5;
    bool gradient = false;
    // Sites to start from, both of the data's length (a previous result's site_precision and
    // site_shift, at nearby hyperparameters: an optimiser's last step), else each observed
    // point's site starts as the t's Fisher information (nu + 1) / ((nu + 3) sigma^2) at y.
    std::vector<double> start_precision, start_shift;
};

// The moments of the tilted distribution N(f; cavity_mean, cavity_variance) p(y | f) of the
// Student-t (sigma, nu): log of its normaliser, its mean and variance, and with `gradient` the
// derivatives of the log normaliser in sigma and nu with the cavity held.
struct TiltedMoments {
    double log_z = 0, mean = 0, variance = 0;
    double d_sigma = 0, d_nu = 0;
};
TiltedMoments student_t_tilted(double y, double cavity_mean, double cavity_variance, double sigma,
                               double nu);

struct EpResult {
    double log_evidence = 0;                         // log Z_EP
    std::vector<double> mean, variance;              // the posterior's marginals at the inputs
    std::vector<double> site_precision, site_shift;  // tau_k, nu_k (0 where y is missing)
    int sweeps = 0;
    // With EpOptions::gradient: d log Z_EP in theta's entries, then in sigma and nu.
    std::vector<double> gradient;
};

// EP at the kernel's hyperparameters theta and the Student-t's (sigma, nu). Throws ModelError
// ("likelihood") for another likelihood or hyperparameters out of range, and where the sites
// do not settle within max_sweeps or no damping keeps the posterior proper, naming which.
EpResult student_t_ep(ComposedModel& model, const double* theta, const Likelihood& likelihood,
                      const LikelihoodData& data, const EpOptions& options = {});

}  // namespace markovgp::model
