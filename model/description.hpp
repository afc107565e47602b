// The compact model description the commands take: the kernel tree as a vector of integers in
// prefix order, with the hyperparameters as a separate vector.
//
//   leaf                [code, option]            code: kernels/kernel_table.cpp; option below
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
//
// The option of an approximate kernel (sqexp, ratquad, periodic; 0 for every other kernel):
//   n > 0   a fixed order (sqexp: the approximation's order; ratquad: M mixture terms,
//           100 n + M for terms of order n, or orders graded over the terms, in ten digits,
//           as its automatic choice writes them (model/kernels/kernels.hpp); periodic:
//           harmonics)
//   0       automatic: the model commands choose the smallest order whose kernel error
//           max |k_approx(tau) - k(tau)| / variance over the lags the inputs span (training and
//           test inputs) is at most 1e-6, anew at every call from the hyperparameters
//   -t      automatic for the tolerance 10^-t, t = 1 .. 15
// Where an order cannot meet its tolerance (a fixed one, or the largest), the commands warn
// (identifier markovgp:approximation).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace markovgp::model {

enum CompositeCode : int { kSum = 100, kProduct = 101, kScale = 102 };

constexpr double kDefaultKernelTolerance = 1e-6;
constexpr int kMostToleranceDigits = 15;

// A node of the kernel tree: a leaf (code < 100) or a composite with its parts.
struct Node {
    int code = 0;
    int option = 0;          // leaves only: the order, 0 for automatic until one is chosen
    bool automatic = false;  // approximate leaves: the order is chosen per call
    double tolerance = kDefaultKernelTolerance;  // approximate leaves: the kernel error allowed
    double chosen_tolerance = 0;  // automatic leaves: the tolerance their order was chosen for
    int position = 0;             // 1-based entry of the node's code in the description
    int first_param = 0;          // index into theta of this node's own hyperparameters
    std::vector<Node> parts;      // composites only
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

// True for the kernels that take an option (an approximation order).
bool is_approximate(int code);

// Gives every automatic leaf of `root` the order its tolerance, times `loosen`, needs at the
// hyperparameters theta (finite, natural units) over lags 0 .. span.
void choose_orders(Node& root, const double* theta, double span, double loosen = 1);

// How close each approximate leaf comes to the kernel it names, in prefix order.
struct Approximation {
    const Node* leaf = nullptr;
    std::string kernel;        // the kernel's name
    int order = 0;             // the order in use
    double error = 0;          // max |k_approx - k| / variance over lags 0 .. span
    int required = 0;          // the smallest order meeting the tolerance, 0 where none does
    int largest = 0;           // where none meets it: the kernel's largest order (0 otherwise)
    double largest_error = 0;  // and the error at it
};
// At theta (valid hyperparameters: set_params must accept them) over lags 0 .. span, after
// choose_orders.
std::vector<Approximation> approximations(const Node& root, const double* theta, double span);
// The warning for an approximation above its tolerance, naming the kernel, its error and the
// order that would do; "" for one within it.
std::string approximation_warning(const Approximation& a);

}  // namespace markovgp::model
