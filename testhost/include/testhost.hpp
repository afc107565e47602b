// Test side of the host-free MEX host: builders for input arrays, a loader
// that runs a plug-in's mexFunction like Octave would, and the checks the
// real host never makes (leaks, modified inputs, escaped exceptions).
//
// Not thread-safe: one call at a time, as in the real host.
#pragma once

#include "mex.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace testhost {

// Thrown by mexErrMsgTxt / mexErrMsgIdAndTxt (and by an allocation that runs
// out of memory) and caught by the loader. Deliberately not a std::exception,
// so a gateway's catch (const std::exception&) cannot swallow a host error.
class TESTHOST_API HostError {
public:
    HostError(std::string id, std::string message);
    virtual ~HostError();
    const std::string& id() const noexcept { return id_; }
    const std::string& message() const noexcept { return message_; }

private:
    std::string id_;
    std::string message_;
};

// Non-owning, read-only look at an array (or at nothing: an unset cell entry,
// an output slot the plug-in left NULL). Accessors throw std::logic_error when
// asked something that makes no sense for the array (values of a cell, ...).
class TESTHOST_API View {
public:
    View() = default;
    explicit View(const mxArray* a) : a_(a) {}

    const mxArray* get() const { return a_; }
    bool is_null() const { return a_ == nullptr; }
    explicit operator bool() const { return a_ != nullptr; }

    std::string class_name()
        const;  // "double", "single", "int32", "uint8", "char", "logical", "cell", "struct"
    std::vector<std::size_t> dims() const;
    std::size_t rows() const;
    std::size_t cols() const;  // product of the dimensions after the first, like mxGetN
    std::size_t numel() const;
    bool is_complex() const;
    bool is_sparse() const;

    std::vector<double> values() const;  // real part, column-major, as double (dense for sparse)
    std::vector<double> imag_values() const;  // empty unless complex
    double scalar() const;                    // requires exactly one element
    std::string text() const;                 // char arrays only

    View cell(std::size_t i) const;  // null view for an unset entry; throws std::out_of_range
    View field(const std::string& name, std::size_t index = 0) const;
    std::vector<std::string> field_names() const;

    // Deep, bit-for-bit comparison (class, shape, flags, data, fields, entries).
    bool identical(const View& other) const;

private:
    const mxArray* a_ = nullptr;
};

TESTHOST_API std::ostream& operator<<(std::ostream& os, const View& v);

// Owning handle to a top-level array. Copies are deep (mxDuplicateArray).
class TESTHOST_API Array : public View {
public:
    Array() = default;
    explicit Array(mxArray* adopt);  // takes ownership of a top-level array
    Array(const Array& other);
    Array(Array&& other) noexcept;
    Array& operator=(const Array& other);
    Array& operator=(Array&& other) noexcept;
    ~Array();

    mxArray* get() const { return const_cast<mxArray*>(View::get()); }
    mxArray* release();  // the caller becomes the owner

private:
    void reset(mxArray* a = nullptr);
};

// An input of a call: any array or view that lives until the call returns.
// Temporaries written in the argument list of call() are fine.
class ArrayRef {
public:
    ArrayRef(const View& v) : a_(v.get()) {}
    ArrayRef(const mxArray* a) : a_(a) {}
    const mxArray* get() const { return a_; }

private:
    const mxArray* a_;
};

// ---- builders (all data column-major; sizes are checked: std::invalid_argument)
TESTHOST_API Array matrix(std::size_t rows, std::size_t cols, std::vector<double> values);
TESTHOST_API Array double_array(std::vector<std::size_t> dims, std::vector<double> values);
TESTHOST_API Array column(std::vector<double> values);
TESTHOST_API Array row(std::vector<double> values);
TESTHOST_API Array scalar(double value);
TESTHOST_API Array empty(std::size_t rows = 0, std::size_t cols = 0);
TESTHOST_API Array complex_matrix(std::size_t rows, std::size_t cols, std::vector<double> re,
                                  std::vector<double> im);
// Sparse double from dense values; mxGetPr of it is the nzmax = max(nnz, 1)
// stored nonzeros, as a real host's would be.
TESTHOST_API Array sparse_matrix(std::size_t rows, std::size_t cols, std::vector<double> dense);
TESTHOST_API Array single_matrix(std::size_t rows, std::size_t cols, std::vector<float> values);
TESTHOST_API Array int32_matrix(std::size_t rows, std::size_t cols,
                                std::vector<std::int32_t> values);
TESTHOST_API Array uint8_matrix(std::size_t rows, std::size_t cols,
                                std::vector<std::uint8_t> values);
TESTHOST_API Array char_array(const std::string& text);  // 1xN, "" is 0x0
TESTHOST_API Array logical(bool value);
TESTHOST_API Array logical(std::size_t rows, std::size_t cols, std::vector<bool> values);
// Entries may be null Arrays (left unset); no entries at all means all unset.
TESTHOST_API Array cell(std::size_t rows, std::size_t cols, std::vector<Array> entries = {});
TESTHOST_API Array cell_of(std::vector<Array> entries);  // n x 1
// 1x1 struct; a null value leaves the field unset (mxGetField gives NULL).
TESTHOST_API Array structure(std::vector<std::pair<std::string, Array>> fields);
// 1xN struct; elements[e][f] is field f of element e.
TESTHOST_API Array struct_array(std::vector<std::string> fields,
                                std::vector<std::vector<Array>> elements);
TESTHOST_API Array struct_array_empty(std::vector<std::string> fields);  // 0x0

// ---- calling a plug-in
using Gateway = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

struct TESTHOST_API CallResult {
    bool ok = false;             // returned normally and raised no host error
    std::string error;           // message of mexErrMsgTxt / mexErrMsgIdAndTxt
    std::string error_id;        // id of mexErrMsgIdAndTxt, "" otherwise
    std::string printed;         // everything mexPrintf wrote during the call
    std::vector<Array> outputs;  // max(nlhs, 1) slots when ok (null where left NULL), none on error
    std::vector<int> missing_outputs;  // indices < nlhs the plug-in left NULL
    bool escaped_exception = false;    // a non-host exception left mexFunction (the real host dies)
    std::string exception_text;
    bool inputs_modified = false;         // an input was written to, destroyed or put in a cell
    std::vector<std::string> violations;  // every broken host rule, in words
    std::size_t reclaimed = 0;  // unowned arrays the host destroyed at the end of the call

    // No error, no exception, no violation and every requested output set.
    bool clean() const;
    const Array& out(std::size_t i) const;  // throws std::out_of_range
};

TESTHOST_API std::ostream& operator<<(std::ostream& os, const CallResult& r);

// Runs a gateway linked into the test itself (e.g. a fuzz target).
TESTHOST_API CallResult call(Gateway fn, int nlhs, std::vector<ArrayRef> inputs = {});

// A plug-in loaded with dlopen(path, RTLD_NOW | RTLD_LOCAL).
class TESTHOST_API Plugin {
public:
    explicit Plugin(const std::string& path);  // std::runtime_error with dlerror() text
    ~Plugin();
    Plugin(Plugin&& other) noexcept;
    Plugin& operator=(Plugin&& other) noexcept;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    CallResult call(int nlhs, std::vector<ArrayRef> inputs = {}) const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    Gateway fn_ = nullptr;
};

// ---- host state
TESTHOST_API std::size_t live_array_count();
// During the next call, the first n mxCreate*/mxDuplicateArray calls succeed
// and the one after fails as if the host ran out of memory. Disarmed when
// that call ends.
TESTHOST_API void fail_allocations_after(std::size_t n);
// Largest data buffer one array may have (default 1 GiB); larger requests
// fail with "out of memory" instead of reaching malloc.
TESTHOST_API void set_array_byte_limit(std::size_t bytes);

}  // namespace testhost
