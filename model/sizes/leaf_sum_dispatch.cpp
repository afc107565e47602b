// The choice of a sum of leaves' own pass (model/leaf_sum_pass.hpp).
#include "model/kernels/matern_leaf.hpp"
#include "model/kernels/oscillator_leaf.hpp"
#include "model/leaf_sums.hpp"

#include <algorithm>
#include <utility>

namespace markovgp::model {

namespace leaf_sum {

// Maps a leaf's concrete type to a small integer that leaf_sum_pass can sort and the pass tables
// can switch on. A null leaf or a type not tested here gives -1.
int leaf_rank(const Leaf* leaf)
{
    if (leaf == nullptr) return -1;
    if (dynamic_cast<const matern::MaternLeaf<0>*>(leaf) != nullptr) return 0;
    if (dynamic_cast<const matern::MaternLeaf<1>*>(leaf) != nullptr) return 1;
    if (dynamic_cast<const matern::MaternLeaf<2>*>(leaf) != nullptr) return 2;
    if (dynamic_cast<const matern::MaternLeaf<3>*>(leaf) != nullptr) return 3;
    if (dynamic_cast<const oscillator::OscillatorLeaf*>(leaf) != nullptr) return oscillator_rank;
    return -1;
}

}  // namespace leaf_sum

// Returns null unless the model has two or three terms, each with a ranked leaf, and the tables
// list that combination. Ranks are sorted first, so term order does not matter: ranks 2, 1 and 1,
// 2 both ask for pair_pass(1, 2).
SingleLeafPass leaf_sum_pass(const ComposedModel& model)
{
    const int terms = static_cast<int>(model.terms().size());
    // The upper bound also keeps the loop below inside ranks.
    if (terms < 2 || terms > 3) return nullptr;
    int ranks[3] = {-1, -1, -1};
    for (int t = 0; t < terms; ++t) {
        ranks[t] = leaf_sum::leaf_rank(model.term_leaf(t));
        if (ranks[t] < 0) return nullptr;
    }
    if (terms == 2)
        return leaf_sum::pair_pass(std::min(ranks[0], ranks[1]), std::max(ranks[0], ranks[1]));
    // Three in order by compare-and-swap.
    if (ranks[0] > ranks[1]) std::swap(ranks[0], ranks[1]);
    // The largest rank is now last; 3, 2, 1 has become 2, 1, 3, and the final swap orders the
    // first two.
    if (ranks[1] > ranks[2]) std::swap(ranks[1], ranks[2]);
    if (ranks[0] > ranks[1]) std::swap(ranks[0], ranks[1]);
    return leaf_sum::triple_pass(ranks[0], ranks[1], ranks[2]);
}

}  // namespace markovgp::model
