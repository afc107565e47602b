// The passes of sums of three leaves (model/leaf_sum_pass.hpp).
#include "model/kernels/matern_leaf.hpp"
#include "model/kernels/oscillator_leaf.hpp"
#include "model/leaf_sum_pass.hpp"
#include "model/leaf_sums.hpp"

namespace markovgp::model::leaf_sum {

namespace {
using Matern32 = matern::MaternLeaf<1>;
using Oscillator = oscillator::OscillatorLeaf;
// The same packing with three base-8 digits: key(1, 1, 2) is 64 + 8 + 2 = 74.
constexpr int key(int a, int b, int c) { return 64 * a + 8 * b + c; }
}  // namespace

// Expects ascending ranks, which leaf_sum_pass ensures by sorting. Only two combinations have a
// pass; three Matern32 leaves, key 73, fall to the default and give null.
SingleLeafPass triple_pass(int a, int b, int c)
{
    switch (key(a, b, c)) {
        case key(1, 1, oscillator_rank):
            return &leaf_sum_evidence<Matern32, Matern32, Oscillator>;
        case key(oscillator_rank, oscillator_rank, oscillator_rank):
            return &leaf_sum_evidence<Oscillator, Oscillator, Oscillator>;
        default:
            return nullptr;
    }
}

}  // namespace markovgp::model::leaf_sum
