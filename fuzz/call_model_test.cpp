// The fuzz input format: valid calls survive being written out and read back, and any bytes
// decode to arrays the host can build.
#include "fuzz/call_model.hpp"
#include "fuzz/valid_calls.hpp"

#include <gtest/gtest.h>

#include <random>

namespace markovgp::fuzz {
namespace {

// Compares the built arrays instead of the nodes, so equality means what a command would receive.
// The size assertion comes before the loop because it indexes both lists; a failed ASSERT leaves
// only this helper, not the calling test.
void expect_same_arrays(const Call& a, const Call& b)
{
    ASSERT_EQ(a.command, b.command);
    ASSERT_EQ(a.nlhs, b.nlhs);
    ASSERT_EQ(a.args.size(), b.args.size());
    for (std::size_t k = 0; k < a.args.size(); ++k) {
        const testhost::Array x = to_array(a.args[k]), y = to_array(b.args[k]);
        EXPECT_TRUE(x.identical(y)) << "argument " << k << ":\n" << x << "\nread back as\n" << y;
    }
}

TEST(FuzzCallFormat, ValidCallsReadBackAsThemselves)
{
    // Parameter sets include all zeros and a byte of 255, so builders are tried at the ends of the
    // byte range too.
    const std::uint8_t params[][4] = {{4, 1, 2, 7}, {0, 0, 0, 0}, {11, 3, 4, 255}, {1, 2, 3, 9}};
    for (std::size_t c = 0; c < command_names().size(); ++c) {
        for (const auto& p : params) {
            SCOPED_TRACE(command_names()[c]);
            const Call call = valid_call(static_cast<int>(c), p);
            const std::vector<std::uint8_t> bytes = encode_call(call);
            // With -1 the command comes from the first byte, so its encoding is checked as well.
            expect_same_arrays(call, decode_call(bytes.data(), bytes.size(), -1, &valid_call));
            const std::vector<std::uint8_t> short_form =
                encode_template(call.command, call.nlhs, p);
            expect_same_arrays(call,
                               decode_call(short_form.data(), short_form.size(), -1, &valid_call));
        }
    }
}

// Counts a complex element once, unlike element_total, which adds the real and imaginary parts.
std::size_t values_in(const Node& n)
{
    std::size_t count = n.numeric() ? n.numel() : 0;
    for (const Node& c : n.children) count += values_in(c);
    return count;
}

// Random bytes, and valid calls with random bytes appended (edits), always give buildable
// arrays within the limits.
TEST(FuzzCallFormat, AnyBytesDecodeToBuildableArrays)
{
    // The fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> byte(0, 255), length(0, 400);
    for (int run = 0; run < 3000; ++run) {
        std::vector<std::uint8_t> bytes;
        // Odd runs start with a complete encoded call. Decoding it uses up exactly its own bytes,
        // so the random ones appended below are read as edits; in even runs they supply the header
        // and body too.
        if (run % 2 == 1) {
            const std::uint8_t p[4] = {
                static_cast<std::uint8_t>(byte(gen)), static_cast<std::uint8_t>(byte(gen)),
                static_cast<std::uint8_t>(byte(gen)), static_cast<std::uint8_t>(byte(gen))};
            bytes =
                encode_call(valid_call(byte(gen) % static_cast<int>(command_names().size()), p));
        }
        for (int k = length(gen); k > 0; --k) bytes.push_back(static_cast<std::uint8_t>(byte(gen)));
        const Call call = decode_call(bytes.data(), bytes.size(), -1, &valid_call);
        // Explicit arguments number at most 15, but an insert edit can bring the list to 16.
        ASSERT_LT(call.args.size(), 17u);
        std::size_t elements = 0;
        for (const Node& a : call.args) {
            ASSERT_FALSE(to_array(a).is_null());
            elements += values_in(a);
        }
        EXPECT_LE(elements, max_call_elements);
    }
}

}  // namespace
}  // namespace markovgp::fuzz
