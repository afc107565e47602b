// The MEX backend: input facts and data through the MEX array API, outputs as host arrays, the
// host's error routine and print routine.
#include "host/mex_backend.hpp"

#include "host/backend.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace markovgp::host {

namespace {

const mxArray* as_array(const void* handle) { return static_cast<const mxArray*>(handle); }
mxArray* as_array(void* handle) { return static_cast<mxArray*>(handle); }

// The array at `place`, or nullptr where there is none.
const mxArray* locate(const backend::Place& place)
{
    const mxArray* a = as_array(place.input);
    if (place.entry >= 0) {
        if (!mxIsCell(a) || place.entry >= static_cast<std::int64_t>(mxGetNumberOfElements(a)))
            return nullptr;
        a = mxGetCell(a, static_cast<mwIndex>(place.entry));
    }
    if (place.in_field && a != nullptr) {
        if (!mxIsStruct(a) || mxGetNumberOfElements(a) < 1) return nullptr;
        if (place.field != nullptr) return mxGetField(a, 0, place.field);
        if (place.position >= mxGetNumberOfFields(a)) return nullptr;
        a = mxGetFieldByNumber(a, 0, place.position);
    }
    return a;
}

// A count beyond the signed 64-bit range (possible where mwSize is unsigned) reads as the
// largest signed count, so that it fails every check that bounds it instead of turning negative.
std::int64_t as_count(mwSize n)
{
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto count = static_cast<std::uint64_t>(n);
    return count > largest ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(count);
}

// Whether the array is what `e` says, in the fewest host calls. With the row count right and
// numel = rows * cols, the product of the trailing dimensions is cols; a matrix without rows
// leaves its columns open, so it is never vouched for here.
bool holds(const mxArray* a, const Expect& e)
{
    if (a == nullptr || !mxIsDouble(a) || mxIsComplex(a) || mxIsSparse(a)) return false;
    const std::int64_t numel = as_count(mxGetNumberOfElements(a));
    if (e.rows < 0) return numel >= e.at_least;
    return e.rows > 0 && as_count(mxGetM(a)) == e.rows && numel == std::int64_t{e.rows} * e.cols;
}

void print_warning(void*, const char* line) { mexPrintf("%s\n", line); }

std::string shape_text(std::int64_t rows, std::int64_t cols)
{
    return std::to_string(rows) + " x " + std::to_string(cols);
}

mxArray* new_matrix(std::int32_t rows, std::int32_t cols)
{
    if (!backend::fits_address_space(rows, cols))
        throw ArgumentError("memory", "out of memory: a " + shape_text(rows, cols) +
                                          " double matrix is too large to allocate");
    // Octave reports a failed allocation by an exception; it becomes this call's message.
    try {
        return mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), mxREAL);
    } catch (const std::exception&) {
        throw ArgumentError("memory", "out of memory: a " + shape_text(rows, cols) +
                                          " double matrix could not be allocated");
    }
}

}  // namespace

namespace backend {

Facts facts(void*, const Place& place)
{
    Facts f;
    const mxArray* a = locate(place);
    if (a == nullptr) return f;
    f.present = true;
    // Every query is a call into the host and runs for every cell entry, so each one counts: a
    // double array is not a cell or structure. Octave answers mxGetN (and mxGetDimensions) of an
    // input by building and registering a dimension array for it, which costs more than the
    // whole host-side read of a small entry; the column count (the product of the trailing
    // dimensions) is numel / rows wherever there is a row, so only an empty array is asked.
    const bool dense_real = !mxIsComplex(a) && !mxIsSparse(a);
    f.real_dense_double = mxIsDouble(a) && dense_real;
    f.real_dense_numeric = f.real_dense_double || (mxIsNumeric(a) && dense_real);
    f.cell = !f.real_dense_double && mxIsCell(a);
    f.structure = !f.real_dense_double && mxIsStruct(a);
    f.rows = as_count(mxGetM(a));
    f.numel = as_count(mxGetNumberOfElements(a));
    f.cols = f.rows > 0 ? f.numel / f.rows : as_count(mxGetN(a));
    f.fields = f.structure ? mxGetNumberOfFields(a) : 0;
    return f;
}

// Scalars whose stored data is not their value (below), kept until the next call begins:
// static, since the host's error routine may leave a call by a jump rather than by unwinding.
std::deque<double>& corrected_scalars()
{
    static std::deque<double> values;
    return values;
}

// Called only for places already validated, step by step: no checks here.
const double* data(void*, const Place& place)
{
    const mxArray* a = as_array(place.input);
    if (place.entry >= 0) a = mxGetCell(a, static_cast<mwIndex>(place.entry));
    if (place.in_field) {
        a = place.field != nullptr ? mxGetField(a, 0, place.field)
                                   : mxGetFieldByNumber(a, 0, place.position);
    }
    const double* p = mxGetPr(a);
    // Octave hands an integer literal of 2^53 or more (which it keeps as an integer until it is
    // used) to a MEX file as a double array holding the integer's bits; mxGetScalar gives its
    // value. Only 1 x 1 arrays can be such literals.
    if (mxGetNumberOfElements(a) == 1) {
        const double v = mxGetScalar(a);
        if (std::memcmp(&v, p, sizeof v) != 0) {
            corrected_scalars().push_back(v);
            return &corrected_scalars().back();
        }
    }
    return p;
}

void data_range(void* state, const Place& first, std::int64_t count, const double** out)
{
    Place p = first;
    for (std::int64_t i = 0; i < count; ++i, ++p.entry) out[i] = data(state, p);
}

// The shortcuts for a valid call ask each entry only what decides it, since every query is a
// call into the host: the entry-by-entry path of the gateway gathers every fact a message
// might name.
bool entries_hold(void*, const void* input, std::int64_t first, std::int64_t count,
                  std::int64_t rows, std::int64_t cols)
{
    const Expect entry =
        Expect::matrix(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
    const mxArray* cell = as_array(input);
    for (std::int64_t k = first; k < first + count; ++k)
        if (!holds(mxGetCell(cell, static_cast<mwIndex>(k)), entry)) return false;
    return true;
}

bool fields_hold(void*, const void* input, std::int64_t first, std::int64_t count,
                 const char* field, int position, const Expect& value)
{
    const mxArray* cell = as_array(input);
    for (std::int64_t k = first; k < first + count; ++k) {
        const mxArray* record = mxGetCell(cell, static_cast<mwIndex>(k));
        if (record == nullptr || !mxIsStruct(record) || mxGetNumberOfElements(record) < 1)
            return false;
        const mxArray* a = nullptr;
        if (field != nullptr)
            a = mxGetField(record, 0, field);
        else if (position < mxGetNumberOfFields(record))
            a = mxGetFieldByNumber(record, 0, position);
        if (!holds(a, value)) return false;
    }
    return true;
}

double scalar(void*, const void* input) { return mxGetScalar(as_array(input)); }

}  // namespace backend

void run_mex_gateway(const char* command, Gateway gateway, int nlhs, mxArray* plhs[], int nrhs,
                     const mxArray* prhs[])
{
    // Static, so that nothing on this frame needs destruction if the host's error routine
    // leaves by a jump rather than by unwinding.
    static backend::Failure failure;
    static char identifier[128];
    static std::vector<std::pair<std::string, std::string>> warnings;
    warnings.clear();
    std::exception_ptr host_error;
    bool ok = false;
    backend::corrected_scalars().clear();
    {
        Call call(nlhs, reinterpret_cast<void**>(plhs), nrhs,
                  reinterpret_cast<const void* const*>(prhs));
        ok = backend::run_catching(gateway, call, failure, host_error);
        if (ok) warnings = call.pending_warnings();
    }
    if (host_error) std::rethrow_exception(host_error);
    if (!ok) {
        std::snprintf(identifier, sizeof identifier, "%s",
                      backend::identifier(command, failure).c_str());
        mexErrMsgIdAndTxt(identifier, "%s", failure.message);
    }
    for (const auto& [id, text] : warnings) mexWarnMsgIdAndTxt(id.c_str(), "%s", text.c_str());
}

double* Call::scalar_output(int slot) const
{
    mxArray* a = new_matrix(1, 1);
    plhs_[slot] = a;
    double* value = mxGetPr(a);
    *value = 0.0;
    return value;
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

// Octave lays out the arrays of a call in the order they are created and, when the call
// returns, converts and releases each cell's entries in index order: the entries of three cells
// made step by step, interleaved, cost it half as much again as the same entries made cell by
// cell. So the first store makes all of this cell's entries in index order, and every store
// copies into its own entry.
void CellOutput::store_copy(std::int32_t index, const HostMatrix& entry) const
{
    mxArray* cell = as_array(cell_);
    if (first_store(entry)) {
        const mwSize n = mxGetNumberOfElements(cell);
        for (mwIndex k = 0; k < n; ++k) mxSetCell(cell, k, new_matrix(entry.rows, entry.cols));
    }
    std::copy(entry.data, entry.data + std::int64_t{entry.rows} * entry.cols,
              mxGetPr(mxGetCell(cell, static_cast<mwIndex>(index))));
}

WarningSink Call::warnings() const { return WarningSink{nullptr, &print_warning}; }

}  // namespace markovgp::host
