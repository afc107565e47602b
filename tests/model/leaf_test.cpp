// The kernel codes of the model description.
#include "model/kernels/kernels.hpp"

#include <gtest/gtest.h>

namespace markovgp::model {

TEST(Leaf, UnknownCodesAreRejected)
{
    EXPECT_THROW(make_leaf(0, 0), ModelError);
    EXPECT_THROW(make_leaf(99, 0), ModelError);
}

}  // namespace markovgp::model
