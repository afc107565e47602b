// The Octave-native backend: input facts and data straight from Octave values, outputs as Octave
// arrays and cells, errors through Octave's error routine.
#include "host/oct_backend.hpp"

#include "host/backend.hpp"

#include <octave/Cell.h>
#include <octave/error.h>
#include <octave/oct-map.h>
#include <octave/ov-re-mat.h>
#include <octave/ov-scalar.h>
#include <octave/ov-struct.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

namespace markovgp::host {

namespace {

// An array the call created: a matrix, or a cell whose entries are independent matrices.
struct Created {
    bool is_cell = false;
    NDArray matrix;
    Cell cell;
};

// What the backend keeps for one call.
struct OctState {
    std::deque<Created> created;
    // Arrays that Octave stores in another form than a full matrix (diagonal and permutation
    // matrices, ranges, lazy indices, integer literals of 2^53 and beyond), each converted to a
    // full matrix once and kept until the call returns: a core holds the pointers it reads for a
    // block of steps or for the whole call. Keyed by the value's representation, which the
    // inputs keep alive for the call, so that cell entries sharing one (a cell made by repmat)
    // share one conversion. The nodes of the map never move.
    std::unordered_map<const octave_base_value*, NDArray> converted;
    // The cell inputs seen so far, each held once so that entries are reached by reference.
    std::vector<std::pair<const void*, Cell>> cells;
};

OctState& state_of(void* state) { return *static_cast<OctState*>(state); }

const octave_value& value_of(const void* input) { return *static_cast<const octave_value*>(input); }

// A full real double matrix or a real double scalar, the forms nearly every argument takes, read
// straight from its storage: Octave's general accessors (rows, columns, mex_get_data) copy the
// dimensions or test the class on every use, which the model sequences would pay at every step.
struct PlainArray {
    const double* data = nullptr;
    octave_idx_type rows = 0;
    octave_idx_type numel = 0;  // rows times the product of the other dimensions
};

bool plain_array(const octave_value& v, PlainArray& out)
{
    const octave_base_value* rep = v.internal_rep();
    const int type = rep->type_id();
    if (type == octave_matrix::static_type_id()) {
        // The type identity is that of this class exactly, so the cast is safe.
        const NDArray& m = static_cast<const octave_matrix*>(rep)->matrix_ref();
        out.data = m.data();
        out.rows = m.rows();
        out.numel = m.numel();
        return true;
    }
    if (type == octave_scalar::static_type_id()) {
        out.data = &static_cast<const octave_scalar*>(rep)->scalar_ref();
        out.rows = 1;
        out.numel = 1;
        return true;
    }
    return false;
}

// Reading the map of a structure in place: Octave hands it out only as a copy (of every field
// value), which a sequence of records would pay once per record and step. A pointer to the
// protected member, formed in a derived class, reaches it in any structure of that class.
struct ScalarStructMap : octave_scalar_struct {
    static const octave_scalar_map& of(const octave_base_value* rep)
    {
        return static_cast<const octave_scalar_struct*>(rep)->*(&ScalarStructMap::m_map);
    }
};
struct StructMap : octave_struct {
    static const octave_map& of(const octave_base_value* rep)
    {
        return static_cast<const octave_struct*>(rep)->*(&StructMap::m_map);
    }
};

// Field `place` of element 0 of the structure v, by reference: found is false when v is not a
// structure this reads in place, value nullptr when it has no such field (or no element).
struct FieldRef {
    bool found = false;
    const octave_value* value = nullptr;
};

FieldRef field_ref(const octave_value& v, const backend::Place& place)
{
    const octave_base_value* rep = v.internal_rep();
    const int type = rep->type_id();
    FieldRef r;
    if (type == octave_scalar_struct::static_type_id()) {
        r.found = true;
        const octave_scalar_map& m = ScalarStructMap::of(rep);
        if (place.field != nullptr) {
            const auto p = m.seek(place.field);
            if (p != m.end()) r.value = &m.contents(p);
        } else if (place.position < m.nfields()) {
            r.value = &m.contents(place.position);
        }
    } else if (type == octave_struct::static_type_id()) {
        r.found = true;
        const octave_map& m = StructMap::of(rep);
        if (m.numel() < 1) return r;
        if (place.field != nullptr) {
            const auto p = m.seek(place.field);
            if (p != m.end()) r.value = &m.contents(p).data()[0];
        } else if (place.position < m.nfields()) {
            r.value = &m.contents(place.position).data()[0];
        }
    }
    return r;
}

// Field `place` of element 0 of the structure v; undefined where there is none.
octave_value field_of(const octave_value& v, const backend::Place& place)
{
    if (!v.isstruct() || v.numel() < 1) return octave_value();
    if (v.numel() == 1) {
        const octave_scalar_map m = v.scalar_map_value();
        if (place.field != nullptr) return m.getfield(place.field);
        if (place.position >= m.nfields()) return octave_value();
        return m.contents(place.position);
    }
    // Const access throughout: indexing a shared Cell through a non-const path would copy it.
    const octave_map m = v.map_value();
    if (place.field != nullptr) {
        if (!m.isfield(place.field)) return octave_value();
        const Cell values = m.getfield(place.field);
        return values(0);
    }
    if (place.position >= m.nfields()) return octave_value();
    const Cell& values = m.contents(place.position);
    return values(0);
}

// The entries of a cell input. Held const: indexing a shared Cell through a non-const path
// would copy all of it.
const Cell& cell_of(OctState& s, const void* input)
{
    for (const auto& c : s.cells)
        if (c.first == input) return c.second;
    s.cells.emplace_back(input, value_of(input).cell_value());
    return s.cells.back().second;
}

// The value at `place` (a shallow copy sharing the input's storage), undefined where there is none.
octave_value locate(OctState& s, const backend::Place& place)
{
    octave_value v = value_of(place.input);
    if (place.entry >= 0) {
        if (!v.iscell() || place.entry >= v.numel()) return octave_value();
        v = cell_of(s, place.input)(place.entry);
    }
    if (place.in_field && v.is_defined()) v = field_of(v, place);
    return v;
}

std::int64_t columns_of(const octave_value& v)
{
    if (v.rows() > 0) return v.numel() / v.rows();
    const dim_vector d = v.dims();
    std::int64_t n = 1;
    for (int k = 1; k < d.ndims(); ++k) n *= d(k);
    return n;
}

void print_warning(void*, const char* line) { octave_stdout << line << std::endl; }

Created& new_matrix(void* state, std::int32_t rows, std::int32_t cols)
{
    if (!backend::fits_address_space(rows, cols))
        throw ArgumentError("memory", "out of memory: a " + std::to_string(rows) + " x " +
                                          std::to_string(cols) +
                                          " double matrix is too large to allocate");
    OctState& s = state_of(state);
    s.created.emplace_back();
    // A failed allocation becomes this call's message, worded as in the MEX backend.
    try {
        s.created.back().matrix = NDArray(dim_vector(rows, cols), 0.0);
    } catch (const std::exception&) {
        throw ArgumentError("memory", "out of memory: a " + std::to_string(rows) + " x " +
                                          std::to_string(cols) +
                                          " double matrix could not be allocated");
    }
    return s.created.back();
}

octave_value to_value(const Created& c)
{
    return c.is_cell ? octave_value(c.cell) : octave_value(c.matrix);
}

// The array v, of any double storage but the two read in place, converted to a full matrix
// once per call. Not through mex_get_data: that is the storage itself only for full matrices
// (an integer literal's storage holds an integer, and a range or a diagonal matrix has none).
const double* converted_data(OctState& s, const octave_value& v)
{
    const auto [at, made] = s.converted.try_emplace(v.internal_rep());
    if (made) at->second = v.array_value();
    return at->second.data();
}

}  // namespace

namespace backend {

namespace {
Facts facts_of(const octave_value& v)
{
    Facts f;
    // The common case first: a full real double matrix or scalar, known by its type alone.
    PlainArray a;
    if (plain_array(v, a)) {
        f.present = f.real_dense_double = f.real_dense_numeric = true;
        f.rows = a.rows;
        f.numel = a.numel;
        f.cols = f.rows > 0 ? f.numel / f.rows : columns_of(v);
        return f;
    }
    // A record (a 1 x 1 structure), checked once per step in a sequence of records.
    if (v.internal_rep()->type_id() == octave_scalar_struct::static_type_id()) {
        f.present = f.structure = true;
        f.rows = f.cols = f.numel = 1;
        f.fields = static_cast<int>(ScalarStructMap::of(v.internal_rep()).nfields());
        return f;
    }
    if (!v.is_defined()) return f;
    f.present = true;
    const bool dense_real = !v.iscomplex() && !v.issparse();
    f.real_dense_double = v.is_double_type() && dense_real;
    f.real_dense_numeric = f.real_dense_double || (v.isnumeric() && dense_real);
    f.cell = !f.real_dense_double && v.iscell();
    f.structure = !f.real_dense_double && v.isstruct();
    f.rows = v.rows();
    f.numel = v.numel();
    f.cols = f.rows > 0 ? f.numel / f.rows : columns_of(v);
    f.fields = f.structure ? static_cast<int>(v.nfields()) : 0;
    return f;
}
}  // namespace

Facts facts(void* state, const Place& place)
{
    OctState& s = state_of(state);
    // Cell entries are checked one by one for every step: by reference, without copies.
    if (place.entry >= 0) {
        const octave_value& cell = value_of(place.input);
        if (!cell.iscell() || place.entry >= cell.numel()) return Facts{};
        const octave_value& entry = cell_of(s, place.input)(place.entry);
        if (!place.in_field) return facts_of(entry);
        // The fields of records in cells, checked for every step, likewise.
        const FieldRef f = field_ref(entry, place);
        if (f.found) return f.value != nullptr ? facts_of(*f.value) : Facts{};
    }
    return facts_of(locate(s, place));
}

const double* data(void* state, const Place& place)
{
    OctState& s = state_of(state);
    // A plain array or scalar: its storage is shared with the caller's value, which outlives
    // the call. Cell entries, read step by step, are reached by reference.
    PlainArray a;
    if (place.entry >= 0) {
        const octave_value& entry = cell_of(s, place.input)(place.entry);
        if (!place.in_field) {
            if (plain_array(entry, a)) return a.data;
        } else {
            const FieldRef f = field_ref(entry, place);
            if (f.value != nullptr && plain_array(*f.value, a)) return a.data;
        }
    }
    const octave_value v = locate(s, place);
    if (plain_array(v, a)) return a.data;
    return converted_data(s, v);
}

void data_range(void* state, const Place& first, std::int64_t count, const double** out)
{
    if (first.entry >= 0 && !first.in_field && count > 0) {
        // Plain cell entries, the model sequences of every step: one lookup of the cell, then
        // each entry's storage by reference.
        const octave_value* entries = cell_of(state_of(state), first.input).data() + first.entry;
        PlainArray a;
        for (std::int64_t i = 0; i < count; ++i)
            out[i] = plain_array(entries[i], a) ? a.data
                                                : data(state, Place{first.input, first.entry + i});
        return;
    }
    Place p = first;
    for (std::int64_t i = 0; i < count; ++i, ++p.entry) out[i] = data(state, p);
}

bool entries_hold(void* state, const void* input, std::int64_t first, std::int64_t count,
                  std::int64_t rows, std::int64_t cols)
{
    const octave_value& cell = value_of(input);
    if (!cell.iscell() || first < 0 || first + count > cell.numel()) return false;
    const octave_value* entries = cell_of(state_of(state), input).data() + first;
    // What facts_of reports for these entries, without building the whole report.
    const std::int64_t numel = rows * cols;
    PlainArray a;
    for (std::int64_t k = 0; k < count; ++k)
        if (!plain_array(entries[k], a) || a.rows != rows || a.numel != numel) return false;
    return true;
}

bool fields_hold(void* state, const void* input, std::int64_t first, std::int64_t count,
                 const char* field, int position, const Expect& value)
{
    const octave_value& cell = value_of(input);
    if (!cell.iscell() || first < 0 || first + count > cell.numel()) return false;
    const octave_value* entries = cell_of(state_of(state), input).data() + first;
    const Place place{input, first, true, field, position};
    PlainArray a;
    for (std::int64_t k = 0; k < count; ++k) {
        const FieldRef f = field_ref(entries[k], place);
        if (f.value == nullptr || !plain_array(*f.value, a)) return false;
        const bool ok = value.rows >= 0 ? a.rows == value.rows &&
                                              a.numel == std::int64_t{value.rows} * value.cols
                                        : a.numel >= value.at_least;
        if (!ok) return false;
    }
    return true;
}

double scalar(void*, const void* input) { return value_of(input).double_value(); }

}  // namespace backend

octave_value_list run_oct_gateway(const char* command, Gateway gateway,
                                  const octave_value_list& args, int nargout)
{
    backend::Failure failure;
    std::exception_ptr host_error;
    bool ok = false;
    octave_value_list results;
    std::vector<std::pair<std::string, std::string>> warnings;
    {
        OctState state;
        std::vector<const void*> inputs;
        for (octave_idx_type i = 0; i < args.length(); ++i) inputs.push_back(&args(i));
        std::vector<void*> outputs(static_cast<std::size_t>(std::max(nargout, 1)), nullptr);
        Call call(nargout, outputs.data(), static_cast<int>(inputs.size()), inputs.data(), &state);
        ok = backend::run_catching(gateway, call, failure, host_error);
        if (ok) {
            for (std::size_t i = 0; i < outputs.size() && outputs[i] != nullptr; ++i)
                results(static_cast<octave_idx_type>(i)) =
                    to_value(*static_cast<Created*>(outputs[i]));
            warnings = call.pending_warnings();
        }
    }
    if (host_error) std::rethrow_exception(host_error);
    if (!ok)
        error_with_id(backend::identifier(command, failure).c_str(), "%s: %s", command,
                      failure.message);
    for (const auto& [id, text] : warnings)
        warning_with_id(id.c_str(), "%s: %s", command, text.c_str());
    return results;
}

double* Call::scalar_output(int slot) const
{
    Created& c = new_matrix(state_, 1, 1);
    plhs_[slot] = &c;
    double* value = c.matrix.fortran_vec();
    *value = 0.0;
    return value;
}

HostMatrix Call::working_matrix(std::int32_t rows, std::int32_t cols) const
{
    Created& c = new_matrix(state_, rows, cols);
    return HostMatrix{&c, c.matrix.fortran_vec(), rows, cols};
}

CellOutput Call::cell_output(int slot, std::int32_t entries) const
{
    OctState& s = state_of(state_);
    s.created.emplace_back();
    Created& c = s.created.back();
    c.is_cell = true;
    c.cell = Cell(dim_vector(entries, 1));
    plhs_[slot] = &c;
    return CellOutput(&c);
}

void CellOutput::store_copy(std::int32_t index, const HostMatrix& entry) const
{
    first_store(entry);
    const NDArray& source = static_cast<const Created*>(entry.handle)->matrix;
    NDArray copy(source.dims());
    std::copy(source.data(), source.data() + source.numel(), copy.fortran_vec());
    static_cast<Created*>(cell_)->cell(index) = octave_value(copy);
}

WarningSink Call::warnings() const { return WarningSink{nullptr, &print_warning}; }

}  // namespace markovgp::host
