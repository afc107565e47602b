// Placeholder until the kernel is built.
#include "model/kernels/kernels.hpp"

namespace markovgp::model {

std::unique_ptr<Leaf> make_periodic(int) { throw ModelError("periodic: not built yet"); }

}  // namespace markovgp::model
