// Placeholder until the kernels are built.
#include "model/kernels/kernels.hpp"

namespace markovgp::model {

std::unique_ptr<Leaf> make_cosine() { throw ModelError("cosine: not built yet"); }
std::unique_ptr<Leaf> make_constant() { throw ModelError("constant: not built yet"); }
std::unique_ptr<Leaf> make_linear() { throw ModelError("linear: not built yet"); }

}  // namespace markovgp::model
