/*
 * Turns a flat array of doubles into a tree of nodes, then settles and reports the orders of its
 * approximate kernels. Parsing gives each node the index of its first hyperparameter, which later
 * steps use to find a leaf's values in the whole model's theta. choose_orders() writes the
 * automatic leaves' options into the tree; approximations() then measures each approximate leaf's
 * error at its option, and approximation_warning() words the result for one leaf.
 */
#include "model/description.hpp"

#include "model/kernels/kernel_table.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace markovgp::model {

namespace {

constexpr int max_depth = 32;

// Reads the tree from entry `at` on; `at` ends past the node's last entry.
class Parser {
public:
    Parser(const double* description, std::int64_t count) : d_(description), count_(count) {}

    ParsedModel parse()
    {
        // The root must use up the array exactly: a complete tree followed by further entries is
        // rejected.
        ParsedModel m;
        m.root = node(0);
        if (at_ != count_)
            fail("entries from " + std::to_string(at_ + 1) + " on are not part of the model");
        m.param_count = params_;
        return m;
    }

private:
    [[noreturn]] static void fail(const std::string& what)
    {
        throw ModelError("the model description is malformed: " + what);
    }

    int integer()
    {
        if (at_ >= count_) fail("it ends inside a node");
        // The range test is written negated so that NaN fails it too; the cast to int below is
        // undefined for NaN or values out of range.
        const double v = d_[at_];
        // Every int: a rational quadratic's graded orders take ten digits.
        if (!(std::abs(v) <= std::numeric_limits<int>::max()) || v != std::floor(v))
            fail("entry " + std::to_string(at_ + 1) + " is not an integer code");
        ++at_;
        return static_cast<int>(v);
    }

    // Reads a node in preorder: its code, a second entry (number of parts, 0 for a scale, option
    // for a kernel), then its parts. For example kScale, 0, followed by a kernel with two
    // hyperparameters gives the scale theta[0], the kernel first_param 1, and leaves params_ at 3.
    Node node(int depth)
    {
        // Bounds the recursion on hostile or damaged input; the root is at depth 0.
        if (depth > max_depth)
            fail("it nests deeper than " + std::to_string(max_depth) + " levels");
        Node n;
        // Positions in messages count from 1, while at_ counts from 0.
        const std::int64_t where = at_ + 1;
        n.code = integer();
        const int second = integer();
        n.first_param = params_;
        if (n.code == kSum || n.code == kProduct) {
            if (second < 1)
                fail("the composite at entry " + std::to_string(where) + " has no parts");
            // The count is not compared with the entries left: one that is too large fails in
            // integer() as soon as they run out.
            for (int k = 0; k < second; ++k) n.parts.push_back(node(depth + 1));
        } else if (n.code == kScale) {
            if (second != 0)
                fail("the scale node at entry " + std::to_string(where) + " has " +
                     std::to_string(second) + " in entry " + std::to_string(where + 1) +
                     ", which must be 0");
            // Counted before the part is read, so the scale factor precedes its part's
            // hyperparameters in theta.
            params_ += 1;
            n.parts.push_back(node(depth + 1));
        } else {
            if (find_kernel(n.code) == nullptr)
                fail("entry " + std::to_string(where) + " is not a kernel code (" +
                     std::to_string(n.code) + ")");
            const bool has_option = is_approximate(n.code);
            if (second != 0 && !has_option)
                fail("the kernel at entry " + std::to_string(where) + " takes no option (entry " +
                     std::to_string(where + 1) + " must be 0)");
            if (second < -kMostToleranceDigits)
                fail("the option at entry " + std::to_string(where + 1) +
                     " asks for a kernel error below 1e" + std::to_string(second) +
                     ": the most is 1e-" + std::to_string(kMostToleranceDigits));
            n.position = static_cast<int>(where);
            // A positive entry fixes the order; zero or a negative one leaves it to
            // choose_orders(), with option 0 until then. A negative entry also sets the tolerance:
            // -6 gives 1e-6, while zero keeps the node's default.
            n.automatic = has_option && second <= 0;
            if (second < 0) n.tolerance = std::pow(10.0, second);
            n.option = second > 0 ? second : 0;
            // Constructing the leaf checks its code and option.
            params_ += make_leaf(n.code, n.option)->param_count();
        }
        return n;
    }

    const double* d_;
    std::int64_t count_;
    std::int64_t at_ = 0;
    int params_ = 0;
};

}  // namespace

ParsedModel parse_description(const double* description, std::int64_t count)
{
    return Parser(description, count).parse();
}

bool is_approximate(int code)
{
    const KernelRow* row = find_kernel(code);
    return row != nullptr && row->order.unit != nullptr;
}

// Takes theta for the whole tree and overwrites option only in automatic leaves, so it can be
// called again when theta or the span changes. A loosen of 10 turns a tolerance of 1e-6 into 1e-5
// for the search; the leaf's own tolerance is kept, and chosen_tolerance records the one used.
void choose_orders(Node& root, const double* theta, double span, double loosen)
{
    for (Node& part : root.parts) choose_orders(part, theta, span, loosen);
    if (root.automatic) {
        root.chosen_tolerance = root.tolerance * loosen;
        root.option =
            required_option(root.code, theta + root.first_param, span, root.chosen_tolerance);
    }
}

namespace {

// The kernel error of a leaf at an order.
double error_at(int code, int option, const double* leaf_theta, double span)
{
    const std::unique_ptr<Leaf> leaf = make_leaf(code, option);
    // The span is set before the hyperparameters because a leaf's representation may depend on the
    // longest lag.
    leaf->set_span(span);
    leaf->set_params(leaf_theta);
    return leaf->approximation_error();
}

// Appends one entry per approximate leaf, in the order of the description. Each entry points into
// the tree, which must therefore outlive it and stay in place.
void collect(const Node& node, const double* theta, double span, std::vector<Approximation>& out)
{
    for (const Node& part : node.parts) collect(part, theta, span, out);
    if (!node.parts.empty() || !is_approximate(node.code)) return;
    const double* leaf_theta = theta + node.first_param;
    const std::unique_ptr<Leaf> leaf = make_leaf(node.code, node.option);
    leaf->set_span(span);
    leaf->set_params(leaf_theta);
    Approximation a;
    a.leaf = &node;
    a.kernel = leaf->name();
    a.order = node.option;
    a.error = leaf->approximation_error();
    // An order chosen for the leaf's own tolerance is already the smallest that meets it, or
    // the largest where none does; only a fixed or a loosened one needs the search again.
    const bool chosen_for_tolerance = node.automatic && node.chosen_tolerance == node.tolerance;
    const int candidate = chosen_for_tolerance
                              ? node.option
                              : required_option(node.code, leaf_theta, span, node.tolerance);
    // When the candidate is the order in use, its error is already known and no second leaf is
    // built.
    const double candidate_error =
        candidate == a.order ? a.error : error_at(node.code, candidate, leaf_theta, span);
    // Either required is set, or largest and its error are; approximation_warning() tells the two
    // cases apart by required being positive.
    if (candidate_error <= node.tolerance)
        a.required = candidate;
    else {
        a.largest = candidate;
        a.largest_error = candidate_error;
    }
    out.push_back(a);
}

std::string short_number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", v);
    return text;
}

}  // namespace

std::vector<Approximation> approximations(const Node& root, const double* theta, double span)
{
    std::vector<Approximation> out;
    collect(root, theta, span, out);
    return out;
}

namespace {

// The code must be in the kernel table, since the lookup is not checked; collect() passes on only
// leaves whose row was found.
std::string option_text(int code, int option) { return find_kernel(code)->option_text(option); }

}  // namespace

std::string approximation_warning(const Approximation& a)
{
    const Node& n = *a.leaf;
    // An error equal to the tolerance still meets it and gives an empty string.
    if (!(a.error > n.tolerance)) return "";
    std::string text = a.kernel + " (entry " + std::to_string(n.position) + " of the model) at " +
                       option_text(n.code, a.order) + " is " + short_number(a.error) +
                       " (relative to its variance) from the kernel it " +
                       "names, above the tolerance " + short_number(n.tolerance) + ": ";
    if (a.required > 0) return text + option_text(n.code, a.required) + " would meet it";
    const std::string beyond = "; the hyperparameters are beyond what it can represent";
    // No order meets the tolerance from here on. If the order in use is already the best found,
    // only a larger tolerance helps; otherwise the text names the better order and the error it
    // would still leave.
    if (a.largest == a.order)
        return text + "it is the most accurate, and a tolerance of " +
               short_number(a.largest_error) + " would be met" + beyond;
    return text + "not even " + option_text(n.code, a.largest) +
           " (the most accurate) meets it, a tolerance of " + short_number(a.largest_error) +
           " would" + beyond;
}

}  // namespace markovgp::model
