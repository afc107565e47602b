// Placeholder until the kernel is built.
#include "model/kernels/kernels.hpp"

namespace markovgp::model {

std::unique_ptr<Leaf> make_matern(int) { throw ModelError("matern: not built yet"); }

}  // namespace markovgp::model
