/*
 * Turns fuzz bytes into a bounded command call, writes calls back as bytes and converts their
 * arguments to test-host arrays. decode_call reads three header bytes, takes the arguments from
 * decode_node or from the supplied builder, and spends the remaining bytes on apply_edit. One
 * Reader holds the position and one Budget the allowance left; both go by reference through the
 * recursion, so the order of reads is the format itself. encode_node and its helpers mirror those
 * reads, and a change on one side needs the matching change on the other. to_array then walks the
 * finished tree.
 */
#include "fuzz/call_model.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace markovgp::fuzz {

namespace {

constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();

// Sizes from 240 on: large counts, the edges of 32- and 64-bit ranges. Only arrays without
// elements can have them (another dimension is 0), so they cost nothing to build.
const std::size_t large_sizes[16] = {256,
                                     1000,
                                     4096,
                                     65535,
                                     65536,
                                     std::size_t{1} << 20,
                                     2147483647,
                                     2147483648,
                                     4294967295,
                                     4294967296,
                                     4294967297,
                                     std::size_t{1} << 40,
                                     std::size_t{1} << 62,
                                     std::size_t{9223372036854775807},
                                     std::size_t{9223372036854775808u},
                                     size_max};

// Element values from codes 0 .. 15; codes 16 .. 239 are (code - 128) / 8, 240 .. 255 a raw
// double in the next eight bytes.
const double special_values[16] = {0.0,
                                   1.0,
                                   -1.0,
                                   0.5,
                                   2.0,
                                   std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   DBL_MIN,
                                   std::numeric_limits<double>::denorm_min(),
                                   DBL_MAX,
                                   -DBL_MAX,
                                   1e-300,
                                   1e300,
                                   -0.0,
                                   DBL_EPSILON};
// The decoder accepts 240 .. 255 alike as the raw marker, while encode_value writes just this one.
constexpr int raw_value_code = 255;

// Cursor over a borrowed buffer, which must outlive it. Reads past the end yield zero and leave
// the position alone, so the decoders need no length checks: a mode of 3 with nothing after it
// gives three nodes of kind 0 and size 0 x 0, that is, three empty doubles.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16()
    {
        // The low byte is read in its own statement because the order of two u8() calls inside one
        // expression is unspecified. Bytes 0x34 0x12 give 0x1234.
        const std::uint16_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    double raw_double()
    {
        // Bytes are copied in the machine's own order, as encode_value does, so a raw value keeps
        // its exact bits on the same kind of machine.
        std::uint8_t bytes[8];
        for (std::uint8_t& b : bytes) b = u8();
        double v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    // Keeps the low eight bits of v; range checks are up to the callers.
    void u8(int v) { out.push_back(static_cast<std::uint8_t>(v)); }
    void u16(int v)
    {
        u8(v & 0xff);
        u8((v >> 8) & 0xff);
    }
    std::vector<std::uint8_t> out;
};

// Product that sticks at size_max instead of wrapping, so that a comparison with a limit stays
// meaningful. A zero anywhere gives 0, even after the running product has saturated.
std::size_t saturating_product(const std::vector<std::size_t>& dims)
{
    std::size_t n = 1;
    for (std::size_t d : dims) {
        if (d == 0) return 0;
        n = n > size_max / d ? size_max : n * d;
    }
    return n;
}

// What remains of the call's allowance while it is decoded.
struct Budget {
    std::size_t elements = max_call_elements;
    std::size_t nodes = max_call_nodes;
};

// Shrinks dims until their product is at most limit (halving the largest each time). Empty
// arrays may have huge dimensions, as long as the product of the leading ones, taken in order
// up to the first zero, has no overflow (the host refuses to build them otherwise).
void clamp_dims(std::vector<std::size_t>& dims, std::size_t limit)
{
    // With limit 2048, {100, 50} goes to {50, 50} = 2500 and then {25, 50} = 1250. When every
    // dimension is down to 1 and the limit is 0, halving cannot help, so the first one becomes 0.
    while (saturating_product(dims) > limit) {
        auto largest = std::max_element(dims.begin(), dims.end());
        if (*largest <= 1) {
            dims[0] = 0;
            return;
        }
        *largest /= 2;
    }
    // From here the product is within the limit, so only arrays with a zero can still overflow on
    // the way to it: {2^40, 2^40, 0} becomes {2^40, 0, 0}. Dimensions after the first zero stay as
    // they are.
    std::size_t leading = 1;
    for (std::size_t& d : dims) {
        if (leading == 0) break;
        if (d != 0 && leading > size_max / d) d = 0;
        leading *= d;
    }
}

// Codes 0 .. 239 are the size itself; 240 .. 255 index large_sizes, so 240 means 256 and 255 means
// size_max. The result is unbounded, and callers pass it through clamp_dims before allocating.
std::size_t decode_size(Reader& in)
{
    const std::uint8_t c = in.u8();
    return c < 240 ? c : large_sizes[c - 240];
}

double decode_value(Reader& in)
{
    const std::uint8_t c = in.u8();
    if (c < 16) return special_values[c];
    if (c < 240) return (static_cast<int>(c) - 128) / 8.0;
    return in.raw_double();
}

// Compares representations, since == would treat 0.0 and -0.0 as equal and the sign would be lost
// on reading back.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Picks the shortest code that decode_value maps back to v: a special value, then an eighth, then
// nine raw bytes. Every NaN is written as the one special NaN, so its payload bits are not kept.
void encode_value(Writer& out, double v)
{
    for (int c = 0; c < 16; ++c) {
        if (same_bits(v, special_values[c]) || (std::isnan(v) && std::isnan(special_values[c]))) {
            out.u8(c);
            return;
        }
    }
    // Inverse of (code - 128) / 8 for codes 16 .. 239, which covers -14 to 13.875. For 2.5, scaled
    // is 20 and the code 148; 0.1 gives 0.8, which is no whole number, and goes out raw.
    const double scaled = v * 8.0;
    if (scaled >= -112.0 && scaled <= 111.0 && scaled == std::floor(scaled) &&
        !same_bits(v, -0.0)) {
        out.u8(static_cast<int>(scaled) + 128);
        return;
    }
    out.u8(raw_value_code);
    std::uint8_t bytes[8];
    std::memcpy(bytes, &v, sizeof v);
    for (std::uint8_t b : bytes) out.u8(b);
}

// Sizes without a code, such as 240 or 300, throw rather than being rounded, because a changed
// size would shift the meaning of the bytes that follow.
void encode_size(Writer& out, std::size_t n)
{
    if (n < 240) {
        out.u8(static_cast<int>(n));
        return;
    }
    for (int k = 0; k < 16; ++k) {
        if (large_sizes[k] == n) {
            out.u8(240 + k);
            return;
        }
    }
    throw std::invalid_argument("encode_call: size " + std::to_string(n) + " has no code");
}

bool is_2d_kind(Kind k) { return k != Kind::Double3; }

Node unset() { return Node{Kind::Unset, {0, 0}, {}, {}, {}, {}}; }

// An empty double stands in for an unset node where an array must exist (a top-level argument).
Node present(Node n)
{
    if (n.kind == Kind::Unset) n = dense(0, 0, {});
    return n;
}

// Folds the trailing dimensions into the column count: {2, 3, 4} becomes {2, 12}. Column-major
// order is the same in both shapes, so the values need no reordering. dims must have at least one
// entry.
std::vector<std::size_t> as_2d(const std::vector<std::size_t>& dims)
{
    std::size_t rest = 1;
    for (std::size_t k = 1; k < dims.size(); ++k)
        rest = dims[k] == 0 || rest == 0 ? 0 : rest * dims[k];
    return {dims[0], rest};
}

void read_values(Reader& in, std::vector<double>& values, std::size_t n)
{
    values.resize(n);
    for (double& v : values) v = decode_value(in);
}

// Reads one node and, for cells and structures, its children depth first. Shapes are clamped
// before anything is allocated, and each node read with allowance left costs one from
// budget.nodes. Past max_depth a child becomes unset without consuming bytes.
Node decode_node(Reader& in, Budget& budget, int depth)
{
    // The kind byte is consumed even when no nodes are left, so every call of this function
    // advances a Reader that has bytes left.
    const Kind kind = static_cast<Kind>(in.u8() % kind_count);
    if (budget.nodes == 0) return unset();
    --budget.nodes;
    Node n;
    n.kind = kind;
    switch (kind) {
        case Kind::Unset:
            return n;
        case Kind::Char: {
            // Text stores a single length. It is clamped as a column and then turned into a 1 x n
            // row, with 0 x 0 for empty text.
            const std::size_t len = decode_size(in);
            n.dims = {len, 1};
            clamp_dims(n.dims, std::min(max_node_elements, budget.elements));
            n.dims = {n.dims[0] == 0 ? std::size_t{0} : std::size_t{1}, n.dims[0]};
            break;
        }
        case Kind::Struct: {
            // A repeated name uses up its byte but adds no field, so the structure may end up with
            // fewer fields than nfields. Unique names keep the child index element * fields +
            // field unambiguous.
            const int nfields = in.u8() % 6;
            for (int f = 0; f < nfields; ++f) {
                const std::string& name = field_names()[in.u8() % field_names().size()];
                if (std::find(n.fields.begin(), n.fields.end(), name) == n.fields.end())
                    n.fields.push_back(name);
            }
            const std::size_t elements = in.u8() % 4;
            n.dims = {1, elements};
            for (std::size_t k = 0; k < elements * n.fields.size(); ++k)
                n.children.push_back(depth + 1 <= max_depth ? decode_node(in, budget, depth + 1)
                                                            : unset());
            return n;
        }
        case Kind::Double3: {
            // Separate declarators, like the entries of a braced list, are evaluated left to
            // right, so the sizes are read in dimension order.
            const std::size_t d0 = decode_size(in), d1 = decode_size(in);
            n.dims = {d0, d1, decode_size(in)};
            break;
        }
        default:
            n.dims = {decode_size(in), decode_size(in)};
            break;
    }
    if (kind == Kind::Cell) {
        // Entries are paid for in nodes, not elements. This cell has already paid for itself, so
        // with 10 nodes left before it a 4 x 4 request meets a limit of 9 and shrinks to 2 x 4.
        // Entries can still run out of nodes when earlier siblings nest, and then come back unset.
        clamp_dims(n.dims, std::min(max_node_elements, budget.nodes));
        const std::size_t entries = n.numel();
        for (std::size_t k = 0; k < entries; ++k)
            n.children.push_back(depth + 1 <= max_depth ? decode_node(in, budget, depth + 1)
                                                        : unset());
        return n;
    }
    clamp_dims(n.dims, std::min(max_node_elements, budget.elements));
    const std::size_t count = n.numel();
    // The clamp above kept count within budget.elements, so this unsigned subtraction cannot wrap.
    budget.elements -= count;
    read_values(in, n.re, count);
    if (kind == Kind::Complex) read_values(in, n.im, count);
    return n;
}

// Writes the fields in the order decode_node reads them. Names are stored by their position in
// field_names(), so an unlisted one throws. The decoder takes the field count modulo 6 and the
// element count modulo 4, so a structure reads back unchanged with at most five fields and three
// elements.
void encode_node(Writer& out, const Node& n)
{
    out.u8(static_cast<int>(n.kind));
    switch (n.kind) {
        case Kind::Unset:
            return;
        case Kind::Char:
            encode_size(out, n.numel());
            break;
        case Kind::Struct: {
            out.u8(static_cast<int>(n.fields.size()));
            for (const std::string& f : n.fields) {
                const auto& names = field_names();
                const auto it = std::find(names.begin(), names.end(), f);
                if (it == names.end()) throw std::invalid_argument("encode_call: field " + f);
                out.u8(static_cast<int>(it - names.begin()));
            }
            out.u8(static_cast<int>(n.dims[1]));
            for (const Node& c : n.children) encode_node(out, c);
            return;
        }
        default:
            for (std::size_t d : n.dims) encode_size(out, d);
            break;
    }
    if (n.kind == Kind::Cell) {
        for (const Node& c : n.children) encode_node(out, c);
        return;
    }
    for (double v : n.re) encode_value(out, v);
    if (n.kind == Kind::Complex)
        for (double v : n.im) encode_value(out, v);
}

// ---- structural edits

Node* resolve(Reader& in, Call& call)
{
    const std::uint8_t arg = in.u8();
    const int depth = in.u8() % 4;
    Node* n = call.args.empty() ? nullptr : &call.args[arg % call.args.size()];
    for (int d = 0; d < depth; ++d) {
        const std::uint16_t index = in.u16();
        if (n != nullptr && !n->children.empty()) n = &n->children[index % n->children.size()];
    }
    return n;
}

// Brings the stored values or children in line with dims after a shape change. Existing entries
// keep their linear position, not their row and column: a 2 x 3 array cut to 2 x 2 keeps its first
// four values. New numbers are 0 and new children unset.
void resize_payload(Node& n)
{
    const std::size_t count = n.numel();
    if (n.kind == Kind::Cell) {
        n.children.resize(count, unset());
    } else if (n.kind == Kind::Struct) {
        n.children.resize(count * n.fields.size(), unset());
    } else if (n.numeric()) {
        n.re.resize(count, 0.0);
        if (n.kind == Kind::Complex) n.im.resize(count, 0.0);
    }
}

// Changes the kind while keeping the values in re as doubles; conversion to the new element type
// waits until to_array. An unset node first becomes an empty double, and cells and structures are
// left alone. Shape and imaginary part are then adjusted to what the new kind expects: {2, 3, 4}
// turned into text becomes {1, 24}.
void retype(Node& n, Kind to)
{
    if (!n.numeric() && n.kind != Kind::Unset) return;
    if (n.kind == Kind::Unset) n = dense(0, 0, {});
    n.kind = to;
    if (is_2d_kind(to)) n.dims = as_2d(n.dims);
    if (to == Kind::Double3 && n.dims.size() < 3) n.dims.push_back(1);
    if (to == Kind::Char) n.dims = {n.numel() == 0 ? std::size_t{0} : std::size_t{1}, n.numel()};
    if (to == Kind::Complex) n.im.resize(n.re.size(), 0.0);
    if (to != Kind::Complex) n.im.clear();
}

const Kind numeric_kinds[] = {Kind::Double, Kind::Double3, Kind::Complex,
                              Kind::Sparse, Kind::Single,  Kind::Int32,
                              Kind::Uint8,  Kind::Char,    Kind::Logical};

// Counts stored doubles, so a complex element counts twice, once in re and once in im. Cells and
// structures add nothing beyond their children.
std::size_t element_total(const Node& n)
{
    std::size_t total = n.re.size() + n.im.size();
    for (const Node& c : n.children) total += element_total(c);
    return total;
}

std::size_t element_total(const Call& call)
{
    std::size_t total = 0;
    for (const Node& a : call.args) total += element_total(a);
    return total;
}

// Applies one edit. Operands are read before the target is checked, so an edit that does not fit
// its target still consumes them and the next edit starts at the expected byte. Fresh nodes are
// charged to the same budget as the arguments. Indices are taken modulo the current count, which
// is why emptiness is tested before each modulo.
void apply_edit(Reader& in, Call& call, Budget& budget)
{
    const int op = in.u8() % 13;
    switch (op) {
        case 0: {  // replace an argument
            const std::uint8_t arg = in.u8();
            Node fresh = present(decode_node(in, budget, 0));
            if (!call.args.empty()) call.args[arg % call.args.size()] = std::move(fresh);
            break;
        }
        case 1: {  // set one element
            Node* n = resolve(in, call);
            const std::uint16_t index = in.u16();
            const double v = decode_value(in);
            if (n != nullptr && !n->re.empty()) n->re[index % n->re.size()] = v;
            break;
        }
        case 2: {  // change one dimension
            Node* n = resolve(in, call);
            const std::uint8_t which = in.u8();
            std::size_t size = decode_size(in);
            if (n == nullptr || n->kind == Kind::Unset) break;
            if (n->kind == Kind::Struct) {
                // Structures stay 1 x n with at most three elements here, the range decode_node
                // also produces.
                n->dims = {1, size % 4};
            } else {
                // Text can only change its length, since its first dimension follows from it.
                const std::size_t d = n->kind == Kind::Char ? 1 : which % n->dims.size();
                n->dims[d] = size;
                if (n->kind == Kind::Char) n->dims[0] = size == 0 ? 0 : 1;
                const std::size_t room = n->kind == Kind::Cell ? budget.nodes : budget.elements;
                clamp_dims(n->dims, std::min(max_node_elements, room));
            }
            resize_payload(*n);
            break;
        }
        case 3: {  // change the type of a numeric array
            Node* n = resolve(in, call);
            const Kind to =
                numeric_kinds[in.u8() % (sizeof numeric_kinds / sizeof numeric_kinds[0])];
            if (n != nullptr) retype(*n, to);
            break;
        }
        case 4: {  // drop a field
            Node* n = resolve(in, call);
            const std::uint8_t field = in.u8();
            if (n == nullptr || n->kind != Kind::Struct || n->fields.empty()) break;
            // Child k belongs to field k % nf. With three fields and f = 1, two elements keep
            // children 0, 2, 3 and 5. The children must be filtered before the name is erased,
            // while nf still describes their layout.
            const std::size_t nf = n->fields.size(), f = field % nf;
            std::vector<Node> kept;
            for (std::size_t k = 0; k < n->children.size(); ++k)
                if (k % nf != f) kept.push_back(std::move(n->children[k]));
            n->children = std::move(kept);
            n->fields.erase(n->fields.begin() + static_cast<std::ptrdiff_t>(f));
            break;
        }
        case 5: {  // add a field, the same value in every element
            Node* n = resolve(in, call);
            const std::string& name = field_names()[in.u8() % field_names().size()];
            // Decoding starts at depth 1 because the value will sit inside a structure, and it
            // happens before the checks so that its bytes are consumed either way.
            const Node value = decode_node(in, budget, 1);
            if (n == nullptr || n->kind != Kind::Struct) break;
            if (std::find(n->fields.begin(), n->fields.end(), name) != n->fields.end()) break;
            // Children are grouped by element, so the new value goes after each element's own
            // fields: a0 b0 a1 b1 becomes a0 b0 v a1 b1 v.
            const std::size_t nf = n->fields.size(), elements = n->dims[1];
            std::vector<Node> grown;
            for (std::size_t e = 0; e < elements; ++e) {
                for (std::size_t f = 0; f < nf; ++f)
                    grown.push_back(std::move(n->children[e * nf + f]));
                grown.push_back(value);
            }
            n->children = std::move(grown);
            n->fields.push_back(name);
            break;
        }
        case 6: {  // rename a field
            Node* n = resolve(in, call);
            const std::uint8_t field = in.u8();
            const std::string& name = field_names()[in.u8() % field_names().size()];
            if (n == nullptr || n->kind != Kind::Struct || n->fields.empty()) break;
            // A name already present is refused, which keeps names unique. The children need no
            // change because they are found by position.
            if (std::find(n->fields.begin(), n->fields.end(), name) != n->fields.end()) break;
            n->fields[field % n->fields.size()] = name;
            break;
        }
        case 7: {  // drop an argument
            const std::uint8_t arg = in.u8();
            if (!call.args.empty())
                call.args.erase(call.args.begin() +
                                static_cast<std::ptrdiff_t>(arg % call.args.size()));
            break;
        }
        case 8: {  // insert an argument
            const std::uint8_t arg = in.u8();
            Node fresh = present(decode_node(in, budget, 0));
            // Modulo size + 1 allows the new argument to go after the last one. The test on the
            // size caps the list at 16.
            if (call.args.size() < 16)
                call.args.insert(
                    call.args.begin() + static_cast<std::ptrdiff_t>(arg % (call.args.size() + 1)),
                    std::move(fresh));
            break;
        }
        case 9:  // the number of outputs
            call.nlhs = in.u8() % 8;
            break;
        case 10: {  // swap two arguments
            const std::uint8_t a = in.u8(), b = in.u8();
            if (!call.args.empty())
                std::swap(call.args[a % call.args.size()], call.args[b % call.args.size()]);
            break;
        }
        case 11: {  // transpose
            Node* n = resolve(in, call);
            // Structures and text are skipped because they must stay rows, and 3-D arrays because
            // the swap is defined for two dimensions.
            if (n != nullptr && n->kind != Kind::Struct && n->kind != Kind::Char &&
                n->dims.size() == 2) {
                // Column-major data of the transpose.
                const std::size_t r = n->dims[0], c = n->dims[1];
                // Element (i, j) moves from i + j * r to j + i * c. For a 2 x 3 array, (1, 2) sits
                // last at index 5 in both layouts, while (1, 0) goes from 1 to 3. The early return
                // matters for empty arrays with a huge dimension, where the loops would otherwise
                // run without end in practice.
                auto flip = [r, c](std::vector<double>& v) {
                    if (v.empty()) return;
                    std::vector<double> t(v.size());
                    for (std::size_t i = 0; i < r; ++i)
                        for (std::size_t j = 0; j < c; ++j) t[j + i * c] = v[i + j * r];
                    v = std::move(t);
                };
                flip(n->re);
                flip(n->im);
                if (n->kind == Kind::Cell && !n->children.empty()) {
                    std::vector<Node> t(n->children.size());
                    for (std::size_t i = 0; i < r; ++i)
                        for (std::size_t j = 0; j < c; ++j)
                            t[j + i * c] = std::move(n->children[i + j * r]);
                    n->children = std::move(t);
                }
                n->dims = {c, r};
            }
            break;
        }
        case 12: {  // leave an entry unset
            const std::uint8_t arg = in.u8();
            const std::uint16_t index = in.u16();
            if (call.args.empty()) break;
            // Reaches the direct children of an argument, never the argument itself, which has to
            // remain a real array.
            Node& a = call.args[arg % call.args.size()];
            if (!a.children.empty()) a.children[index % a.children.size()] = unset();
            break;
        }
    }
    // Edits that grow arrays are clamped per array; the call as a whole stays bounded too.
    if (element_total(call) > max_call_elements) call.args.clear();
}

}  // namespace

// Follows the saturating rule of saturating_product, so a huge shape cannot wrap to a small count.
// An unset node has no elements whatever its dims say.
std::size_t Node::numel() const
{
    if (kind == Kind::Unset) return 0;
    return saturating_product(dims);
}

const std::vector<std::string>& command_names()
{
    // The position in this list is the command's code in the byte format. Reordering or inserting
    // names changes what stored inputs mean.
    static const std::vector<std::string> names = {
        "markov_evidence",       "markov_evidence_terms",
        "markov_smoother",       "markov_smoother_pointnoise",
        "markov_expect",         "markov_expect_b",
        "markov_maximize",       "markov_maximize_b",
        "markov_path_sampler",   "projected_evidence",
        "projected_evidence_b",  "projected_evidence_c",
        "sum_sqexp_kernel",      "temp",
        "markov_model_evidence", "markov_model_posterior",
        "markov_model_sampler",  "markov_model_laplace"};
    return names;
}

int command_index(const std::string& name)
{
    const auto& names = command_names();
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

const std::vector<std::string>& field_names()
{
    // Stored inputs refer to fields by position here, as with commands. The list is static, so
    // references to its strings stay valid while the decoder uses them.
    static const std::vector<std::string> names = {
        "dVdlambda", "dVdSigvar", "dPhidlambda", "dQdlambda", "dQdSigvar",
        "dPhidw",    "dQdw",      "dvdlambda",   "extra",     "a"};
    return names;
}

Call decode_call(const std::uint8_t* data, std::size_t size, int fixed_command,
                 ValidCallBuilder builder)
{
    // The command byte is read even when fixed_command overrides it, so the same input keeps its
    // layout in both uses.
    Reader in(data, size);
    const int command_byte = in.u8() % static_cast<int>(command_names().size());
    const int command = fixed_command >= 0 ? fixed_command : command_byte;
    const int nlhs = in.u8() % 8;
    const std::uint8_t mode = in.u8();
    Budget budget;
    Call call;
    if (mode >= 128) {
        std::uint8_t params[4];
        for (std::uint8_t& p : params) p = in.u8();
        call = builder(command, params);
        // Charges the built arguments to the allowance that edits draw on. The min stops the
        // unsigned value from wrapping if the builder delivers more than the limit.
        budget.elements -= std::min(budget.elements, element_total(call));
    } else {
        for (int k = 0; k < mode % 16; ++k)
            call.args.push_back(present(decode_node(in, budget, 0)));
    }
    // Set after the arguments because assigning the builder's result replaces the whole Call,
    // including these two. The edit loop ends because each edit reads at least its op byte.
    call.command = command;
    call.nlhs = nlhs;
    while (!in.done()) apply_edit(in, call, budget);
    return call;
}

// The argument count doubles as the mode byte. The decoder takes it modulo 16, so 16 arguments
// would read back as none and are refused.
std::vector<std::uint8_t> encode_call(const Call& call)
{
    if (call.args.size() >= 16) throw std::invalid_argument("encode_call: too many arguments");
    Writer out;
    out.u8(call.command);
    out.u8(call.nlhs);
    out.u8(static_cast<int>(call.args.size()));
    for (const Node& a : call.args) encode_node(out, a);
    return out.out;
}

std::vector<std::uint8_t> encode_template(int command, int nlhs, const std::uint8_t params[4])
{
    Writer out;
    out.u8(command);
    out.u8(nlhs);
    // 128 is the smallest mode that selects the template form.
    out.u8(128);
    for (int k = 0; k < 4; ++k) out.u8(params[k]);
    return out.out;
}

namespace {

// Converts to an integer type without leaving its range: for bytes, 300 gives 255, -5 gives 0 and
// 2.9 gives 2. NaN is handled first because clamp would pass it through, and casting it or an
// out-of-range double to an integer is undefined. lo and hi must themselves fit in T.
template <typename T>
std::vector<T> saturated(const std::vector<double>& values, double lo, double hi)
{
    std::vector<T> out;
    out.reserve(values.size());
    for (double v : values)
        out.push_back(std::isnan(v) ? T(0) : static_cast<T>(std::clamp(v, lo, hi)));
    return out;
}

}  // namespace

// Builds the host array recursively, children before their container. Stored doubles become the
// node's element type here. Kinds other than Double and Double3 that need a shape use the 2-D one,
// except structures, whose element count is dims[1].
testhost::Array to_array(const Node& n)
{
    const std::vector<std::size_t> d2 = as_2d(n.dims);
    switch (n.kind) {
        case Kind::Double:
        case Kind::Double3:
            return testhost::double_array(n.dims, n.re);
        case Kind::Complex:
            return testhost::complex_matrix(d2[0], d2[1], n.re, n.im);
        case Kind::Sparse:
            return testhost::sparse_matrix(d2[0], d2[1], n.re);
        case Kind::Single: {
            std::vector<float> f;
            for (double v : n.re) f.push_back(static_cast<float>(v));
            return testhost::single_matrix(d2[0], d2[1], f);
        }
        case Kind::Int32:
            return testhost::int32_matrix(
                d2[0], d2[1], saturated<std::int32_t>(n.re, -2147483648.0, 2147483647.0));
        case Kind::Uint8:
            return testhost::uint8_matrix(d2[0], d2[1], saturated<std::uint8_t>(n.re, 0.0, 255.0));
        case Kind::Char: {
            std::string text;
            for (std::uint8_t c : saturated<std::uint8_t>(n.re, 0.0, 255.0))
                text.push_back(static_cast<char>(c));
            return testhost::char_array(text);
        }
        case Kind::Logical: {
            std::vector<bool> b;
            // NaN compares unequal to 0 and so becomes true.
            for (double v : n.re) b.push_back(v != 0.0);
            return testhost::logical(d2[0], d2[1], b);
        }
        case Kind::Cell: {
            std::vector<testhost::Array> entries;
            for (const Node& c : n.children) entries.push_back(to_array(c));
            return testhost::cell(d2[0], d2[1], std::move(entries));
        }
        case Kind::Struct: {
            std::vector<std::vector<testhost::Array>> elements(n.dims[1]);
            for (std::size_t e = 0; e < n.dims[1]; ++e)
                for (std::size_t f = 0; f < n.fields.size(); ++f)
                    elements[e].push_back(to_array(n.children[e * n.fields.size() + f]));
            return testhost::struct_array(n.fields, std::move(elements));
        }
        case Kind::Unset:
            break;
    }
    return testhost::Array();
}

// Checks the value count against the shape, so a mismatch fails here and not later when the array
// is built. Values are column-major.
Node dense(std::size_t rows, std::size_t cols, std::vector<double> values)
{
    Node n;
    n.kind = Kind::Double;
    n.dims = {rows, cols};
    n.re = std::move(values);
    if (n.re.size() != n.numel()) throw std::invalid_argument("dense: wrong value count");
    return n;
}

Node dense3(std::size_t d0, std::size_t d1, std::size_t d2, std::vector<double> values)
{
    // Going through dense as d0 x (d1 * d2) reuses its count check; the kind and the shape are
    // then replaced, and the values keep their order.
    Node n = dense(d0, d1 * d2, std::move(values));
    n.kind = Kind::Double3;
    n.dims = {d0, d1, d2};
    return n;
}

Node column(std::vector<double> values)
{
    // The size is taken before the move, since the order in which function arguments are evaluated
    // would not guarantee it.
    const std::size_t n = values.size();
    return dense(n, 1, std::move(values));
}

Node scalar(double value) { return dense(1, 1, {value}); }

Node cell_column(std::vector<Node> entries)
{
    Node n;
    n.kind = Kind::Cell;
    n.dims = {entries.size(), 1};
    n.children = std::move(entries);
    return n;
}

// With a single element, the child index element * fields + field is just the field's position, so
// names and values are appended in step.
Node structure(std::vector<std::pair<std::string, Node>> fields)
{
    Node n;
    n.kind = Kind::Struct;
    n.dims = {1, 1};
    for (auto& f : fields) {
        n.fields.push_back(f.first);
        n.children.push_back(std::move(f.second));
    }
    return n;
}

}  // namespace markovgp::fuzz
