// The engine's passes at one state size N (a compile-time size, or Eigen::Dynamic): the evidence
// filter, and the posterior's and the sampler's passes over the read chain. Each size's passes
// are compiled in a translation unit of their own (model/sizes/): one size's fixed-size code
// takes half a minute or more to compile, and all of them in one unit took several gigabytes
// and many minutes.
#pragma once

#include "model/block_size.hpp"
#include "model/composed_model.hpp"
#include "model/model_evidence.hpp"
#include "model/model_posterior.hpp"
#include "model/model_sampler.hpp"

#include <Eigen/Core>

#include <type_traits>

namespace markovgp::model {

// The largest state run on compile-time sizes.
constexpr int max_fixed_state_dim = 6;

// f(std::integral_constant<int, N>()) with N = D for states of up to max_fixed_state_dim, else
// Eigen::Dynamic. Small states run on compile-time sizes with A and Q as dense matrices
// (block-diagonal products cost more than they save there); larger ones on run-time sizes, block
// by block.
template <class F>
auto with_state_size(int D, F&& f)
{
    static_assert(max_fixed_state_dim == 6, "the sizes below run 1 .. max_fixed_state_dim");
    return with_size<1, 2, 3, 4, 5, 6>(D, static_cast<F&&>(f));
}

namespace filter {

template <int N>
struct EvidencePass {
    // -log p(y) and, when gradient is not null, its gradient (param_count() + sites.param_count()
    // entries). theta: the kernel's hyperparameters; the sites' follow in gradient.
    static double run(ComposedModel& model, const double* theta, const ObservationModel& sites,
                      double* gradient);
};

}  // namespace filter

namespace chain {

template <int N>
struct ChainPasses {
    // The posterior at out's test inputs: false where the chain met a NaN.
    static bool posterior(ComposedModel& model, const double* theta, const ObservationModel& sites,
                          const RowVector (&h)[2], const Predictions& out);
    // request.paths posterior paths at request's test inputs: false where the chain met a NaN.
    static bool sample(ComposedModel& model, const double* theta, const ObservationModel& sites,
                       const RowVector (&h)[2], const PathRequest& request);
};

}  // namespace chain

}  // namespace markovgp::model
