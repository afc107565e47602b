// What a gateway sees of the host: the four fixed argument checks, validated views of the
// inputs, output and cell creation, and the warning sink. Gateways include only this header;
// the host's own API stays inside the backend that implements it (host/mex_backend.cpp), so a
// second backend can serve the same gateways unchanged.
#pragma once

#include "core/errors.hpp"
#include "core/storage.hpp"
#include "core/warnings.hpp"

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace markovgp::host {

// An argument the gateway cannot accept, with the last part of its identifier: the argument's
// name, or a kind of fault (core/errors.hpp). It is reported through the host's error routine
// after the gateway has unwound and released its working storage.
class ArgumentError : public IdentifiedError {
public:
    using IdentifiedError::IdentifiedError;
};

// What a cell entry or a structure field must hold: a real, dense double matrix of exactly
// rows x cols, or (rows < 0) a real, dense double array of any shape with at least `at_least`
// elements.
struct Expect {
    std::int32_t rows = -1;
    std::int32_t cols = -1;
    std::int64_t at_least = 0;

    static Expect matrix(std::int32_t r, std::int32_t c) { return Expect{r, c, 0}; }
    static Expect values(std::int64_t n) { return Expect{-1, -1, n}; }
};

// Where the entries of a sequence live: the entries of a cell input, or a field (by name, or by
// position when field is nullptr) of element 0 of the structure in each entry.
struct SequenceSource {
    void* state = nullptr;
    const void* cell = nullptr;
    bool in_field = false;
    const char* field = nullptr;
    int position = 0;
};

// A real double matrix created on the host side and writable by the gateway.
struct HostMatrix {
    void* handle = nullptr;
    double* data = nullptr;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
};

// An n x 1 cell output. Each store puts an independent copy of a host matrix at an index, so
// one working matrix can be overwritten and stored once per entry. Every entry of one cell has
// the shape of the first store, so that a backend may make all entries at that store.
class CellOutput {
public:
    explicit CellOutput(void* cell) : cell_(cell) {}
    void store_copy(std::int32_t index, const HostMatrix& entry) const;

private:
    // True at the first store, which fixes the entries' shape; a later store of another shape
    // is a fault of the gateway and ends the call.
    bool first_store(const HostMatrix& entry) const;

    void* cell_;
    mutable std::int32_t entry_rows_ = -1;
    mutable std::int32_t entry_cols_ = -1;
};

// One call of a command: its arguments, its output slots and the host services it may use.
// Input and output indices are 0-based; messages name arguments 1-based, as the host user does.
class Call {
public:
    // The backend describes the arrays: prhs holds its handles of the inputs, plhs receives
    // those of the outputs, and state is whatever else it keeps for the call.
    Call(int nlhs, void** plhs, int nrhs, const void* const* prhs, void* state = nullptr)
        : nlhs_(nlhs), plhs_(plhs), nrhs_(nrhs), prhs_(prhs), state_(state)
    {
    }

    // The fixed checks, run in this order; each ends the call with its fixed message.
    void check_input_count(int expected) const;
    // The input count of a command with optional inputs: from `least` to `most`.
    void check_input_range(int least, int most) const;
    int input_count() const { return nrhs_; }
    void check_sizes(bool sizes_match) const;
    void check_columns(bool all_columns) const;
    void check_output_count(int expected) const;
    // The output count of a command with optional outputs: from `least` to `most`.
    void check_output_range(int least, int most) const;
    int output_count() const { return nlhs_; }

    std::int64_t rows(int arg) const;
    std::int64_t cols(int arg) const;

    // Rejects `arg` unless it has as many rows as `other_arg`.
    void require_matching_rows(int arg, const char* name, int other_arg,
                               const char* other_name) const;
    // A count taken from the row count of an argument, narrowed to 32 bits.
    std::int32_t row_count(int arg, const char* name) const;
    // The same for the column count.
    std::int32_t col_count(int arg, const char* name) const;
    // The value of a real, non-sparse numeric array with exactly one element, as a double.
    double real_scalar(int arg, const char* name) const;
    // The values of a real, dense double array with at least `at_least` elements.
    const double* real_values(int arg, const char* name, std::int64_t at_least) const;
    // A real, dense double, non-empty square matrix.
    ColumnMajorMatrix square_matrix(int arg, const char* name) const;
    // A cell array whose first `count` entries are real, dense double dim x dim matrices.
    MatrixSequence matrix_sequence(int arg, const char* name, std::int32_t count,
                                   std::int32_t dim) const;
    // A cell array whose first `count` entries hold what `entry` says.
    MatrixSequence matrix_sequence(int arg, const char* name, std::int32_t count,
                                   Expect entry) const;
    // A field of element 0 of a structure argument, by name or by position (0-based).
    ColumnMajorMatrix field(int arg, const char* name, const char* field, Expect value) const;
    ColumnMajorMatrix field(int arg, const char* name, int position, Expect value) const;
    // The same field of element 0 of the structures in cell entries first .. first+count-1;
    // entry k of the sequence is read from cell entry k.
    MatrixSequence field_sequence(int arg, const char* name, std::int32_t first, std::int32_t count,
                                  const char* field, Expect value) const;
    MatrixSequence field_sequence(int arg, const char* name, std::int32_t first, std::int32_t count,
                                  int position, Expect value) const;
    // V (its row count is the state dimension) with the cells Phi and Q for `steps` steps.
    StateSpaceModel state_space_model(int v_arg, int phi_arg, int q_arg, std::int32_t steps) const;

    // Rejects an output of rows x cols doubles whose byte count no address space can hold, so
    // that a gateway can refuse it before creating any output. slot is 0-based.
    void require_output_fits(int slot, std::int64_t rows, std::int64_t cols) const;

    // Outputs, zero-filled; a scalar output is returned as a pointer to its one element. A matrix
    // the host cannot allocate ends the call with a message.
    double* scalar_output(int slot) const;
    HostMatrix matrix_output(int slot, std::int32_t rows, std::int32_t cols) const;
    CellOutput cell_output(int slot, std::int32_t entries) const;
    // A host matrix that is never handed out: the template for cell entries.
    HostMatrix working_matrix(std::int32_t rows, std::int32_t cols) const;

    // Lines printed in the host's command window.
    WarningSink warnings() const;
    // A host warning with an identifier (which the user can turn off or into an error), issued
    // once the call has returned its outputs, so that it never interrupts a core.
    void warn(const std::string& id, const std::string& text) const
    {
        warnings_.emplace_back(id, text);
    }
    const std::vector<std::pair<std::string, std::string>>& pending_warnings() const
    {
        return warnings_;
    }

private:
    const void* input(int arg) const { return prhs_[arg]; }

    MatrixSequence field_sequence(int arg, const char* name, std::int32_t first, std::int32_t count,
                                  SequenceSource source, Expect value) const;
    ColumnMajorMatrix field(int arg, const char* name, SequenceSource source, Expect value) const;
    MatrixSequence sequence_from(SequenceSource source) const;

    int nlhs_;
    void** plhs_;
    int nrhs_;
    const void* const* prhs_;
    void* state_;
    mutable std::deque<SequenceSource> sources_;  // live for the call: sequences point into it
    mutable std::vector<std::pair<std::string, std::string>> warnings_;  // (id, text)
};

// A gateway: the checks, views, outputs and one core call of a command.
using Gateway = void (*)(Call&);

}  // namespace markovgp::host
