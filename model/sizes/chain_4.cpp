// The posterior's and the sampler's passes at 4 states.
#include "model/posterior_pass.hpp"
#include "model/sampler_pass.hpp"

namespace markovgp::model::chain {
template struct ChainPasses<4>;
}  // namespace markovgp::model::chain
