// The C host API seen by plug-ins. Every entry point validates its array
// argument against the registry, so a stale or foreign pointer is reported
// here rather than as a corrupted result later.
#include "host.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using testhost::detail::checked;
using testhost::detail::ClassId;
using testhost::detail::host;
using testhost::detail::misuse;

namespace {

// The variable is read once, on first use, so changing the environment later has no effect. Only
// the exact value "1" turns echoing on.
bool echo_enabled()
{
    static const bool echo = [] {
        const char* v = std::getenv("TESTHOST_ECHO");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return echo;
}

// Formats in two passes, the first just measuring. That pass uses up its argument list, hence the
// copy. For "line %d\n" with 1 it measures 7, allocates 8 to fit the terminating NUL, and trims
// back to 7.
std::string vformat(const char* fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // Covers both empty text and a negative result from a formatting error, so callers get an
    // empty string in either case.
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), fmt, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A bad pointer is still reported, but a live array of another class gives null. The field getters
// therefore answer 0 or null for a non-struct, where mxGetCell treats a non-cell as misuse.
const mxArray* checked_struct(const mxArray* a, const char* function)
{
    checked(a, function);
    return a->cls == ClassId::Struct ? a : nullptr;
}

// Setting inputs_touched makes call() report inputs_modified even when the operation was refused
// and the input's bytes are unchanged.
void note_input_violation(const std::string& what)
{
    auto& c = host().call;
    c.inputs_touched = true;
    c.violations.push_back(what);
}

}  // namespace

extern "C" {

mwSize mxGetM(const mxArray* a) { return checked(a, "mxGetM")->dims[0]; }

// Folds all dimensions after the first into one, so a 2x3x4 array has 12 columns and M times N
// still equals the element count.
mwSize mxGetN(const mxArray* a)
{
    checked(a, "mxGetN");
    mwSize n = 1;
    for (std::size_t i = 1; i < a->dims.size(); ++i) n *= a->dims[i];
    return n;
}

mwSize mxGetNumberOfElements(const mxArray* a)
{
    return checked(a, "mxGetNumberOfElements")->numel;
}

mwSize mxGetNumberOfDimensions(const mxArray* a)
{
    return checked(a, "mxGetNumberOfDimensions")->dims.size();
}

// The cast converts nothing, so the pointer is meaningful as doubles only for a double array. For
// a sparse array it covers the nzmax stored values, not numel elements. The pointer is writable
// even for an input; call() detects such writes by snapshot.
double* mxGetPr(const mxArray* a)
{
    checked(a, "mxGetPr");
    if (a->numel == 0) return nullptr;
    return static_cast<double*>(a->sparse ? a->nz : a->re);
}

// Empty arrays and arrays without a data block give 0.0. Other full arrays are converted from
// their own class, while a sparse 1x3 holding 0 0 5 gives 5, not the 0 of its first element.
double mxGetScalar(const mxArray* a)
{
    checked(a, "mxGetScalar");
    if (a->numel == 0 || a->re == nullptr) return 0.0;
    if (a->sparse) return a->nz[0];  // the first stored nonzero, as real hosts do
    return testhost::detail::element_as_double(a, 0);
}

bool mxIsDouble(const mxArray* a) { return checked(a, "mxIsDouble")->cls == ClassId::Double; }
bool mxIsComplex(const mxArray* a) { return checked(a, "mxIsComplex")->complex; }
bool mxIsSparse(const mxArray* a) { return checked(a, "mxIsSparse")->sparse; }
// Char and logical arrays do not count as numeric, even though they hold data.
bool mxIsNumeric(const mxArray* a)
{
    const ClassId c = checked(a, "mxIsNumeric")->cls;
    return c == ClassId::Double || c == ClassId::Single || c == ClassId::Int32 ||
           c == ClassId::Uint8;
}
bool mxIsCell(const mxArray* a) { return checked(a, "mxIsCell")->cls == ClassId::Cell; }
bool mxIsStruct(const mxArray* a) { return checked(a, "mxIsStruct")->cls == ClassId::Struct; }
bool mxIsEmpty(const mxArray* a) { return checked(a, "mxIsEmpty")->numel == 0; }

int mxGetNumberOfFields(const mxArray* a)
{
    const mxArray* s = checked_struct(a, "mxGetNumberOfFields");
    return s ? static_cast<int>(s->fields.size()) : 0;
}

// Values are stored element by element: with two fields, field 0 of element 1 is slot 2. Null can
// mean not a struct, a bad index, an unknown name or a value that was never set.
mxArray* mxGetField(const mxArray* a, mwIndex index, const char* name)
{
    const mxArray* s = checked_struct(a, "mxGetField");
    if (s == nullptr || name == nullptr || index >= s->numel) return nullptr;
    for (std::size_t f = 0; f < s->fields.size(); ++f)
        if (s->fields[f] == name) return s->slots[index * s->fields.size() + f];
    return nullptr;
}

// The sign is tested before the cast to an unsigned type. Out-of-range numbers give null, as in
// mxGetField.
mxArray* mxGetFieldByNumber(const mxArray* a, mwIndex index, int number)
{
    const mxArray* s = checked_struct(a, "mxGetFieldByNumber");
    if (s == nullptr || index >= s->numel || number < 0 ||
        static_cast<std::size_t>(number) >= s->fields.size())
        return nullptr;
    return s->slots[index * s->fields.size() + static_cast<std::size_t>(number)];
}

// An entry that was never set comes back as null. The returned array still belongs to the cell, so
// mxDestroyArray refuses it.
mxArray* mxGetCell(const mxArray* a, mwIndex i)
{
    checked(a, "mxGetCell");
    if (a->cls != ClassId::Cell)
        misuse("mxGetCell",
               std::string("called on a ") + testhost::detail::class_name(a->cls) + " array");
    if (i >= a->numel)
        misuse("mxGetCell", "index " + std::to_string(i) + " out of range for a " +
                                testhost::detail::shape(a) + " cell");
    return a->slots[i];
}

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity)
{
    if (complexity != mxREAL && complexity != mxCOMPLEX)
        misuse("mxCreateDoubleMatrix", "complexity is neither mxREAL nor mxCOMPLEX");
    // Counted before anything is created, so an injected failure leaves no half-made array behind.
    testhost::detail::count_allocation();
    return testhost::detail::create(ClassId::Double, {m, n}, complexity == mxCOMPLEX);
}

mxArray* mxCreateCellMatrix(mwSize m, mwSize n)
{
    testhost::detail::count_allocation();
    return testhost::detail::create(ClassId::Cell, {m, n});
}

mxArray* mxDuplicateArray(const mxArray* a)
{
    checked(a, "mxDuplicateArray");
    testhost::detail::count_allocation();
    return testhost::detail::duplicate(a);
}

// On success the cell takes over value itself, without a copy, and value stops being a root for
// reclaim(). Inputs are handled before the ownership checks, because those cases are recorded and
// the call goes on, while the later ones end in misuse().
void mxSetCell(mxArray* cell, mwIndex i, mxArray* value)
{
    checked(cell, "mxSetCell");
    if (cell->cls != ClassId::Cell)
        misuse("mxSetCell",
               std::string("called on a ") + testhost::detail::class_name(cell->cls) + " array");
    if (i >= cell->numel)
        misuse("mxSetCell", "index " + std::to_string(i) + " out of range for a " +
                                testhost::detail::shape(cell) + " cell");
    if (value != nullptr) checked(value, "mxSetCell");
    const int target_input = testhost::detail::input_index(cell);
    if (target_input >= 0) {
        // Leave the input alone; an unowned value is reclaimed with the call.
        note_input_violation("mxSetCell wrote into input " + std::to_string(target_input));
        return;
    }
    // Null empties the entry; set_slot() destroys what it held.
    if (value == nullptr) {
        testhost::detail::set_slot(cell, i, nullptr);
        return;
    }
    const int value_input = testhost::detail::input_index(value);
    if (value_input >= 0) {
        // The cell would own (and later free) the caller's array: store a copy.
        note_input_violation("input " + std::to_string(value_input) +
                             " was put into a cell by mxSetCell");
        testhost::detail::set_slot(cell, i, testhost::detail::duplicate(value));
        return;
    }
    // An array has a single parent, so it can sit in one container only. Putting it in a second
    // cell takes a duplicate.
    if (value->parent != nullptr)
        misuse("mxSetCell", "value is already an element of a cell or struct");
    // Walks from the cell up to its outermost container, starting with the cell itself to catch a
    // cell put into itself. A cycle would have no parentless array, so reclaim() would never find
    // it.
    for (const mxArray* p = cell; p != nullptr; p = p->parent)
        if (p == value) misuse("mxSetCell", "value contains the cell it is put into");
    testhost::detail::set_slot(cell, i, value);
}

void mxDestroyArray(mxArray* a)
{
    if (a == nullptr) return;
    checked(a, "mxDestroyArray");
    const int input = testhost::detail::input_index(a);
    if (input >= 0) {
        // input_index() also matches arrays nested inside an input, so comparing with the
        // top-level pointer tells the two cases apart. The array is left intact either way.
        note_input_violation("mxDestroyArray on input " + std::to_string(input) +
                             (a == host().call.inputs[static_cast<std::size_t>(input)]
                                  ? ""
                                  : " (an element of it)"));
        return;
    }
    if (a->parent != nullptr) misuse("mxDestroyArray", "array is an element of a cell or struct");
    testhost::detail::destroy(a);
}

// The message is taken literally, so percent signs in it need no escaping. Control does not come
// back to the gateway.
void mexErrMsgTxt(const char* message)
{
    testhost::detail::raise_error("", message ? message : "");
}

void mexErrMsgIdAndTxt(const char* id, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string message = vformat(fmt ? fmt : "", args);
    // The list must be ended here, because raise_error() does not return.
    va_end(args);
    testhost::detail::raise_error(id ? id : "", message);
}

int mexPrintf(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string text = vformat(fmt ? fmt : "", args);
    va_end(args);
    auto& c = host().call;
    // Text is recorded only while a call is active. Outside a call it goes to stdout whatever the
    // echo setting, as there is no record to hold it.
    if (c.active) c.printed += text;
    if (echo_enabled() || !c.active) std::fputs(text.c_str(), stdout);
    return static_cast<int>(text.size());
}

// A warning is printed as a line, the identifier in brackets, into the call's record.
void mexWarnMsgIdAndTxt(const char* id, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string text = vformat(fmt ? fmt : "", args);
    va_end(args);
    // The finished text is passed as an argument, not as the format, so a percent sign in it is
    // not interpreted again. A warning adds no violation, so clean() is unaffected.
    mexPrintf("Warning [%s]: %s\n", id ? id : "", text.c_str());
}

}  // extern "C"
