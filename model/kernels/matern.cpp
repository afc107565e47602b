// The Matern leaves (matern_leaf.hpp) by smoothness order.
#include "model/kernels/kernels.hpp"
#include "model/kernels/matern_leaf.hpp"

namespace markovgp::model {

using matern::MaternLeaf;

// Turns a run-time p into a template argument, since MaternLeaf fixes its matrix sizes (p + 1) at
// compile time. A new order needs its own case here; other values throw.
std::unique_ptr<Leaf> make_matern(int p)
{
    switch (p) {
        case 0:
            return std::make_unique<MaternLeaf<0>>();
        case 1:
            return std::make_unique<MaternLeaf<1>>();
        case 2:
            return std::make_unique<MaternLeaf<2>>();
        case 3:
            return std::make_unique<MaternLeaf<3>>();
        default:
            throw ModelError("matern: the smoothness order must be 0, 1, 2 or 3");
    }
}

}  // namespace markovgp::model
