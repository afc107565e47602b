// The oscillator leaf (oscillator_leaf.hpp).
#include "model/kernels/kernels.hpp"
#include "model/kernels/oscillator_leaf.hpp"

namespace markovgp::model {

std::unique_ptr<Leaf> make_oscillator() { return std::make_unique<oscillator::OscillatorLeaf>(); }

}  // namespace markovgp::model
