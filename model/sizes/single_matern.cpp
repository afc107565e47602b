// The Matern leaves' own evidence passes (model/single_leaf_pass.hpp), one per smoothness.
#include "model/kernels/matern_leaf.hpp"
#include "model/single_leaf_pass.hpp"

namespace markovgp::model::matern {

template <int P>
SingleLeafPass MaternLeaf<P>::single_leaf_pass() const
{
    return &single_leaf_evidence<MaternLeaf<P>>;
}

template SingleLeafPass MaternLeaf<0>::single_leaf_pass() const;
template SingleLeafPass MaternLeaf<1>::single_leaf_pass() const;
template SingleLeafPass MaternLeaf<2>::single_leaf_pass() const;
template SingleLeafPass MaternLeaf<3>::single_leaf_pass() const;

}  // namespace markovgp::model::matern
