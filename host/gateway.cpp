// The part of the gateway interface that every host backend shares: the four fixed checks and
// their messages, and the validation of inputs on top of the facts a backend reports, so that
// every backend accepts and rejects exactly the same calls with the same words.
#include "host/backend.hpp"

#include <cstdio>
#include <limits>
#include <new>
#include <string>

namespace markovgp::host {

using backend::Facts;
using backend::Place;

namespace {

// Counts are handed on as 32-bit integers; row_count, col_count and square_matrix test against
// this limit before they narrow.
constexpr std::int64_t max_count = std::numeric_limits<std::int32_t>::max();

// Arguments are counted from 0 in the code and from 1 in messages. The spaces at both ends let
// reject join its three parts directly.
std::string argument_text(int arg) { return " (argument " + std::to_string(arg + 1) + ") "; }

// An argument at fault: identified by its name, the message naming what in it (the argument,
// an entry of it or a field) and where it is.
[[noreturn]] void reject(int arg, const char* name, const std::string& what,
                         const std::string& problem)
{
    // Entry 2 of argument 4, called Phi, is reported as "Phi{3} (argument 5) must be ...", while
    // the identifier stays plain Phi so that it remains a simple name.
    throw ArgumentError(name, what + argument_text(arg) + problem);
}

[[noreturn]] void reject(int arg, const char* name, const std::string& problem)
{
    reject(arg, name, name, problem);
}

std::string entry_text(const char* name, std::int64_t k)
{
    return std::string(name) + "{" + std::to_string(k + 1) + "}";
}

bool holds(const Facts& f, const Expect& e)
{
    if (!f.present || !f.real_dense_double) return false;
    // A non-negative rows asks for an exact shape; a negative one means that any shape will do as
    // long as it has at_least elements.
    if (e.rows >= 0) return f.rows == e.rows && f.cols == e.cols;
    return f.numel >= e.at_least;
}

std::string describe(const Expect& e)
{
    // Branches on the same test as holds, so the message states the very requirement that was not
    // met.
    if (e.rows >= 0)
        return "must be a real, non-sparse " + std::to_string(e.rows) + " x " +
               std::to_string(e.cols) + " double matrix";
    return "must be a real, non-sparse double array with at least " + std::to_string(e.at_least) +
           " elements";
}

std::string shape_text(std::int64_t rows, std::int64_t cols)
{
    return std::to_string(rows) + " x " + std::to_string(cols);
}

Place field_place(const void* input, std::int64_t entry, const SequenceSource& s)
{
    // With entry -1 the place is a field of the input itself, otherwise of the structure in that
    // cell entry.
    return Place{input, entry, true, s.field, s.position};
}

// Checks the structure at `record` and the field it must carry. Messages name the record as
// name, or name{entry+1} for an entry of a cell (entry >= 0); the text is made only on failure,
// since a sequence checks one record per step.
void check_field(void* state, const Place& record, const SequenceSource& s, const char* name,
                 std::int64_t entry, int arg, const Expect& value)
{
    const auto what = [&] { return entry >= 0 ? entry_text(name, entry) : std::string(name); };
    const Facts r = backend::facts(state, record);
    if (!r.present || !r.structure || r.numel < 1) reject(arg, name, what(), "must be a structure");
    // Positions count from 0, so position 2 needs 3 fields. A field asked for by name can be
    // missed only once it is looked up, which is why that case is tested further down.
    if (s.field == nullptr && r.fields <= s.position)
        reject(arg, name, what(),
               "must have at least " + std::to_string(s.position + 1) + " fields");
    const Facts f = backend::facts(state, field_place(record.input, record.entry, s));
    if (!f.present && s.field != nullptr)
        reject(arg, name, what(), std::string("must have a field ") + s.field);
    // A field found by position but holding no array also ends here, because holds is false for an
    // absent place; the message then speaks of "field 3 of" the record.
    if (!holds(f, value)) {
        const std::string field_name =
            s.field != nullptr ? what() + "." + s.field
                               : "field " + std::to_string(s.position + 1) + " of " + what();
        reject(arg, name, field_name, describe(value));
    }
}

const double* sequence_entry(const void* source, std::int32_t k)
{
    const auto* s = static_cast<const SequenceSource*>(source);
    // k counts from the start of the cell, also for a sequence that was validated from a later
    // first entry, and is not tested here. Callers must stay within the range that was validated.
    Place p{s->cell, k, s->in_field, s->field, s->position};
    return backend::data(s->state, p);
}

void sequence_entries(const void* source, std::int32_t first, std::int32_t count,
                      const double** out)
{
    const auto* s = static_cast<const SequenceSource*>(source);
    // first is likewise the cell's own entry number, and out must have room for count pointers.
    Place p{s->cell, first, s->in_field, s->field, s->position};
    backend::data_range(s->state, p, count, out);
}

}  // namespace

namespace backend {

bool fits_address_space(std::int64_t rows, std::int64_t cols)
{
    constexpr std::int64_t max_elements =
        std::numeric_limits<std::ptrdiff_t>::max() / static_cast<std::int64_t>(sizeof(double));
    // Dividing the limit avoids the overflow that rows * cols could cause, and testing rows == 0
    // first avoids a division by zero. With 64-bit sizes, 2^31 rows allow 536870911 columns, so a
    // 2^31 x 2^31 matrix is refused.
    return rows >= 0 && cols >= 0 && (rows == 0 || cols <= max_elements / rows);
}

std::string identifier(const char* command, const Failure& failure)
{
    // An id of sizes from markov_smoother becomes markovgp:markov_smoother:sizes, the form that
    // the fuzz harness insists on.
    return std::string("markovgp:") + command + ":" + failure.id;
}

namespace {
void fail(Failure& failure, const char* id, const char* message, const char* lead = "")
{
    // snprintf cuts text that is too long and still ends it with a zero. Passing the text through
    // %s keeps a percent sign in a message from being read as a format.
    std::snprintf(failure.id, sizeof failure.id, "%s", id);
    std::snprintf(failure.message, sizeof failure.message, "%s%s", lead, message);
}
}  // namespace

bool run_catching(Gateway gateway, Call& call, Failure& failure, std::exception_ptr& host_error)
{
    // The order of the handlers matters: bad_alloc and length_error derive from std::exception and
    // would be reported as internal errors if that handler came first. length_error is what a
    // standard container throws when asked for more elements than it can ever hold.
    try {
        gateway(call);
        return true;
    } catch (const ArgumentError& e) {
        fail(failure, e.id().c_str(), e.what());
    } catch (const std::bad_alloc&) {
        fail(failure, "memory",
             "out of memory: the working storage of this call could not be allocated");
    } catch (const std::length_error&) {
        fail(failure, "memory", "out of memory: the working storage of this call is too large");
    } catch (const std::exception& e) {
        // The lead marks a fault of the command rather than of its arguments; the fuzz harness
        // aborts on messages that begin with it.
        fail(failure, "internal", e.what(), "internal error: ");
    } catch (...) {
        // Holding the exception_ptr keeps the exception alive beyond this handler. failure is left
        // as it was, so after a false return the caller has to look at host_error first.
        host_error = std::current_exception();
    }
    return false;
}

}  // namespace backend

void Call::check_input_count(int expected) const
{
    // The count must match exactly; commands with optional trailing inputs use check_input_range,
    // whose two ends are both allowed.
    if (nrhs_ != expected)
        throw ArgumentError("usage", "Incorrect number of arguments (should be " +
                                         std::to_string(expected) + "). Quitting...");
}

void Call::check_input_range(int least, int most) const
{
    if (nrhs_ < least || nrhs_ > most)
        throw ArgumentError("usage", "Incorrect number of arguments (should be " +
                                         std::to_string(least) + " to " + std::to_string(most) +
                                         "). Quitting...");
}

void Call::check_sizes(bool sizes_match) const
{
    if (!sizes_match) throw ArgumentError("sizes", "Check input argument sizes! Quitting...");
}

void Call::check_columns(bool all_columns) const
{
    if (!all_columns)
        throw ArgumentError("columns", "All vectors passed in must be column vectors! Quitting...");
}

void Call::check_output_count(int expected) const
{
    // Takes nlhs as the host gave it, unlike check_output_range, so a call without outputs passes
    // only where 0 is expected.
    if (nlhs_ != expected)
        throw ArgumentError("nargout", "Invalid number of output arguments (should be " +
                                           std::to_string(expected) + "). Quitting...");
}

void Call::check_output_range(int least, int most) const
{
    // A host may pass 0 for a call with no output requested: that is one output, ans.
    const int n = nlhs_ == 0 ? 1 : nlhs_;
    // With least 1 and most 3, an nlhs of 0 passes as 1 and an nlhs of 4 is refused.
    if (n < least || n > most)
        throw ArgumentError("nargout", "Invalid number of output arguments (should be " +
                                           std::to_string(least) + " to " + std::to_string(most) +
                                           "). Quitting...");
}

std::int64_t Call::rows(int arg) const { return backend::facts(state_, Place{input(arg)}).rows; }
// The dimensions after the first are multiplied together, so a 2 x 3 x 4 array has 12 columns
// here. Neither this nor rows looks at the class of the array.
std::int64_t Call::cols(int arg) const { return backend::facts(state_, Place{input(arg)}).cols; }

void Call::require_matching_rows(int arg, const char* name, int other_arg,
                                 const char* other_name) const
{
    // The blame falls on arg; the other argument is only named for comparison.
    if (rows(arg) != rows(other_arg))
        reject(arg, name,
               std::string("must have as many rows as ") + other_name + " (argument " +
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
    const Facts f = backend::facts(state_, Place{input(arg)});
    // Accepts other numeric classes besides double, such as integers, because the value is
    // converted on reading; real_values hands out the stored data itself and so insists on double.
    if (!f.real_dense_numeric || f.numel != 1)
        reject(arg, name, "must be a real, non-sparse numeric scalar");
    return backend::scalar(state_, input(arg));
}

void Call::require_output_fits(int slot, std::int64_t rows, std::int64_t cols) const
{
    // Meant to come before any output is made: the message does not begin with "out of memory", so
    // the fuzz harness treats it as a rejected argument and faults arrays created earlier.
    if (!backend::fits_address_space(rows, cols))
        throw ArgumentError("memory", "output " + std::to_string(slot + 1) + " would be a " +
                                          shape_text(rows, cols) +
                                          " double matrix, too large to allocate");
}

const double* Call::real_values(int arg, const char* name, std::int64_t at_least) const
{
    const Place p{input(arg)};
    const Facts f = backend::facts(state_, p);
    if (!f.real_dense_double) reject(arg, name, "must be a real, non-sparse double array");
    // Only the number of elements is tested; a caller that needs a certain shape must check rows
    // and columns itself. Extra elements are accepted.
    if (f.numel < at_least)
        reject(arg, name, "must have at least " + std::to_string(at_least) + " elements");
    return backend::data(state_, p);
}

ColumnMajorMatrix Call::square_matrix(int arg, const char* name) const
{
    const Place p{input(arg)};
    const Facts f = backend::facts(state_, p);
    // A wrong class is turned into size 0, so that it fails the next test together with an empty
    // matrix and gets the same message.
    const std::int64_t n = f.real_dense_double ? f.rows : 0;
    if (n == 0 || f.cols != n)
        reject(arg, name, "must be a real, non-sparse, non-empty square double matrix");
    // The columns are known to equal n by now, so one test covers both narrowing casts.
    if (n > max_count) reject(arg, name, "is too large");
    const auto dim = static_cast<std::int32_t>(n);
    return ColumnMajorMatrix{backend::data(state_, p), dim, dim};
}

namespace {
// A cell input with at least `count` entries.
void check_cell(void* state, const void* input, int arg, const char* name, std::int64_t count)
{
    const Facts f = backend::facts(state, Place{input});
    if (!f.cell) reject(arg, name, "must be a cell array");
    // Surplus entries are allowed, and those beyond the needed range are not examined.
    if (f.numel < count)
        reject(arg, name, "must have at least " + std::to_string(count) + " entries");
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
    check_cell(state_, input(arg), arg, name, count);
    // Entry by entry only when the backend cannot vouch for all of them at once: that loop finds
    // the first entry at fault, and the shortcut changes nothing but the time a valid call takes.
    if (entry.rows >= 0 &&
        backend::entries_hold(state_, input(arg), 0, count, entry.rows, entry.cols))
        return sequence_from(SequenceSource{state_, input(arg), false, nullptr, 0});
    for (std::int32_t k = 0; k < count; ++k) {
        if (!holds(backend::facts(state_, Place{input(arg), k}), entry))
            reject(arg, name, entry_text(name, k), describe(entry));
    }
    return sequence_from(SequenceSource{state_, input(arg), false, nullptr, 0});
}

ColumnMajorMatrix Call::field(int arg, const char* name, const char* field_name, Expect value) const
{
    // cell stays null because a single structure is read through its input; only the field's name
    // or position is used from this source.
    return field(arg, name, SequenceSource{state_, nullptr, true, field_name, 0}, value);
}

ColumnMajorMatrix Call::field(int arg, const char* name, int position, Expect value) const
{
    return field(arg, name, SequenceSource{state_, nullptr, true, nullptr, position}, value);
}

ColumnMajorMatrix Call::field(int arg, const char* name, SequenceSource source, Expect value) const
{
    check_field(state_, Place{input(arg)}, source, name, -1, arg, value);
    const Place p = field_place(input(arg), -1, source);
    // Looked up again for the real shape, since an expectation of at least so many elements leaves
    // rows and columns open.
    const Facts f = backend::facts(state_, p);
    return ColumnMajorMatrix{backend::data(state_, p), static_cast<std::int32_t>(f.rows),
                             static_cast<std::int32_t>(f.cols)};
}

MatrixSequence Call::field_sequence(int arg, const char* name, std::int32_t first,
                                    std::int32_t count, const char* field_name, Expect value) const
{
    return field_sequence(arg, name, first, count,
                          SequenceSource{state_, nullptr, true, field_name, 0}, value);
}

MatrixSequence Call::field_sequence(int arg, const char* name, std::int32_t first,
                                    std::int32_t count, int position, Expect value) const
{
    return field_sequence(arg, name, first, count,
                          SequenceSource{state_, nullptr, true, nullptr, position}, value);
}

MatrixSequence Call::field_sequence(int arg, const char* name, std::int32_t first,
                                    std::int32_t count, SequenceSource source, Expect value) const
{
    // Widened to 64 bits before the addition, so that first + count cannot overflow. The cell must
    // reach the end of the range, not merely hold count entries.
    check_cell(state_, input(arg), arg, name, std::int64_t{first} + count);
    // As for matrix_sequence: record by record only when the backend cannot vouch for all.
    if (!backend::fields_hold(state_, input(arg), first, count, source.field, source.position,
                              value))
        for (std::int32_t k = first; k < first + count; ++k)
            check_field(state_, Place{input(arg), k}, source, name, k, arg, value);
    // The public overloads leave cell null; it must be set before the source is stored, because
    // sequence_entry reads the cell from the stored copy.
    source.cell = input(arg);
    return sequence_from(source);
}

MatrixSequence Call::sequence_from(SequenceSource source) const
{
    sources_.push_back(source);
    // The sequence points at the stored source, so sources_ has to keep its elements in place as
    // it grows, and the sequence must not outlive this Call.
    return MatrixSequence{&sources_.back(), &sequence_entry, &sequence_entries};
}

bool CellOutput::first_store(const HostMatrix& entry) const
{
    // Negative rows mean that nothing has been stored yet. The first entry fixes the shape and
    // yields true; later entries of the same shape yield false.
    if (entry_rows_ < 0) {
        entry_rows_ = entry.rows;
        entry_cols_ = entry.cols;
        return true;
    }
    if (entry.rows != entry_rows_ || entry.cols != entry_cols_)
        throw std::logic_error("the entries of a cell output differ in shape");
    return false;
}

HostMatrix Call::matrix_output(int slot, std::int32_t rows, std::int32_t cols) const
{
    HostMatrix m = working_matrix(rows, cols);
    // The slot is taken as given, so the number of outputs has to be checked before this is
    // called.
    plhs_[slot] = m.handle;
    return m;
}

StateSpaceModel Call::state_space_model(int v_arg, int phi_arg, int q_arg, std::int32_t steps) const
{
    StateSpaceModel model;
    // V comes first because its size becomes the state dimension that each examined entry of Phi
    // and Q must match.
    model.V = square_matrix(v_arg, "V");
    model.dim = model.V.rows;
    model.step_count = steps;
    // Five steps need four transitions. Zero steps would otherwise give -1, so 0 and 1 both mean
    // none, though Phi and Q must still be cell arrays.
    const std::int32_t gaps = steps > 0 ? steps - 1 : 0;
    model.Phi = matrix_sequence(phi_arg, "Phi", gaps, model.dim);
    model.Q = matrix_sequence(q_arg, "Q", gaps, model.dim);
    return model;
}

}  // namespace markovgp::host
