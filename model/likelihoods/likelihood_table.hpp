// The likelihoods p(y | f) of an observation y given the latent value f at its input, one row
// each: the code a likelihood description gives, the name the toolbox uses, its hyperparameters,
// the per-point extra it reads (an exposure, a number of trials), and its log density with the
// derivatives an approximate inference needs. A likelihood is one source in this folder and one
// row here.
#pragma once

#include "model/kernels/kernel_table.hpp"

#include <array>
#include <vector>

namespace markovgp::model {

// Codes of a likelihood description.
enum LikelihoodCode : int {
    kGaussian = 1,
    kPoisson = 2,
    kNegativeBinomial = 3,
    kBernoulliLogit = 4,
    kBernoulliProbit = 5,
    kBinomial = 6,
    kStudentT = 7,
};

// The most hyperparameters a likelihood has.
constexpr int max_likelihood_params = 2;

// log p(y | f) at one point and its derivatives: in f, and in each of the likelihood's
// hyperparameters h_j alone and mixed with f once and twice (what the gradient of an
// approximate evidence needs of the sites' targets and variances).
struct PointDensity {
    double log_p = 0;
    double d1 = 0, d2 = 0, d3 = 0;  // d^n log p / d f^n
    std::array<double, max_likelihood_params> dh{}, dhf{}, dhff{};
};

struct LikelihoodRow {
    int code;
    const char* name;
    std::vector<Hyperparameter> params;  // in natural units, each positive
    // The per-point value the density reads besides y ("exposure", "trials"), nullptr for none;
    // a point without one takes 1.
    const char* extra;
    // log p is concave in f at every y (so a Laplace approximation's Newton iteration converges).
    bool log_concave;
    PointDensity (*density)(double y, double extra, double f, const double* params);
    // What is wrong with y as this likelihood's observation, or with its extra, in words that
    // follow "y ..." or "<extra> ..."; nullptr where both are valid.
    const char* (*target_problem)(double y);
    const char* (*extra_problem)(double extra);
    // y above what the point's extra allows (counts above the trials), in words; or nullptr.
    const char* (*joint_problem)(double y, double extra);
};

// Every likelihood, by increasing code.
const std::vector<LikelihoodRow>& likelihood_table();
// The row of a code, nullptr for a code that names no likelihood.
const LikelihoodRow* find_likelihood(int code);

// The likelihood's hyperparameters, checked: each positive and finite, else ModelError naming
// it ("poisson"/"negbin.dispersion", ...) with the identifier "likelihood".
void check_likelihood_params(const LikelihoodRow& row, const double* params);

}  // namespace markovgp::model
