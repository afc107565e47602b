// Placeholder until the kernel is built.
#include "model/kernels/kernels.hpp"

namespace markovgp::model {

std::unique_ptr<Leaf> make_squared_exponential(int) { throw ModelError("squared_exponential: not built yet"); }

}  // namespace markovgp::model
