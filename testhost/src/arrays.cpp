// Test-side arrays: the View accessors, the owning Array handle and the builders.
#include "host.hpp"

#include <cstring>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testhost {

using detail::ClassId;

namespace {

// Every accessor passes through here before reading a field. The registry is asked by address
// alone, so a view whose array was destroyed gets an exception instead of reading freed buffers,
// and the test can go on, unlike with checked().
const mxArray* need(const mxArray* a, const char* what)
{
    if (a == nullptr) throw std::logic_error(std::string(what) + ": null array");
    if (!detail::is_live(a)) throw std::logic_error(std::string(what) + ": array no longer exists");
    return a;
}

bool is_container(const mxArray* a) { return a->cls == ClassId::Cell || a->cls == ClassId::Struct; }

// Builds an array of the given shape and checks the caller supplied one value
// per element; the array is destroyed again if not.
mxArray* shaped(ClassId cls, std::vector<std::size_t> dims, std::size_t supplied,
                const char* builder, bool complex = false)
{
    mxArray* a = detail::create(cls, std::move(dims), complex);
    if (a->numel != supplied) {
        // The message reads the shape and count from the array, so it has to be built before the
        // array is destroyed.
        const std::string msg = std::string(builder) + ": a " + detail::shape(a) + " array needs " +
                                std::to_string(a->numel) + " values, got " +
                                std::to_string(supplied);
        detail::destroy(a);
        throw std::invalid_argument(msg);
    }
    return a;
}

// T must have the size of one element of cls, because the values are copied as raw bytes; shaped()
// has already matched their number to the shape.
template <typename T>
Array numeric(ClassId cls, std::vector<std::size_t> dims, const std::vector<T>& values,
              const char* builder)
{
    mxArray* a = shaped(cls, std::move(dims), values.size(), builder);
    if (!values.empty()) std::memcpy(a->re, values.data(), values.size() * sizeof(T));
    return Array(a);
}

mxArray* new_struct(std::vector<std::size_t> dims, std::vector<std::string> fields)
{
    // Names are checked before anything is created, so a bad list leaves no array behind.
    std::set<std::string> seen;
    for (const std::string& f : fields)
        if (f.empty() || !seen.insert(f).second)
            throw std::invalid_argument("struct: empty or repeated field '" + f + "'");
    return detail::create(ClassId::Struct, std::move(dims), false, std::move(fields));
}

// Prints at most 16 elements. A negative imaginary part brings its own sign, so "+" is added only
// otherwise: 1 and -2 print as 1-2i, 1 and 2 as 1+2i.
void print_values(std::ostream& os, const View& v)
{
    const std::vector<double> re = v.values();
    const std::vector<double> im = v.imag_values();
    constexpr std::size_t kShown = 16;
    os << '[';
    for (std::size_t k = 0; k < re.size() && k < kShown; ++k) {
        os << (k ? " " : "") << re[k];
        if (!im.empty()) os << (im[k] < 0 ? "" : "+") << im[k] << 'i';
    }
    if (re.size() > kShown) os << " ...";
    os << ']';
}

}  // namespace

// ---- View

std::string View::class_name() const { return detail::class_name(need(a_, "class_name")->cls); }
std::vector<std::size_t> View::dims() const { return need(a_, "dims")->dims; }
std::size_t View::rows() const { return mxGetM(need(a_, "rows")); }
std::size_t View::cols() const { return mxGetN(need(a_, "cols")); }
std::size_t View::numel() const { return need(a_, "numel")->numel; }
bool View::is_complex() const { return need(a_, "is_complex")->complex; }
bool View::is_sparse() const { return need(a_, "is_sparse")->sparse; }

std::vector<double> View::values() const
{
    const mxArray* a = need(a_, "values");
    if (is_container(a))
        throw std::logic_error("values: a " + class_name() + " array has no numeric values");
    std::vector<double> out(a->numel);
    // Works for sparse arrays too, since make_sparse() leaves the dense values in place.
    for (std::size_t k = 0; k < a->numel; ++k) out[k] = detail::element_as_double(a, k);
    return out;
}

std::vector<double> View::imag_values() const
{
    const mxArray* a = need(a_, "imag_values");
    std::vector<double> out;
    if (!a->complex) return out;
    for (std::size_t k = 0; k < a->numel; ++k) out.push_back(detail::element_as_double(a, k, true));
    return out;
}

double View::scalar() const
{
    const mxArray* a = need(a_, "scalar");
    if (a->numel != 1 || is_container(a))
        throw std::logic_error("scalar: expected one numeric element, got a " + detail::shape(a) +
                               " " + class_name());
    return detail::element_as_double(a, 0);
}

std::string View::text() const
{
    const mxArray* a = need(a_, "text");
    if (a->cls != ClassId::Char)
        throw std::logic_error("text: not a char array but " + class_name());
    std::string out;
    // Keeps the low byte of each unit, so text from char_array() comes back unchanged, but units
    // above 255 lose their upper half.
    for (std::size_t k = 0; k < a->numel; ++k)
        out += static_cast<char>(static_cast<const std::uint16_t*>(a->re)[k]);
    return out;
}

View View::cell(std::size_t i) const
{
    const mxArray* a = need(a_, "cell");
    if (a->cls != ClassId::Cell)
        throw std::logic_error("cell: not a cell array but " + class_name());
    if (i >= a->numel)
        throw std::out_of_range("cell: index " + std::to_string(i) + " of a " + detail::shape(a));
    // An unset slot is null and becomes a null view, not an error.
    return View(a->slots[i]);
}

View View::field(const std::string& name, std::size_t index) const
{
    const mxArray* a = need(a_, "field");
    if (a->cls != ClassId::Struct)
        throw std::logic_error("field: not a struct but " + class_name());
    if (index >= a->numel)
        throw std::out_of_range("field: element " + std::to_string(index) + " of a " +
                                detail::shape(a));
    // Slots are grouped by element: with 2 fields, field 0 of element 1 is slot 1 * 2 + 0 = 2. A
    // field that exists but was never set gives a null view; an unknown name throws.
    for (std::size_t f = 0; f < a->fields.size(); ++f)
        if (a->fields[f] == name) return View(a->slots[index * a->fields.size() + f]);
    throw std::out_of_range("field: no field '" + name + "'");
}

std::vector<std::string> View::field_names() const
{
    const mxArray* a = need(a_, "field_names");
    if (a->cls != ClassId::Struct)
        throw std::logic_error("field_names: not a struct but " + class_name());
    return a->fields;
}

// Two null views are equal, and a null never equals an array. Parent links and the temporary mark
// are not part of the snapshot, so a duplicate is identical to its source.
bool View::identical(const View& other) const
{
    if (a_ == nullptr || other.a_ == nullptr) return a_ == other.a_;
    return detail::snapshot(need(a_, "identical")) == detail::snapshot(need(other.a_, "identical"));
}

std::ostream& operator<<(std::ostream& os, const View& v)
{
    if (v.is_null()) return os << "<null>";
    const mxArray* a = v.get();
    // Checked before any field is read, so null and destroyed arrays print as words instead of
    // throwing; test output can contain either.
    if (!detail::is_live(a)) return os << "<destroyed>";
    os << (a->sparse ? "sparse " : "") << v.class_name() << ' ' << detail::shape(a);
    if (a->cls == ClassId::Char) return os << " '" << v.text() << "'";
    if (a->cls == ClassId::Cell) {
        os << " {";
        for (std::size_t i = 0; i < a->numel; ++i) os << (i ? ", " : "") << v.cell(i);
        return os << '}';
    }
    if (a->cls == ClassId::Struct) {
        os << " {";
        // Taking i modulo the field count finds the name for each slot. A struct without fields
        // has no slots, so the loop never divides by zero.
        for (std::size_t i = 0; i < a->slots.size(); ++i)
            os << (i ? ", " : "") << a->fields[i % a->fields.size()] << ": " << View(a->slots[i]);
        return os << '}';
    }
    os << ' ';
    print_values(os, v);
    return os;
}

// ---- Array

Array::Array(mxArray* adopt) : View(adopt)
{
    // A null handle is valid and owns nothing.
    if (adopt == nullptr) return;
    if (!detail::is_live(adopt)) throw std::invalid_argument("Array: not a live array");
    // An element already belongs to its container, and owning it here as well would destroy it
    // twice. When the constructor throws, the destructor does not run, so the caller still owns
    // the array.
    if (adopt->parent != nullptr)
        throw std::invalid_argument("Array: array is an element of a cell or struct");
}

Array::Array(const Array& other) : View(other.is_null() ? nullptr : detail::duplicate(other.get()))
{
}

// The source is left null, so its destructor has nothing to destroy.
Array::Array(Array&& other) noexcept : View(other.release()) {}

Array& Array::operator=(const Array& other)
{
    // The duplicate is finished before reset() drops the old array, so a failed copy leaves this
    // handle as it was.
    if (this != &other) reset(other.is_null() ? nullptr : detail::duplicate(other.get()));
    return *this;
}

Array& Array::operator=(Array&& other) noexcept
{
    if (this != &other) reset(other.release());
    return *this;
}

Array::~Array() { reset(); }

// Forgets the array without destroying it; a later reset() or destructor then does nothing.
mxArray* Array::release()
{
    mxArray* a = get();
    static_cast<View&>(*this) = View();
    return a;
}

// Destroys the old array unless something else already has, such as a plug-in under test. The
// argument must not be the array already held, which would be destroyed while the handle still
// pointed to it.
void Array::reset(mxArray* a)
{
    mxArray* old = get();
    static_cast<View&>(*this) = View(a);
    if (old != nullptr && detail::is_live(old)) detail::destroy(old);
}

// ---- builders

Array matrix(std::size_t rows, std::size_t cols, std::vector<double> values)
{
    return numeric(ClassId::Double, {rows, cols}, values, "matrix");
}

Array double_array(std::vector<std::size_t> dims, std::vector<double> values)
{
    return numeric(ClassId::Double, std::move(dims), values, "double_array");
}

Array column(std::vector<double> values)
{
    // The size is read before the move, because the order in which call arguments are evaluated is
    // not fixed.
    const std::size_t n = values.size();
    return matrix(n, 1, std::move(values));
}

Array row(std::vector<double> values)
{
    const std::size_t n = values.size();
    return matrix(1, n, std::move(values));
}
Array scalar(double value) { return matrix(1, 1, {value}); }
// At least one size must be 0: empty(0, 3) works, but empty(2, 3) throws because six values are
// missing.
Array empty(std::size_t rows, std::size_t cols) { return matrix(rows, cols, {}); }

Array complex_matrix(std::size_t rows, std::size_t cols, std::vector<double> re,
                     std::vector<double> im)
{
    // shaped() checks only the real part's length, so a shorter im would be read past its end
    // below.
    if (re.size() != im.size())
        throw std::invalid_argument("complex_matrix: real and imaginary sizes differ");
    mxArray* a = shaped(ClassId::Double, {rows, cols}, re.size(), "complex_matrix", true);
    // With no elements both buffers are null, so the copies are skipped.
    if (!re.empty()) {
        std::memcpy(a->re, re.data(), re.size() * sizeof(double));
        std::memcpy(a->im, im.data(), im.size() * sizeof(double));
    }
    return Array(a);
}

Array sparse_matrix(std::size_t rows, std::size_t cols, std::vector<double> dense)
{
    // The handle owns the array before the conversion, so it is destroyed if packing the nonzeros
    // fails.
    Array a = matrix(rows, cols, std::move(dense));
    detail::make_sparse(a.get());
    return a;
}

Array single_matrix(std::size_t rows, std::size_t cols, std::vector<float> values)
{
    return numeric(ClassId::Single, {rows, cols}, values, "single_matrix");
}

Array int32_matrix(std::size_t rows, std::size_t cols, std::vector<std::int32_t> values)
{
    return numeric(ClassId::Int32, {rows, cols}, values, "int32_matrix");
}

Array uint8_matrix(std::size_t rows, std::size_t cols, std::vector<std::uint8_t> values)
{
    return numeric(ClassId::Uint8, {rows, cols}, values, "uint8_matrix");
}

Array char_array(const std::string& text)
{
    std::vector<std::uint16_t> units;
    // Going through unsigned char avoids sign extension: byte 0xE9 becomes 233, where a signed
    // char would give 65513.
    for (char ch : text) units.push_back(static_cast<unsigned char>(ch));
    const std::size_t n = units.size();
    // "abc" becomes 1x3, while empty text becomes 0x0 rather than 1x0.
    return numeric(ClassId::Char, {n == 0 ? std::size_t{0} : std::size_t{1}, n}, units,
                   "char_array");
}

Array logical(bool value) { return logical(1, 1, {value}); }

Array logical(std::size_t rows, std::size_t cols, std::vector<bool> values)
{
    // std::vector<bool> packs its bits and has no plain array to copy from, so each value is
    // widened to one byte first.
    const std::vector<std::uint8_t> bytes(values.begin(), values.end());
    return numeric(ClassId::Logical, {rows, cols}, bytes, "logical");
}

Array cell(std::size_t rows, std::size_t cols, std::vector<Array> entries)
{
    // Held by an owning handle from the start, so the throw below destroys the new cell.
    Array c(detail::create(ClassId::Cell, {rows, cols}));
    if (entries.empty()) return c;
    if (entries.size() != c.numel())
        throw std::invalid_argument("cell: a " + detail::shape(c.get()) + " cell needs " +
                                    std::to_string(c.numel()) + " entries, got " +
                                    std::to_string(entries.size()));
    // release() hands each entry to the cell, so nothing is copied and the entries are left null.
    // A null entry releases null, and its slot stays unset.
    for (std::size_t i = 0; i < entries.size(); ++i)
        detail::set_slot(c.get(), i, entries[i].release());
    return c;
}

Array cell_of(std::vector<Array> entries)
{
    const std::size_t n = entries.size();
    return cell(n, 1, std::move(entries));
}

Array structure(std::vector<std::pair<std::string, Array>> fields)
{
    std::vector<std::string> names;
    // The names are copied into their own list, in the order that also numbers the slots: field f
    // of the single element is slot f.
    for (const auto& f : fields) names.push_back(f.first);
    Array s(new_struct({1, 1}, std::move(names)));
    for (std::size_t f = 0; f < fields.size(); ++f)
        detail::set_slot(s.get(), f, fields[f].second.release());
    return s;
}

Array struct_array(std::vector<std::string> fields, std::vector<std::vector<Array>> elements)
{
    const std::size_t nfields = fields.size();
    // nfields was taken above because the names are moved away here.
    Array s(new_struct({1, elements.size()}, std::move(fields)));
    for (std::size_t e = 0; e < elements.size(); ++e) {
        // If a later element has the wrong length, s destroys the new struct together with the
        // entries it has already taken over.
        if (elements[e].size() != nfields)
            throw std::invalid_argument("struct_array: element " + std::to_string(e) +
                                        " has the wrong field count");
        for (std::size_t f = 0; f < nfields; ++f)
            detail::set_slot(s.get(), e * nfields + f, elements[e][f].release());
    }
    return s;
}

Array struct_array_empty(std::vector<std::string> fields)
{
    // No elements means no slots, yet the field names are kept and field_names() still returns
    // them.
    return Array(new_struct({0, 0}, std::move(fields)));
}

}  // namespace testhost
