// A command call as plain data: the argument trees a fuzz input decodes to, the byte format
// they are read from and written to, and the test-host arrays they become.
//
// Byte format (every byte sequence decodes to some call; missing bytes read as zero):
//
//   input    := command:u8 nlhs:u8 mode:u8 body edit*
//   body     := node^(mode % 16)                    when mode < 128 (explicit arguments)
//             | params:u8^4                         when mode >= 128 (a valid call, built)
//   node     := kind:u8 ...                         see decode_node
//   edit     := op:u8 ...                           see apply_edit
//
// A valid call written out explicitly decodes to itself, so a corpus of valid calls lets the
// fuzzer start from them and mutate values, shapes and types; trailing edits mutate the
// argument trees structurally (drop a field, shorten a cell, change a type, ...).
#pragma once

#include "testhost.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace markovgp::fuzz {

enum class Kind : std::uint8_t {
    Double,   // dense real double, 2-D
    Double3,  // dense real double, 3-D
    Complex,  // dense complex double, 2-D
    Sparse,   // sparse real double, 2-D
    Single,
    Int32,
    Uint8,
    Char,  // 1 x n text
    Logical,
    Cell,    // 2-D cell array; children are the entries, column-major
    Struct,  // 1 x n structure array; children are [element * fields + field]
    Unset,   // an entry of a cell or a field left unset (a null array)
};
constexpr int kind_count = 12;

struct Node {
    Kind kind = Kind::Double;
    std::vector<std::size_t> dims{0, 0};
    std::vector<double> re, im;       // numeric values, column-major
    std::vector<std::string> fields;  // structures
    std::vector<Node> children;       // cell entries or structure values

    std::size_t numel() const;
    bool numeric() const
    {
        return kind != Kind::Cell && kind != Kind::Struct && kind != Kind::Unset;
    }
};

// The calls a decoder produces, within bounds that keep one call fast.
struct Call {
    int command = 0;  // index into command_names()
    int nlhs = 0;
    std::vector<Node> args;
};

// Limits of one decoded call: elements of one array, elements of all arrays, arrays, depth.
constexpr std::size_t max_node_elements = 2048;
constexpr std::size_t max_call_elements = 8192;
constexpr std::size_t max_call_nodes = 1024;
constexpr int max_depth = 4;

// Every command, in a fixed order: the first byte of an input selects one (modulo the count).
const std::vector<std::string>& command_names();
int command_index(const std::string& name);  // -1 if unknown

// Builds the valid call of a command from four parameter bytes (how parameters map to sizes is
// up to the command's builder; see valid_calls.hpp).
using ValidCallBuilder = Call (*)(int command, const std::uint8_t params[4]);

// Decodes a fuzz input. fixed_command >= 0 overrides the command byte.
Call decode_call(const std::uint8_t* data, std::size_t size, int fixed_command,
                 ValidCallBuilder builder);

// Writes a call in the explicit form; decode_call of the result gives the same call.
std::vector<std::uint8_t> encode_call(const Call& call);
// The template form: a call that the decoder builds from four parameter bytes.
std::vector<std::uint8_t> encode_template(int command, int nlhs, const std::uint8_t params[4]);

// The test-host array of a node (an Unset node becomes a null Array).
testhost::Array to_array(const Node& node);

// Node builders used by the valid calls.
Node dense(std::size_t rows, std::size_t cols, std::vector<double> values);
Node dense3(std::size_t d0, std::size_t d1, std::size_t d2, std::vector<double> values);
Node column(std::vector<double> values);
Node scalar(double value);
Node cell_column(std::vector<Node> entries);
Node structure(std::vector<std::pair<std::string, Node>> fields);

// Field names the decoder draws from: those the commands look up, and a few they do not.
const std::vector<std::string>& field_names();

}  // namespace markovgp::fuzz
