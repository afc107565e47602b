// The M-step of an EM fit: for fixed smoothed moments, the expected complete-data cost F of the
// hyperparameters (twice the expected negative log density of states and targets, without the
// log 2 pi terms) and its gradient with respect to log lambda, log Sigvar and log sigma2.
#pragma once

#include "core/storage.hpp"
#include "core/warnings.hpp"

#include <array>
#include <cstdint>

namespace markovgp {

struct MaximizationResult {
    double objective = 0.0;            // F
    std::array<double, 3> gradient{};  // dF / d(log lambda, log Sigvar, log sigma2)
};

// Smoothed moments over n steps, as the E-step returns them. Every entry is column-major.
struct SmoothedMoments {
    MatrixSequence means;     // n entries, the first D values of each are m_t
    MatrixSequence covs;      // n entries, D x D: P_t
    MatrixSequence lag_covs;  // n-1 entries, D x D: entry t-1 is Cov(x_t, x_(t-1))
};

// Derivatives of the model with respect to lambda and Sigvar, D x D column-major each, indexed
// by derivative record: record 0 carries those of V, record t = 1 .. n-1 those of Phi_t and Q_t
// (the model's entries t-1). Only the records named are read.
struct ModelDerivatives {
    MatrixSequence dVdlambda;    // record 0
    MatrixSequence dVdSigvar;    // record 0
    MatrixSequence dPhidlambda;  // records 1 .. n-1
    MatrixSequence dQdlambda;    // records 1 .. n-1
    MatrixSequence dQdSigvar;    // records 1 .. n-1
};

// F and its gradient over model.step_count = n steps of dimension D = model.dim. hyp: 3 values,
// the logarithms of lambda, Sigvar and the noise variance. y: n targets. jitter: added to the
// diagonal of every Q before it is inverted. Every product is one BLAS call and the working
// memory is O(D^2), whatever n. n = 0 gives F = 0 and a zero gradient: there is nothing to fit.
MaximizationResult maximization_objective(const StateSpaceModel& model, const double* hyp,
                                          const double* y, const SmoothedMoments& moments,
                                          const ModelDerivatives& derivatives, double jitter,
                                          const WarningSink& warnings);

}  // namespace markovgp
