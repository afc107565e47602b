// The posterior's and the sampler's passes at run-time sizes (more than 6 states).
#include "model/posterior_pass.hpp"
#include "model/sampler_pass.hpp"

namespace markovgp::model::chain {
template struct ChainPasses<Eigen::Dynamic>;
}  // namespace markovgp::model::chain
