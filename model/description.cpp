#include "model/description.hpp"

#include "model/kernels/kernels.hpp"

#include <cmath>

namespace markovgp::model {

namespace {

constexpr int max_depth = 32;

// Reads the tree from entry `at` on; `at` ends past the node's last entry.
class Parser {
public:
    Parser(const double* description, std::int64_t count) : d_(description), count_(count) {}

    ParsedModel parse()
    {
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
        const double v = d_[at_];
        if (!(std::abs(v) < 1e9) || v != std::floor(v))
            fail("entry " + std::to_string(at_ + 1) + " is not an integer code");
        ++at_;
        return static_cast<int>(v);
    }

    Node node(int depth)
    {
        if (depth > max_depth)
            fail("it nests deeper than " + std::to_string(max_depth) + " levels");
        Node n;
        const std::int64_t where = at_ + 1;
        n.code = integer();
        const int second = integer();
        n.first_param = params_;
        if (n.code == kSum || n.code == kProduct) {
            if (second < 1)
                fail("the composite at entry " + std::to_string(where) + " has no parts");
            for (int k = 0; k < second; ++k) n.parts.push_back(node(depth + 1));
        } else if (n.code == kScale) {
            if (second != 0)
                fail("the scale node at entry " + std::to_string(where) + " has " +
                     std::to_string(second) + " in entry " + std::to_string(where + 1) +
                     ", which must be 0");
            params_ += 1;
            n.parts.push_back(node(depth + 1));
        } else {
            if (second < 0)
                fail("the option at entry " + std::to_string(where + 1) + " is negative");
            if (n.code < kMatern12 || n.code > kLinear)
                fail("entry " + std::to_string(where) + " is not a kernel code (" +
                     std::to_string(n.code) + ")");
            const bool has_option = n.code == kSquaredExponential || n.code == kRationalQuadratic ||
                                    n.code == kPeriodic;
            if (second != 0 && !has_option)
                fail("the kernel at entry " + std::to_string(where) + " takes no option (entry " +
                     std::to_string(where + 1) + " must be 0)");
            n.option = second;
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

}  // namespace markovgp::model
