// Running a gateway as the real host does (inputs in, outputs out, errors
// end the call), plus the checks the real host never makes.
#include "host.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace testhost {

namespace {

using detail::host;

// Resets the per-call state however the call ends.
struct ActiveCall {
    explicit ActiveCall(std::vector<const mxArray*> inputs)
    {
        detail::Host& h = host();
        h.call = detail::CallState();
        h.call.active = true;
        h.call.inputs = std::move(inputs);
        // The armed failure is taken over by this call and disarmed on the host at once, so it
        // applies to one call only, even if that call ends early.
        h.call.fail_armed = h.fail_armed;
        h.call.allocations_left = h.fail_after;
        h.fail_armed = false;
    }
    // The printed text and violations live in host().call, so call() has to move them into its
    // result before this runs.
    ~ActiveCall() { host().call = detail::CallState(); }
    ActiveCall(const ActiveCall&) = delete;
    ActiveCall& operator=(const ActiveCall&) = delete;
};

// Runs before ActiveCall exists, so a bad input throws without touching the per-call state or
// using up an armed failure. The message gives the zero-based position.
std::vector<const mxArray*> checked_inputs(const std::vector<ArrayRef>& inputs)
{
    std::vector<const mxArray*> out;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const mxArray* a = inputs[k].get();
        if (a == nullptr || !detail::is_live(a))
            throw std::invalid_argument("testhost::call: input " + std::to_string(k) +
                                        " is null or destroyed");
        out.push_back(a);
    }
    return out;
}

// Runs the gateway; false if it did not return normally.
bool run(Gateway fn, int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs, CallResult& r)
{
    try {
        fn(nlhs, plhs, nrhs, prhs);
        return true;
    } catch (const HostError& e) {
        // A HostError is the regular way for a gateway to fail, so it fills error and error_id and
        // does not count as an escaped exception.
        r.error = e.message();
        r.error_id = e.id();
    } catch (const std::exception& e) {
        r.escaped_exception = true;
        r.exception_text = e.what();
    } catch (...) {
        r.escaped_exception = true;
        r.exception_text = "exception of unknown type";
    }
    return false;
}

// Clears the flag through the whole tree, skipping unset entries. A top-level output that kept it
// would be destroyed by reclaim(), which runs next.
void adopt(mxArray* a)
{
    a->temporary = false;
    for (mxArray* child : a->slots)
        if (child != nullptr) adopt(child);
}

// Moves what the gateway left in plhs into r.outputs.
void collect_outputs(CallResult& r, int nlhs, mxArray** plhs, std::size_t nslots)
{
    for (std::size_t i = 0; i < nslots; ++i) {
        mxArray* p = plhs[i];
        const std::string slot = "plhs[" + std::to_string(i) + "]";
        if (p == nullptr) {
            // With nlhs 0 there is still one slot, and leaving it null is not reported. With nlhs
            // 2 and just plhs[0] set, outputs gets two entries, the second empty, and
            // missing_outputs holds 1.
            if (i < static_cast<std::size_t>(nlhs))
                r.missing_outputs.push_back(static_cast<int>(i));
            r.outputs.emplace_back();
            continue;
        }
        // Liveness has to be settled first, since the checks further down read fields of p.
        if (!detail::is_live(p)) detail::misuse("mexFunction", slot + " is not a live array");
        if (std::find(plhs, plhs + i, p) != plhs + i)
            detail::misuse("mexFunction", slot + " repeats an earlier output");
        const int input = detail::input_index(p);
        if (input >= 0) {
            r.violations.push_back(slot + " is input " + std::to_string(input) +
                                   " (or part of it), not a copy");
            // The caller keeps its own array, so the output becomes a copy. The call can still be
            // ok, but the violation makes clean() false.
            p = detail::duplicate(p);
        } else if (p->parent != nullptr) {
            detail::misuse("mexFunction", slot + " is an element of a cell or struct");
        } else if (!p->temporary) {
            detail::misuse("mexFunction", slot + " was not created during this call");
        }
        adopt(p);
        r.outputs.emplace_back(p);
    }
}

// Destroys every array created during the call that nothing owns now.
std::size_t reclaim()
{
    // Roots are gathered first, so the walk over host().live has ended before destroy() runs.
    // Elements are skipped because they go with their container: an unowned cell holding one
    // scalar counts as 1, not 2.
    std::vector<mxArray*> roots;
    for (const mxArray* a : host().live)
        if (a->temporary && a->parent == nullptr) roots.push_back(const_cast<mxArray*>(a));
    for (mxArray* a : roots) detail::destroy(a);
    return roots.size();
}

}  // namespace

// Bad arguments throw, while anything the gateway does wrong that can be survived is reported in
// the result. The order matters: snapshots before the run, outputs adopted before reclaim(), and
// inputs compared at the end.
CallResult call(Gateway fn, int nlhs, std::vector<ArrayRef> inputs)
{
    if (fn == nullptr) throw std::invalid_argument("testhost::call: no gateway");
    if (nlhs < 0) throw std::invalid_argument("testhost::call: negative nlhs");
    // ActiveCall overwrites host().call when it starts and again when it ends, so a nested call
    // would wipe the state of the outer one.
    if (host().call.active) throw std::logic_error("testhost::call: a call is already running");

    const std::vector<const mxArray*> in = checked_inputs(inputs);
    std::vector<std::string> before;
    // Comparing bytes later finds writes made through a raw data pointer, which pass no API
    // function.
    for (const mxArray* a : in) before.push_back(detail::snapshot(a));

    CallResult r;
    ActiveCall active(in);
    const std::size_t nslots = nlhs > 0 ? static_cast<std::size_t>(nlhs) : 1;
    // Exact-size heap arrays, so writing past plhs or reading past prhs is an ASan error.
    std::unique_ptr<mxArray*[]> plhs(new mxArray*[nslots]());
    std::unique_ptr<const mxArray*[]> prhs(new const mxArray*[in.size()]);
    std::copy(in.begin(), in.end(), prhs.get());

    const bool returned = run(fn, nlhs, plhs.get(), static_cast<int>(in.size()), prhs.get(), r);
    detail::CallState& c = host().call;
    // This assignment has to precede collect_outputs(), which appends to r.violations; done later,
    // it would drop those entries.
    r.violations = std::move(c.violations);
    if (c.error_raised && r.error.empty()) {
        r.error = c.error_message;
        r.error_id = c.error_id;
    }
    // A normal return after a raised error means the gateway caught it. The call still counts as
    // failed and its outputs are not collected.
    if (returned && c.error_raised)
        r.violations.push_back("the host error \"" + c.error_message +
                               "\" was caught inside mexFunction");
    if (r.escaped_exception)
        r.violations.push_back("exception escaped mexFunction: " + r.exception_text);
    r.ok = returned && !c.error_raised;
    // After a failure, arrays left in plhs stay temporary and unowned, so reclaim() destroys and
    // counts them.
    if (r.ok) collect_outputs(r, nlhs, plhs.get(), nslots);
    r.reclaimed = reclaim();

    // Starts from the attempts the API refused, which leave the bytes unchanged, and the loop adds
    // changes that the snapshots reveal.
    r.inputs_modified = c.inputs_touched;
    for (std::size_t k = 0; k < in.size(); ++k) {
        if (detail::snapshot(in[k]) == before[k]) continue;
        r.inputs_modified = true;
        r.violations.push_back("input " + std::to_string(k) + " was modified");
    }
    r.printed = std::move(c.printed);
    return r;
}

// Stricter than ok, but reclaimed arrays and printed text do not count against it.
bool CallResult::clean() const
{
    return ok && !escaped_exception && !inputs_modified && violations.empty() &&
           missing_outputs.empty();
}

const Array& CallResult::out(std::size_t i) const
{
    if (i < outputs.size()) return outputs[i];
    throw std::out_of_range(
        "CallResult::out(" + std::to_string(i) + "): " +
        (ok ? "only " + std::to_string(outputs.size()) + " outputs" : "the call failed: " + error));
}

std::ostream& operator<<(std::ostream& os, const CallResult& r)
{
    if (r.ok)
        os << "ok";
    else if (r.escaped_exception)
        os << "exception: " << r.exception_text;
    else
        os << "error" << (r.error_id.empty() ? "" : " [" + r.error_id + "]") << ": " << r.error;
    for (std::size_t i = 0; i < r.outputs.size(); ++i)
        os << "\n  out " << i << ": " << r.outputs[i];
    for (int i : r.missing_outputs) os << "\n  missing output " << i;
    for (const std::string& v : r.violations) os << "\n  violation: " << v;
    if (r.reclaimed != 0) os << "\n  reclaimed " << r.reclaimed << " unowned arrays";
    if (!r.printed.empty()) os << "\n  printed: " << r.printed;
    return os;
}

// ---- Plugin

Plugin::Plugin(const std::string& path) : path_(path)
{
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a call. RTLD_LOCAL
    // keeps one plug-in's mexFunction from resolving symbols in libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        throw std::runtime_error("testhost: cannot load " + path + ": " + dlerror());
    // Clears any older error text, so what dlerror() returns below belongs to dlsym().
    dlerror();
    void* symbol = dlsym(handle_, "mexFunction");
    if (symbol == nullptr) {
        const char* err = dlerror();
        const std::string reason = err ? err : "null symbol";  // dlclose frees the dlerror text
        // A constructor that throws gets no destructor call, so the handle must be closed here.
        dlclose(handle_);
        throw std::runtime_error("testhost: no mexFunction in " + path + ": " + reason);
    }
    std::memcpy(&fn_, &symbol, sizeof fn_);  // object to function pointer without a pedantic cast
}

Plugin::~Plugin()
{
    if (handle_ != nullptr) dlclose(handle_);
}

// The source is left with null pointers: its destructor closes nothing and its call() throws.
Plugin::Plugin(Plugin&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      fn_(std::exchange(other.fn_, nullptr))
{
}

Plugin& Plugin::operator=(Plugin&& other) noexcept
{
    // Without this test, self-assignment would close the library that the object goes on using.
    if (this != &other) {
        if (handle_ != nullptr) dlclose(handle_);
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
}

CallResult Plugin::call(int nlhs, std::vector<ArrayRef> inputs) const
{
    if (fn_ == nullptr) throw std::logic_error("testhost: Plugin was moved from");
    return testhost::call(fn_, nlhs, std::move(inputs));
}

}  // namespace testhost
