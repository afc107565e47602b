// The oscillator leaf's own evidence pass (model/single_leaf_pass.hpp).
#include "model/kernels/oscillator_leaf.hpp"
#include "model/single_leaf_pass.hpp"

namespace markovgp::model::oscillator {

SingleLeafPass OscillatorLeaf::single_leaf_pass() const
{
    return &single_leaf_evidence<OscillatorLeaf>;
}

}  // namespace markovgp::model::oscillator
