// The posterior's and the sampler's passes at 1 state.
#include "model/posterior_pass.hpp"
#include "model/sampler_pass.hpp"

namespace markovgp::model::chain {
template struct ChainPasses<1>;
}  // namespace markovgp::model::chain
