// Negative log evidence and its exact gradient for a GP fitter whose inputs are projected onto
// one dimension: a Kalman filter with every step observed that carries the first derivatives of
// its filtered mean and covariance forward, one set per parameter, and adds the derivative of
// each step's evidence term to that parameter's gradient entry.
//
// The parameters are lambda, Sigvar, the observation-noise variance sigma2 itself and the M
// projection parameters w_0 .. w_(M-1). Their derivatives of V, Phi_k and Q_k come from the
// caller; every derivative not listed below is zero by construction (Sigvar does not enter Phi,
// the noise enters only the innovation variance, w enters only Phi and Q, m0 depends on none).
#pragma once

#include "core/storage.hpp"

#include <cstdint>
#include <vector>

namespace markovgp {

// The derivative arrays of step k = 0 .. T-2, one sequence per kind; entry k of each belongs to
// the gap from step k to step k+1. Every entry is read column-major like a host matrix.
struct StepDerivatives {
    MatrixSequence dPhidlambda;  // D x D
    MatrixSequence dQdlambda;    // D x D
    MatrixSequence dQdSigvar;    // D x D
    MatrixSequence dPhidw;       // D*D*M: slice j (d/dw_j) starts at element j*D*D
    MatrixSequence dQdw;         // D*D*M, the same layout
};

struct ProjectedEvidenceResult {
    double neg_log_evidence = 0.0;
    std::vector<double> grad_w;  // M: entry j is the derivative with respect to w_j
    double grad_lambda = 0.0;
    double grad_Sigvar = 0.0;
    double grad_noise = 0.0;  // with respect to sigma2, not its logarithm
};

// How the dense arithmetic is organised. The values agree up to the summation order inside the
// products; the organisations differ only in their storage traffic.
enum class DenseArithmetic {
    fresh_products,        // every product into a fresh result; plain vectors
    accumulated_products,  // products accumulated into reused, zero-filled working matrices
    column_matrices,       // as accumulated_products, with every vector a one-column matrix
};

// Runs the filter with its sensitivities over model.step_count steps, all of them observed.
// sigma2: the noise variance. y: step_count targets. m0: the D-vector mean of the state at
// step 0. dVdlambda, dVdSigvar: D x D column-major. derivatives: entries 0 .. step_count-2;
// dPhidw and dQdw are read only when M > 0. Memory O((M + 3) D^2), independent of the steps.
ProjectedEvidenceResult sensitivity_filter(double sigma2, const double* y,
                                           const StateSpaceModel& model, const double* m0,
                                           const ColumnMajorMatrix& dVdlambda,
                                           const ColumnMajorMatrix& dVdSigvar,
                                           const StepDerivatives& derivatives, std::int32_t M,
                                           DenseArithmetic arithmetic);

}  // namespace markovgp
