// The engine's passes at one state size N (a compile-time size, or Eigen::Dynamic): the evidence
// filter, and the posterior's and the sampler's passes over the read chain. Each size's passes
// are compiled in a translation unit of their own (model/sizes/): one size's fixed-size code
// takes half a minute or more to compile, and all of them in one unit took several gigabytes
// and many minutes.
#pragma once

#include "model/composed_model.hpp"
#include "model/model_evidence.hpp"
#include "model/model_posterior.hpp"
#include "model/model_sampler.hpp"

#include <Eigen/Core>

#include <type_traits>

namespace markovgp::model {

// f(std::integral_constant<int, N>()) with N = D for states of up to 6, else Eigen::Dynamic.
// Small states run on compile-time sizes with A and Q as dense matrices (block-diagonal products
// cost more than they save there); larger ones on run-time sizes, block by block.
template <class F>
auto with_state_size(int D, F&& f)
{
    switch (D) {
        case 1:
            return f(std::integral_constant<int, 1>());
        case 2:
            return f(std::integral_constant<int, 2>());
        case 3:
            return f(std::integral_constant<int, 3>());
        case 4:
            return f(std::integral_constant<int, 4>());
        case 5:
            return f(std::integral_constant<int, 5>());
        case 6:
            return f(std::integral_constant<int, 6>());
        default:
            return f(std::integral_constant<int, Eigen::Dynamic>());
    }
}

namespace filter {

template <int N>
struct EvidencePass {
    // -log p(y) and, when gradient is not null, its gradient (param_count() + 1 entries).
    static double run(ComposedModel& model, const double* theta, const Observations& data,
                      double* gradient);
};

}  // namespace filter

namespace chain {

template <int N>
struct ChainPasses {
    // The posterior at out's test inputs: false where the chain met a NaN.
    static bool posterior(ComposedModel& model, const TermOrigins& origins, const double* theta,
                          const Observations& data, const RowVector (&h)[2],
                          const Predictions& out);
    // request.paths posterior paths at request's test inputs: false where the chain met a NaN.
    static bool sample(ComposedModel& model, const TermOrigins& origins, const double* theta,
                       const Observations& data, const RowVector (&h)[2],
                       const PathRequest& request);
};

}  // namespace chain

}  // namespace markovgp::model
