// Array storage, the registry of live arrays, and host-wide state.
#include "host.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace testhost::detail {

namespace {

// The number of destroyed array headers kept before the oldest is really deleted.
constexpr std::size_t kGraveyardSize = 4096;

// Stores a * b in out, or returns false and leaves out alone when the product would not fit.
// Dividing SIZE_MAX by a tests this without overflowing; a = 0 is let through first, since it
// would divide by zero.
bool multiply(std::size_t a, std::size_t b, std::size_t& out)
{
    if (a != 0 && b > SIZE_MAX / a) return false;
    out = a * b;
    return true;
}

// Gives every shape at least two dimensions and drops trailing ones beyond the second: {3} becomes
// {3, 1}, and {2, 3, 1, 1} becomes {2, 3}.
std::vector<std::size_t> normalized(std::vector<std::size_t> dims)
{
    while (dims.size() < 2) dims.push_back(1);
    while (dims.size() > 2 && dims.back() == 1) dims.pop_back();
    return dims;
}

// calloc of exactly count * size bytes (NULL for none); raises when refused.
void* zeroed(std::size_t count, std::size_t size)
{
    std::size_t bytes = 0;
    // The limit is tested before calloc, so a huge request fails the same way on every machine.
    if (!multiply(count, size, bytes) || bytes > host().byte_limit) out_of_memory();
    if (bytes == 0) return nullptr;
    void* p = std::calloc(count, size);
    if (p == nullptr) out_of_memory();
    return p;
}

// Frees the buffers but keeps the header itself. Swapping with an empty vector gives the memory
// back, which clear() would not promise. Children in the slots are not destroyed here; destroy()
// must have done that first.
void release_storage(mxArray* a)
{
    std::free(a->re);
    std::free(a->im);
    std::free(a->nz);
    a->re = a->im = nullptr;
    a->nz = nullptr;
    std::vector<mxArray*>().swap(a->slots);
    std::vector<std::string>().swap(a->fields);
}

// Takes the array out of the registry but delays deleting its header, so the address cannot soon
// be reused by a new array and a stale pointer still fails is_live(). Once more than 4096 are
// held, the oldest goes.
void bury(mxArray* a)
{
    Host& h = host();
    h.live.erase(a);
    h.graveyard.push_back(a);
    if (h.graveyard.size() > kGraveyardSize) {
        delete h.graveyard.front();
        h.graveyard.pop_front();
    }
}

template <typename T>
void append(std::string& out, const T& value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void append_bytes(std::string& out, const void* p, std::size_t n)
{
    // The length goes in front so that neighbours cannot run together: fields "ab", "c" and "a",
    // "bc" would otherwise give the same bytes.
    append(out, n);
    if (n != 0) out.append(static_cast<const char*>(p), n);
}

// Writes class, shape, flags, data and children as raw bytes, depth first. Comparing bits means a
// NaN equals an identical NaN, while 0.0 and -0.0 differ.
void snapshot_into(std::string& out, const mxArray* a)
{
    if (a == nullptr) {
        append(out, -1);
        return;
    }
    append(out, static_cast<int>(a->cls));
    append(out, a->dims.size());
    for (std::size_t d : a->dims) append(out, d);
    append(out, a->complex);
    append(out, a->sparse);
    const std::size_t bytes = a->numel * element_size(a->cls);
    append_bytes(out, a->re, a->re ? bytes : 0);
    append_bytes(out, a->im, a->im ? bytes : 0);
    append_bytes(out, a->nz, a->nzmax * sizeof(double));
    append(out, a->fields.size());
    for (const std::string& f : a->fields) append_bytes(out, f.data(), f.size());
    for (const mxArray* child : a->slots) snapshot_into(out, child);
}

}  // namespace

// Frees just the buried headers, whose buffers went earlier; arrays still live are not touched.
Host::~Host()
{
    for (mxArray* a : graveyard) delete a;
}

Host& host()
{
    static Host h;
    return h;
}

// Containers report 0, so byte counts computed from it come out as 0 and the raw copies are
// skipped for them.
std::size_t element_size(ClassId cls)
{
    switch (cls) {
        case ClassId::Double:
            return sizeof(double);
        case ClassId::Single:
            return sizeof(float);
        case ClassId::Int32:
            return sizeof(std::int32_t);
        case ClassId::Uint8:
            return 1;
        case ClassId::Char:
            return 2;  // UTF-16 code units, as MATLAB stores text
        case ClassId::Logical:
            return 1;
        case ClassId::Cell:
        case ClassId::Struct:
            return 0;
    }
    return 0;
}

const char* class_name(ClassId cls)
{
    switch (cls) {
        case ClassId::Double:
            return "double";
        case ClassId::Single:
            return "single";
        case ClassId::Int32:
            return "int32";
        case ClassId::Uint8:
            return "uint8";
        case ClassId::Char:
            return "char";
        case ClassId::Logical:
            return "logical";
        case ClassId::Cell:
            return "cell";
        case ClassId::Struct:
            return "struct";
    }
    return "?";
}

void misuse(const char* function, const std::string& what)
{
    std::fprintf(stderr, "testhost: %s: %s (plug-in bug: aborting)\n", function, what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Keeps the first error of a call, so it stays on record even if the plug-in catches the exception
// and raises another. The throw happens in every case, also outside a call.
void raise_error(const std::string& id, const std::string& message)
{
    CallState& c = host().call;
    if (c.active && !c.error_raised) {
        c.error_raised = true;
        c.error_id = id;
        c.error_message = message;
    }
    throw HostError(id, message);
}

void out_of_memory() { raise_error("testhost:outOfMemory", "out of memory"); }

bool is_live(const mxArray* a) { return host().live.count(a) != 0; }

// Gate for pointers handed in by a plug-in. The registry lookup must come before any field is
// read, because the pointer may be dangling; each failed test aborts through misuse().
const mxArray* checked(const mxArray* a, const char* function)
{
    if (a == nullptr) misuse(function, "NULL array");
    if (!is_live(a))
        misuse(function, "not a live array (already destroyed, or never created by the host)");
    // During a call a gateway can only legitimately reach its inputs and what
    // it created itself; anything else is a pointer kept from an earlier call.
    if (host().call.active && !a->temporary && input_index(a) < 0)
        misuse(function,
               "array does not belong to this call (a pointer kept from an earlier call?)");
    return a;
}

std::string shape(const mxArray* a)
{
    std::string s;
    for (std::size_t i = 0; i < a->dims.size(); ++i)
        s += (i ? "x" : "") + std::to_string(a->dims[i]);
    return s;
}

mxArray* create(ClassId cls, std::vector<std::size_t> dims, bool complex,
                std::vector<std::string> fields)
{
    auto a = std::make_unique<mxArray>();
    a->cls = cls;
    a->dims = normalized(std::move(dims));
    a->numel = 1;
    // The product is built left to right, so {0, n} gives 0 elements, but two huge dimensions
    // overflow even if a later one is 0.
    for (std::size_t d : a->dims)
        if (!multiply(a->numel, d, a->numel)) out_of_memory();
    try {
        if (cls == ClassId::Cell || cls == ClassId::Struct) {
            std::size_t nslots = 0;
            // A struct has one slot per field and element: a 1x3 struct with 2 fields gets 6
            // slots, all unset at first.
            const std::size_t per_element = cls == ClassId::Cell ? 1 : fields.size();
            if (!multiply(a->numel, per_element, nslots) ||
                nslots > host().byte_limit / sizeof(mxArray*))
                out_of_memory();
            a->slots.assign(nslots, nullptr);
            a->fields = std::move(fields);
        } else {
            a->re = zeroed(a->numel, element_size(cls));
            a->complex = complex;
            if (complex) a->im = zeroed(a->numel, element_size(cls));
        }
        // Arrays made during a call are marked, which is how checked() tells them from arrays the
        // test made beforehand.
        a->temporary = host().call.active;
        // Registration is the last step that can throw, so the registry never holds an array that
        // the handlers below release.
        host().live.insert(a.get());
    } catch (const std::bad_alloc&) {
        release_storage(a.get());
        out_of_memory();
    } catch (...) {
        release_storage(a.get());
        throw;
    }
    return a.release();
}

void make_sparse(mxArray* a)
{
    // The dense data stays in re, where element_as_double() reads it, and the nonzeros are packed
    // into nz: {0, 5, 0, 7} gives nz = {5, 7} and nzmax = 2. NaN counts as nonzero.
    const auto* dense = static_cast<const double*>(a->re);
    std::size_t nnz = 0;
    for (std::size_t k = 0; k < a->numel; ++k) nnz += dense[k] != 0.0;
    a->nz = static_cast<double*>(zeroed(nnz > 0 ? nnz : 1, sizeof(double)));
    a->nzmax = nnz > 0 ? nnz : 1;
    a->sparse = true;
    std::size_t stored = 0;
    for (std::size_t k = 0; k < a->numel; ++k)
        if (dense[k] != 0.0) a->nz[stored++] = dense[k];
}

// Copies the whole tree, giving each child a copy of its own. If a step fails, destroying the
// partial copy also frees the children already attached.
mxArray* duplicate(const mxArray* a)
{
    mxArray* copy = create(a->cls, a->dims, a->complex, a->fields);
    try {
        const std::size_t bytes = a->numel * element_size(a->cls);
        if (bytes != 0) std::memcpy(copy->re, a->re, bytes);
        if (a->im != nullptr) std::memcpy(copy->im, a->im, bytes);
        if (a->sparse) {
            copy->sparse = true;
            copy->nzmax = a->nzmax;
            copy->nz = static_cast<double*>(zeroed(a->nzmax, sizeof(double)));
            std::memcpy(copy->nz, a->nz, a->nzmax * sizeof(double));
        }
        for (std::size_t i = 0; i < a->slots.size(); ++i)
            if (a->slots[i] != nullptr) set_slot(copy, i, duplicate(a->slots[i]));
    } catch (...) {
        destroy(copy);
        throw;
    }
    return copy;
}

// Destroys children before the array. It does not clear the slot of a parent, so the caller must
// have unlinked the array or be destroying the parent too.
void destroy(mxArray* a)
{
    for (mxArray* child : a->slots)
        if (child != nullptr) destroy(child);
    release_storage(a);
    bury(a);
}

// The container takes over value, and null leaves the slot unset. The previous entry is destroyed
// only after being replaced, and storing the same array again must not destroy it.
void set_slot(mxArray* container, std::size_t i, mxArray* value)
{
    mxArray* old = container->slots[i];
    container->slots[i] = value;
    if (value != nullptr) value->parent = container;
    if (old != nullptr && old != value) destroy(old);
}

// The caller must keep k below numel and ask for imag only on complex arrays, whose im buffer
// exists. Containers yield 0.0.
double element_as_double(const mxArray* a, std::size_t k, bool imag)
{
    const void* data = imag ? a->im : a->re;
    switch (a->cls) {
        case ClassId::Double:
            return static_cast<const double*>(data)[k];
        case ClassId::Single:
            return static_cast<double>(static_cast<const float*>(data)[k]);
        case ClassId::Int32:
            return static_cast<const std::int32_t*>(data)[k];
        case ClassId::Uint8:
            return static_cast<const std::uint8_t*>(data)[k];
        case ClassId::Char:
            return static_cast<const std::uint16_t*>(data)[k];
        case ClassId::Logical:
            return static_cast<const std::uint8_t*>(data)[k];
        case ClassId::Cell:
        case ClassId::Struct:
            break;
    }
    return 0.0;
}

std::string snapshot(const mxArray* a)
{
    std::string out;
    snapshot_into(out, a);
    return out;
}

// Does nothing unless a call is active and a failure is armed. With allocations_left = 2, two
// calls pass, the third raises, and later ones pass again because the failure is disarmed first.
void count_allocation()
{
    CallState& c = host().call;
    if (!c.active || !c.fail_armed) return;
    if (c.allocations_left > 0) {
        --c.allocations_left;
        return;
    }
    c.fail_armed = false;
    out_of_memory();
}

// Climbs the parent links, so an element nested in an input cell or struct yields the index of
// that input. Returns -1 outside a call or when no ancestor is an input.
int input_index(const mxArray* a)
{
    const CallState& c = host().call;
    if (!c.active) return -1;
    for (; a != nullptr; a = a->parent)
        for (std::size_t k = 0; k < c.inputs.size(); ++k)
            if (c.inputs[k] == a) return static_cast<int>(k);
    return -1;
}

}  // namespace testhost::detail

namespace testhost {

HostError::HostError(std::string id, std::string message)
    : id_(std::move(id)), message_(std::move(message))
{
}
HostError::~HostError() = default;

std::size_t live_array_count() { return detail::host().live.size(); }

void fail_allocations_after(std::size_t n)
{
    detail::host().fail_armed = true;
    detail::host().fail_after = n;
}

// Applies to later allocations; existing arrays keep their size.
void set_array_byte_limit(std::size_t bytes) { detail::host().byte_limit = bytes; }

}  // namespace testhost
