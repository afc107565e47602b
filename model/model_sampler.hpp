// Posterior sample paths of a composed model's latent function, or of some of its top-level parts,
// or of their derivative, at new inputs: forward filtering over the training inputs merged with
// the test inputs, then backward sampling over the distinct test inputs alone. The smoother's
// steps between consecutive test inputs are folded into one affine map each (model/read_chain.hpp),
// so a path draws the last test input's state from its smoothed Gaussian and each earlier one from
// N(a + G x_next, B): the forward pass and the factors of B are shared by every path, and a path
// costs one draw of dimension D per distinct test input.
//
// Memory beyond the inputs and outputs: O(D^2) per distinct test input, none per training input.
#pragma once

#include "model/composed_model.hpp"
#include "model/model_evidence.hpp"
#include "model/model_posterior.hpp"

#include <cstdint>
#include <vector>

namespace markovgp::model {

// The test inputs, the paths asked for and where they go.
struct PathRequest {
    const double* x = nullptr;  // count test inputs: finite, in any order, repeats allowed
    std::int64_t count = 0;
    // count flags, or null for none: where 1, the path is of the selection's derivative.
    const bool* derivative = nullptr;
    std::int64_t paths = 0;  // S
    std::uint32_t seed = 0;  // of the one normal stream (core/normal_stream.hpp) all paths use
    double* out = nullptr;   // count x S, column-major: column s is path s in the order of x
};

// S paths of the selection (as selected_observation; of its derivative at the test inputs
// flagged in request.derivative) drawn from its posterior given the observations; theta as for
// model_evidence. Path s takes D normals per distinct test input, from the last test input by
// value to the first, after the normals of paths 0 .. s-1: the first paths of a call do not depend
// on how many follow, and a seed gives the same paths whatever the selection, since every
// selection reads the same drawn states. Test inputs that coincide read one state and so get one
// value in a path. A singular conditional covariance (a noise-free term, a repeated input) is
// factorised with its null directions left out. Where an innovation variance is not positive and
// finite every value is NaN.
void model_sampler(ComposedModel& model, const TermOrigins& origins, const double* theta,
                   const Observations& data, const std::vector<int>& parts,
                   const PathRequest& request);
// The same with the sites in place of the Gaussian noise (theta: the kernel's hyperparameters).
void model_sampler(ComposedModel& model, const TermOrigins& origins, const double* theta,
                   const ObservationModel& sites, const std::vector<int>& parts,
                   const PathRequest& request);

}  // namespace markovgp::model
