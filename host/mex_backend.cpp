#include "host/mex_backend.hpp"

#include <cstddef>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <string>

namespace markovgp::host {

namespace {

constexpr std::int64_t max_count = std::numeric_limits<std::int32_t>::max();

const mxArray* as_array(const void* handle) { return static_cast<const mxArray*>(handle); }
mxArray* as_array(void* handle) { return static_cast<mxArray*>(handle); }

// A dimension beyond the signed 64-bit range (possible where mwSize is unsigned) reads as the
// largest signed count, so that it fails every check that bounds it instead of turning negative.
std::int64_t as_count(std::size_t n)
{
    constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    return n > largest ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n);
}
std::int64_t row_count_of(const mxArray* a) { return as_count(static_cast<std::size_t>(mxGetM(a))); }
std::int64_t col_count_of(const mxArray* a) { return as_count(static_cast<std::size_t>(mxGetN(a))); }
std::int64_t element_count_of(const mxArray* a)
{
    return static_cast<std::int64_t>(mxGetNumberOfElements(a));
}

bool is_real_dense_double(const mxArray* a)
{
    return a != nullptr && mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a);
}

bool holds(const mxArray* a, const Expect& e)
{
    if (!is_real_dense_double(a)) return false;
    if (e.rows >= 0) return row_count_of(a) == e.rows && col_count_of(a) == e.cols;
    return element_count_of(a) >= e.at_least;
}

std::string describe(const Expect& e)
{
    if (e.rows >= 0)
        return "must be a real, non-sparse " + std::to_string(e.rows) + " x " +
               std::to_string(e.cols) + " double matrix";
    return "must be a real, non-sparse double array with at least " + std::to_string(e.at_least) +
           " elements";
}

std::string argument_text(int arg) { return " (argument " + std::to_string(arg + 1) + ") "; }

std::string entry_text(const char* name, std::int32_t k)
{
    return std::string(name) + "{" + std::to_string(k + 1) + "}";
}

const mxArray* field_of(const mxArray* record, const FieldSource& source)
{
    if (source.field != nullptr) return mxGetField(record, 0, source.field);
    return mxGetFieldByNumber(record, 0, source.position);
}

// Element 0 of a structure and the field it must carry; what = the structure's name for messages.
const mxArray* checked_field(const mxArray* record, const FieldSource& source,
                             const std::string& what, int arg, const Expect& value)
{
    if (record == nullptr || !mxIsStruct(record) || mxGetNumberOfElements(record) < 1)
        throw ArgumentError(what + argument_text(arg) + "must be a structure");
    const std::string field_name =
        source.field != nullptr ? what + "." + source.field
                                : "field " + std::to_string(source.position + 1) + " of " + what;
    if (source.field == nullptr && mxGetNumberOfFields(record) <= source.position)
        throw ArgumentError(what + argument_text(arg) + "must have at least " +
                            std::to_string(source.position + 1) + " fields");
    const mxArray* f = field_of(record, source);
    if (f == nullptr && source.field != nullptr)
        throw ArgumentError(what + argument_text(arg) + "must have a field " + source.field);
    if (!holds(f, value)) throw ArgumentError(field_name + argument_text(arg) + describe(value));
    return f;
}

const double* field_entry(const void* source, std::int32_t k)
{
    const auto* s = static_cast<const FieldSource*>(source);
    return mxGetPr(field_of(mxGetCell(as_array(s->cell), static_cast<mwIndex>(k)), *s));
}

[[noreturn]] void reject(int arg, const char* name, const std::string& what)
{
    throw ArgumentError(std::string(name) + " (argument " + std::to_string(arg + 1) + ") " + what);
}

const double* cell_entry(const void* cell, std::int32_t k)
{
    return mxGetPr(mxGetCell(as_array(cell), static_cast<mwIndex>(k)));
}

void print_warning(void*, const char* line)
{
    mexPrintf("%s\n", line);
}

std::string shape_text(std::int64_t rows, std::int64_t cols)
{
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// True when an array of rows x cols doubles has a byte count the address space can hold.
bool fits_address_space(std::int64_t rows, std::int64_t cols)
{
    constexpr std::int64_t max_elements =
        std::numeric_limits<std::ptrdiff_t>::max() / static_cast<std::int64_t>(sizeof(double));
    return rows >= 0 && cols >= 0 && (rows == 0 || cols <= max_elements / rows);
}

mxArray* new_matrix(std::int32_t rows, std::int32_t cols)
{
    if (!fits_address_space(rows, cols))
        throw ArgumentError("out of memory: a " + shape_text(rows, cols) +
                            " double matrix is too large to allocate");
    // Octave reports a failed allocation by an exception; it becomes this call's message.
    try {
        return mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols),
                                    mxREAL);
    } catch (const std::exception&) {
        throw ArgumentError("out of memory: a " + shape_text(rows, cols) +
                            " double matrix could not be allocated");
    }
}

// Runs the gateway; on failure leaves the report in `message` and returns false. Everything the
// gateway owns has been destroyed by the time this returns. An exception of a type that is not
// ours can only be the host's own error report, raised inside a host routine: it is kept in
// `host_error`, to be let through once the gateway has unwound.
bool run_catching(Gateway gateway, Call& call, char* message, std::size_t size,
                  std::exception_ptr& host_error)
{
    try {
        gateway(call);
        return true;
    } catch (const ArgumentError& e) {
        std::snprintf(message, size, "%s", e.what());
    } catch (const std::bad_alloc&) {
        std::snprintf(message, size, "out of memory: the working storage of this call could not be allocated");
    } catch (const std::length_error&) {
        std::snprintf(message, size, "out of memory: the working storage of this call is too large");
    } catch (const std::exception& e) {
        std::snprintf(message, size, "internal error: %s", e.what());
    } catch (...) {
        host_error = std::current_exception();
    }
    return false;
}

}  // namespace

void run_mex_gateway(Gateway gateway, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    // Static, so that nothing on this frame needs destruction if the host's error routine
    // leaves by a jump rather than by unwinding.
    static char message[1024];
    std::exception_ptr host_error;
    bool ok = false;
    {
        Call call(nlhs, reinterpret_cast<void**>(plhs), nrhs,
                  reinterpret_cast<const void* const*>(prhs));
        ok = run_catching(gateway, call, message, sizeof message, host_error);
    }
    if (host_error) std::rethrow_exception(host_error);
    if (!ok) mexErrMsgTxt(message);
}

void Call::check_input_count(int expected) const
{
    if (nrhs_ != expected)
        throw ArgumentError("Incorrect number of arguments (should be " + std::to_string(expected) +
                            "). Quitting...");
}

void Call::check_sizes(bool sizes_match) const
{
    if (!sizes_match) throw ArgumentError("Check input argument sizes! Quitting...");
}

void Call::check_columns(bool all_columns) const
{
    if (!all_columns)
        throw ArgumentError("All vectors passed in must be column vectors! Quitting...");
}

void Call::check_output_count(int expected) const
{
    if (nlhs_ != expected)
        throw ArgumentError("Invalid number of output arguments (should be " +
                            std::to_string(expected) + "). Quitting...");
}

std::int64_t Call::rows(int arg) const { return row_count_of(as_array(input(arg))); }
std::int64_t Call::cols(int arg) const { return col_count_of(as_array(input(arg))); }

void Call::require_matching_rows(int arg, const char* name, int other_arg,
                                 const char* other_name) const
{
    if (rows(arg) != rows(other_arg))
        reject(arg, name, std::string("must have as many rows as ") + other_name + " (argument " +
                              std::to_string(other_arg + 1) + ")");
}

std::int32_t Call::row_count(int arg, const char* name) const
{
    const std::int64_t n = rows(arg);
    if (n > max_count) reject(arg, name, "has more rows than the 2147483647 steps supported");
    return static_cast<std::int32_t>(n);
}

std::int32_t Call::col_count(int arg, const char* name) const
{
    const std::int64_t n = cols(arg);
    if (n > max_count) reject(arg, name, "has more columns than the 2147483647 supported");
    return static_cast<std::int32_t>(n);
}

double Call::real_scalar(int arg, const char* name) const
{
    // Sparse arrays are refused because their first element need not be stored.
    const mxArray* a = as_array(input(arg));
    if (!mxIsNumeric(a) || mxIsComplex(a) || mxIsSparse(a) || element_count_of(a) != 1)
        reject(arg, name, "must be a real, non-sparse numeric scalar");
    return mxGetScalar(a);
}

void Call::require_output_fits(int slot, std::int64_t rows, std::int64_t cols) const
{
    if (!fits_address_space(rows, cols))
        throw ArgumentError("output " + std::to_string(slot + 1) + " would be a " +
                            shape_text(rows, cols) +
                            " double matrix, too large to allocate");
}

const double* Call::real_values(int arg, const char* name, std::int64_t at_least) const
{
    const mxArray* a = as_array(input(arg));
    if (!is_real_dense_double(a)) reject(arg, name, "must be a real, non-sparse double array");
    if (element_count_of(a) < at_least)
        reject(arg, name, "must have at least " + std::to_string(at_least) + " elements");
    return mxGetPr(a);
}

ColumnMajorMatrix Call::square_matrix(int arg, const char* name) const
{
    const mxArray* a = as_array(input(arg));
    const std::int64_t n = is_real_dense_double(a) ? row_count_of(a) : 0;
    if (n == 0 || col_count_of(a) != n)
        reject(arg, name, "must be a real, non-sparse, non-empty square double matrix");
    if (n > max_count) reject(arg, name, "is too large");
    const auto dim = static_cast<std::int32_t>(n);
    return ColumnMajorMatrix{mxGetPr(a), dim, dim};
}

namespace {
// A cell argument with at least `count` entries.
const mxArray* checked_cell(const void* handle, int arg, const char* name, std::int64_t count)
{
    const mxArray* cell = as_array(handle);
    if (!mxIsCell(cell)) reject(arg, name, "must be a cell array");
    if (element_count_of(cell) < count)
        reject(arg, name, "must have at least " + std::to_string(count) + " entries");
    return cell;
}
}  // namespace

MatrixSequence Call::matrix_sequence(int arg, const char* name, std::int32_t count,
                                     std::int32_t dim) const
{
    return matrix_sequence(arg, name, count, Expect::matrix(dim, dim));
}

MatrixSequence Call::matrix_sequence(int arg, const char* name, std::int32_t count,
                                     Expect entry) const
{
    const mxArray* cell = checked_cell(input(arg), arg, name, count);
    for (std::int32_t k = 0; k < count; ++k) {
        if (!holds(mxGetCell(cell, static_cast<mwIndex>(k)), entry))
            throw ArgumentError(entry_text(name, k) + argument_text(arg) + describe(entry));
    }
    return MatrixSequence{cell, &cell_entry};
}

ColumnMajorMatrix Call::field(int arg, const char* name, const char* field_name,
                              Expect value) const
{
    const mxArray* f =
        checked_field(as_array(input(arg)), FieldSource{nullptr, field_name, 0}, name, arg, value);
    return ColumnMajorMatrix{mxGetPr(f), static_cast<std::int32_t>(mxGetM(f)),
                             static_cast<std::int32_t>(mxGetN(f))};
}

ColumnMajorMatrix Call::field(int arg, const char* name, int position, Expect value) const
{
    const mxArray* f =
        checked_field(as_array(input(arg)), FieldSource{nullptr, nullptr, position}, name, arg, value);
    return ColumnMajorMatrix{mxGetPr(f), static_cast<std::int32_t>(mxGetM(f)),
                             static_cast<std::int32_t>(mxGetN(f))};
}

MatrixSequence Call::field_sequence(int arg, const char* name, std::int32_t first,
                                    std::int32_t count, const char* field_name, Expect value) const
{
    return field_sequence(arg, name, first, count, FieldSource{nullptr, field_name, 0}, value);
}

MatrixSequence Call::field_sequence(int arg, const char* name, std::int32_t first,
                                    std::int32_t count, int position, Expect value) const
{
    return field_sequence(arg, name, first, count, FieldSource{nullptr, nullptr, position}, value);
}

MatrixSequence Call::field_sequence(int arg, const char* name, std::int32_t first,
                                    std::int32_t count, FieldSource source, Expect value) const
{
    const mxArray* cell = checked_cell(input(arg), arg, name, std::int64_t{first} + count);
    for (std::int32_t k = first; k < first + count; ++k)
        checked_field(mxGetCell(cell, static_cast<mwIndex>(k)), source, entry_text(name, k), arg,
                      value);
    source.cell = cell;
    sources_.push_back(source);
    return MatrixSequence{&sources_.back(), &field_entry};
}

StateSpaceModel Call::state_space_model(int v_arg, int phi_arg, int q_arg,
                                        std::int32_t steps) const
{
    StateSpaceModel model;
    model.V = square_matrix(v_arg, "V");
    model.dim = model.V.rows;
    model.step_count = steps;
    const std::int32_t gaps = steps > 0 ? steps - 1 : 0;
    model.Phi = matrix_sequence(phi_arg, "Phi", gaps, model.dim);
    model.Q = matrix_sequence(q_arg, "Q", gaps, model.dim);
    return model;
}

double* Call::scalar_output(int slot) const
{
    mxArray* a = new_matrix(1, 1);
    plhs_[slot] = a;
    double* value = mxGetPr(a);
    *value = 0.0;
    return value;
}

HostMatrix Call::matrix_output(int slot, std::int32_t rows, std::int32_t cols) const
{
    HostMatrix m = working_matrix(rows, cols);
    plhs_[slot] = m.handle;
    return m;
}

HostMatrix Call::working_matrix(std::int32_t rows, std::int32_t cols) const
{
    mxArray* a = new_matrix(rows, cols);
    return HostMatrix{a, mxGetPr(a), rows, cols};
}

CellOutput Call::cell_output(int slot, std::int32_t entries) const
{
    mxArray* cell = mxCreateCellMatrix(static_cast<mwSize>(entries), 1);
    plhs_[slot] = cell;
    return CellOutput(cell);
}

void CellOutput::store_copy(std::int32_t index, const HostMatrix& entry) const
{
    mxSetCell(as_array(cell_), static_cast<mwIndex>(index),
              mxDuplicateArray(as_array(entry.handle)));
}

WarningSink Call::warnings() const
{
    return WarningSink{nullptr, &print_warning};
}

}  // namespace markovgp::host
