// The posterior of a composed model's latent function, or of some of its top-level parts, or of
// their derivative, at new inputs: the test inputs are merged into the sorted training inputs as
// unobserved steps, a Kalman filter runs forward over the merged sequence and a
// Rauch-Tung-Striebel smoother back over the test steps alone (model/read_chain.hpp), and the
// smoothed state at each test step gives the mean and variance of the selected terms; the
// smoother's gains chained between test steps give their covariances.
//
// Memory beyond the inputs and outputs: O(D^2) per distinct test input, none per training input.
#pragma once

#include "model/composed_model.hpp"
#include "model/description.hpp"
#include "model/model_evidence.hpp"

#include <cstdint>
#include <vector>

namespace markovgp::model {

// The top-level parts a selection names, read from the model's description (the composed model
// records each term's part, stationarity and derivative row itself).
struct TermOrigins {
    int part_count = 1;  // the summands of a root sum; 1 for any other root
};
TermOrigins term_origins(const ParsedModel& parsed);

// The most test inputs whose full covariance is given (an M x M result of 8 M^2 bytes).
constexpr std::int64_t max_covariance_inputs = 20000;

// The test inputs and where the results go.
struct Predictions {
    const double* x = nullptr;  // count test inputs: finite, in any order, repeats allowed
    std::int64_t count = 0;
    // count flags, or null for none: where 1, the result is of the selection's derivative.
    const bool* derivative = nullptr;
    double* mean = nullptr;        // count x 1, in the order of x
    double* variance = nullptr;    // count x 1, in the order of x
    double* covariance = nullptr;  // count x count, column-major, in the order of x; or null
};

// The observation row (1 x dim) of what is predicted: the sum of the selected top-level parts
// (`parts` 0-based and distinct; empty: the whole latent function), or with `derivative` that
// sum's derivative, H F, F the block-diagonal drift (a product's term observes (H1 F1) (x) H2 +
// H1 (x) (H2 F2)). Throws ModelError for a part out of range and for a derivative of a
// selection holding a kernel without one (Matern 1/2).
RowVector selected_observation(ComposedModel& model, const TermOrigins& origins,
                               const double* theta, const std::vector<int>& parts, bool derivative);

// Posterior mean and variance (without the noise) of the selection (as selected_observation,
// of its derivative at the test inputs flagged in out.derivative) at the test inputs given the
// observations; theta as for model_evidence; the covariance too when out.covariance is not null
// (throws ModelError beyond max_covariance_inputs). A non-stationary term (a linear trend) keeps
// its prior at the first training input, also for test inputs before it. Where an innovation
// variance is not positive and finite every result is NaN.
void model_posterior(ComposedModel& model, const TermOrigins& origins, const double* theta,
                     const Observations& data, const std::vector<int>& parts,
                     const Predictions& out);
// The same with the sites in place of the Gaussian noise (theta: the kernel's hyperparameters).
void model_posterior(ComposedModel& model, const TermOrigins& origins, const double* theta,
                     const ObservationModel& sites, const std::vector<int>& parts,
                     const Predictions& out);

}  // namespace markovgp::model
