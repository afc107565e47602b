// Placeholder until the kernel is built.
#include "model/kernels/kernels.hpp"

namespace markovgp::model {

std::unique_ptr<Leaf> make_oscillator() { throw ModelError("oscillator: not built yet"); }

}  // namespace markovgp::model
