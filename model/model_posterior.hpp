// The posterior of a composed model's latent function, or of some of its top-level parts, at new
// inputs: the test inputs are merged into the sorted training inputs as unobserved steps, a
// Kalman filter runs forward over the merged sequence and a Rauch-Tung-Striebel smoother back,
// and the smoothed state at each test step gives the mean and variance of the selected terms.
//
// The filter's moments are kept for the backward pass: all of them when they fit in a fixed
// budget (default_stored_doubles, 256 MB), else a checkpoint per segment of about sqrt(steps)
// steps, each segment re-filtered from its checkpoint before the smoother runs through it (one more
// forward pass).
#pragma once

#include "model/composed_model.hpp"
#include "model/description.hpp"
#include "model/model_evidence.hpp"

#include <cstdint>
#include <vector>

namespace markovgp::model {

// Where each term of a composed model comes from, read from the model's description: the
// top-level part it is expanded from and whether its leaf is stationary. Terms are numbered as
// in ComposedModel::terms().
struct TermOrigins {
    int part_count = 1;            // the summands of a root sum; 1 for any other root
    std::vector<int> part;         // per term: its top-level part, 0-based
    std::vector<bool> stationary;  // per term
};
TermOrigins term_origins(const ParsedModel& parsed);

// The test inputs and where the results go.
struct Predictions {
    const double* x = nullptr;  // count test inputs: finite, in any order, repeats allowed
    std::int64_t count = 0;
    double* mean = nullptr;      // count x 1, in the order of x
    double* variance = nullptr;  // count x 1, in the order of x
};

// The filter's moments kept at once for the smoother, in doubles, unless the caller says otherwise.
constexpr std::int64_t default_stored_doubles = std::int64_t{32} << 20;

// Posterior mean and variance (without the noise) of the sum of the selected top-level parts,
// `parts` 0-based and distinct (empty: the whole latent function), at the test inputs given the
// observations; theta as for model_evidence. A non-stationary term (a linear trend) keeps its
// prior at the first training input, also for test inputs before it. Where an innovation
// variance is not positive and finite every result is NaN. Throws ModelError for a part out of
// range. Beyond `stored_doubles` of filtered moments the smoother re-filters segments from
// checkpoints (the same results, one more forward pass).
void model_posterior(ComposedModel& model, const TermOrigins& origins, const double* theta,
                     const Observations& data, const std::vector<int>& parts,
                     const Predictions& out, std::int64_t stored_doubles = default_stored_doubles);

}  // namespace markovgp::model
