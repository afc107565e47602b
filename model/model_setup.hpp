// What every front end of the model engine does between reading its arguments and calling a
// pass: choose the approximate leaves' orders within the engine's largest state, and refuse
// hyperparameters at which the filter's arithmetic cannot be trusted. The host gateways and the
// Python module both call these, each reporting a refusal in its own terms.
#pragma once

#include "model/composed_model.hpp"
#include "model/model_evidence.hpp"

#include <string>

namespace markovgp::model {

// Gives every automatic leaf of parsed.root its order for its tolerance at theta over lags
// 0 .. span and builds the model there. Where those orders make a state beyond the engine's
// largest, every automatic tolerance is loosened tenfold until the model fits (the
// approximations' report then says which leaves miss their own). Throws ModelError (kind
// "theta") where no loosening fits.
ComposedModel model_at_chosen_orders(ParsedModel& parsed, const double* theta, double span);

// A part without process noise (a constant, a trend, a cosine or a periodic part) is pinned by
// the data through the filter's covariance updates alone, each of which loses the digits by
// which its prior variance exceeds what the data leave of it: beyond 1e12 times the variance of
// everything else at an input (the noise and the parts that have process noise) the evidence
// would be a wrong number. Returns "" where the hyperparameters are within that, else the
// reason to refuse them, to follow their name. The variances are the parts' at the far end of
// the inputs' span; set_params must have been called with theta.
std::string noise_free_parts_problem(ComposedModel& model, const double* theta,
                                     const Observations& data, double span);

}  // namespace markovgp::model
