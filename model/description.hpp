// The compact model description the commands take: the kernel tree as a vector of integers in
// prefix order, with the hyperparameters as a separate vector.
//
//   leaf                [code, option]            code: model/kernels/kernels.hpp; option: the
//                                                 kernel's order (0: its default)
//   sum of n parts      [100, n, part_1, ..., part_n]
//   product of n parts  [101, n, part_1, ..., part_n]
//   scaled part         [102, 0, part]            one hyperparameter: the factor c > 0 (c * k);
//                                                 the 0 is required
//
// The hyperparameters theta are those of the leaves and scale factors in the same prefix order
// (a scale factor before its part's), each leaf's in its own order, and last the noise variance.
// Example: matern52 + periodic * matern32 is
//   [100, 2,  3, 0,  101, 2,  7, 0,  2, 0]
// with theta = [ell1, s2_1, period, ell_p, s2_p, ell_d, s2_d, noise].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace markovgp::model {

enum CompositeCode : int { kSum = 100, kProduct = 101, kScale = 102 };

// A node of the kernel tree: a leaf (code < 100) or a composite with its parts.
struct Node {
    int code = 0;
    int option = 0;           // leaves only
    int first_param = 0;      // index into theta of this node's own hyperparameters
    std::vector<Node> parts;  // composites only
};

// The kernel tree of `description` (count entries) and the number of hyperparameters it takes
// (without the noise variance). Throws ModelError with a message naming the entry at fault for a
// description that is not a well-formed tree (unknown codes, counts that run past the end,
// entries left over, nesting deeper than 32, a scale node without its 0, a linear trend inside a
// product).
struct ParsedModel {
    Node root;
    int param_count = 0;
};
ParsedModel parse_description(const double* description, std::int64_t count);

}  // namespace markovgp::model
