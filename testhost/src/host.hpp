// Internal to the test host: the array representation and the host state
// shared by the C API (mex_api.cpp), the builders and the loader.
#pragma once

#include "mex.h"
#include "testhost.hpp"

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

namespace testhost::detail {

enum class ClassId { Double, Single, Int32, Uint8, Char, Logical, Cell, Struct };

std::size_t element_size(ClassId cls);  // 0 for cell and struct
const char* class_name(ClassId cls);

}  // namespace testhost::detail

struct mxArray_tag {
    testhost::detail::ClassId cls = testhost::detail::ClassId::Double;
    std::vector<std::size_t> dims;  // at least two, no trailing singletons past the second
    std::size_t numel = 0;
    bool complex = false;
    bool sparse = false;
    bool temporary = false;  // created during a call and not (yet) handed back
    // Exactly numel * element_size bytes each, from malloc, NULL when empty:
    // no slack, so an overread is an ASan error.
    void* re = nullptr;
    void* im = nullptr;
    // Sparse arrays keep dense data in re (for the test side) and, for the
    // plug-in, the nzmax stored nonzeros a real host would hand out.
    double* nz = nullptr;
    std::size_t nzmax = 0;
    std::vector<std::string> fields;  // struct only
    std::vector<mxArray*> slots;      // cell entries, or struct values [element * nfields + field]
    mxArray* parent = nullptr;        // the cell or struct holding this array
};

namespace testhost::detail {

struct CallState {
    bool active = false;
    std::vector<const mxArray*> inputs;
    std::string printed;
    std::vector<std::string> violations;
    bool inputs_touched = false;
    bool error_raised = false;  // to notice a gateway that swallows a host error
    std::string error_id;
    std::string error_message;
    bool fail_armed = false;
    std::size_t allocations_left = 0;  // successful allocations before the injected failure
};

struct Host {
    std::unordered_set<const mxArray*> live;
    // Destroyed nodes are kept a while before their memory is reused, so a
    // stale pointer is reported as such instead of aliasing a new array.
    std::deque<mxArray*> graveyard;
    CallState call;
    bool fail_armed = false;
    std::size_t fail_after = 0;
    std::size_t byte_limit = std::size_t{1} << 30;
    ~Host();
};

Host& host();

[[noreturn]] void misuse(const char* function, const std::string& what);
[[noreturn]] void raise_error(const std::string& id, const std::string& message);
[[noreturn]] void out_of_memory();

// Aborts unless a is a live host array that the running call (if any) may use.
const mxArray* checked(const mxArray* a, const char* function);
bool is_live(const mxArray* a);
std::string shape(const mxArray* a);  // "2x3"

// Zero-filled array; raises "out of memory" past the byte limit.
mxArray* create(ClassId cls, std::vector<std::size_t> dims, bool complex = false,
                std::vector<std::string> fields = {});
// Turns a dense double array into a sparse one holding the same values.
void make_sparse(mxArray* a);
mxArray* duplicate(const mxArray* a);
void destroy(mxArray* a);
// Puts value (top-level or NULL) in slot i, destroying what was there.
void set_slot(mxArray* container, std::size_t i, mxArray* value);

double element_as_double(const mxArray* a, std::size_t k, bool imag = false);
// Everything that makes up the array, deeply, as bytes.
std::string snapshot(const mxArray* a);

// Counts an allocation made on the plug-in's behalf; may inject a failure.
void count_allocation();
// Which input of the running call a is or lies inside; -1 if none.
int input_index(const mxArray* a);

}  // namespace testhost::detail
