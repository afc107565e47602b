// Placeholder until the kernel is built.
#include "model/kernels/kernels.hpp"

namespace markovgp::model {

std::unique_ptr<Leaf> make_rational_quadratic(int) { throw ModelError("rational_quadratic: not built yet"); }

}  // namespace markovgp::model
