// Which sums of leaves have a pass compiled for them (model/leaf_sum_pass.hpp).
#pragma once

#include "model/composed_model.hpp"

namespace markovgp::model {

// The pass compiled for a model that is a sum of leaves of one of the combinations compiled
// (model/sizes/leaf_sum_dispatch.cpp lists them), in any order; null for any other model.
SingleLeafPass leaf_sum_pass(const ComposedModel& model);

namespace leaf_sum {

// A leaf's rank in a combination's compiled order: a Matern's smoothness index p (0 .. 3),
// 4 for the oscillator, -1 for a leaf no sum's pass takes.
int leaf_rank(const Leaf* leaf);
constexpr int oscillator_rank = 4;

// The passes of the compiled combinations by their ranks in order (a <= b <= c); null where
// the combination has none. Each size in a unit of its own: their fixed-size code is heavy
// to compile.
SingleLeafPass pair_pass(int a, int b);
SingleLeafPass triple_pass(int a, int b, int c);

}  // namespace leaf_sum

}  // namespace markovgp::model
