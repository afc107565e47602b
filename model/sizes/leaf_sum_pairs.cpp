// The passes of sums of two leaves (model/leaf_sum_pass.hpp).
#include "model/kernels/matern_leaf.hpp"
#include "model/kernels/oscillator_leaf.hpp"
#include "model/leaf_sum_pass.hpp"
#include "model/leaf_sums.hpp"

namespace markovgp::model::leaf_sum {

namespace {
using Matern12 = matern::MaternLeaf<0>;
using Matern32 = matern::MaternLeaf<1>;
using Matern52 = matern::MaternLeaf<2>;
using Oscillator = oscillator::OscillatorLeaf;
// Packs two ranks as base-8 digits, so pairs stay distinct while b is within 0 to 7: key(1, 2) is
// 10, key(2, 1) is 17. Being constexpr, it can form case labels.
constexpr int key(int a, int b) { return 8 * a + b; }
}  // namespace

// Needs a <= b, as leaf_sum_pass passes them, since each mixed pair is listed in that order only.
// Unlisted pairs give null: ranks 0 and 2 make key 2, which matches no case.
SingleLeafPass pair_pass(int a, int b)
{
    switch (key(a, b)) {
        case key(0, 1):
            return &leaf_sum_evidence<Matern12, Matern32>;
        case key(1, 1):
            return &leaf_sum_evidence<Matern32, Matern32>;
        case key(1, 2):
            return &leaf_sum_evidence<Matern32, Matern52>;
        case key(1, oscillator_rank):
            return &leaf_sum_evidence<Matern32, Oscillator>;
        case key(2, oscillator_rank):
            return &leaf_sum_evidence<Matern52, Oscillator>;
        case key(oscillator_rank, oscillator_rank):
            return &leaf_sum_evidence<Oscillator, Oscillator>;
        default:
            return nullptr;
    }
}

}  // namespace markovgp::model::leaf_sum
