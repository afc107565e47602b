// What each host backend provides to the backend-independent part of the gateway interface
// (host/gateway.cpp): facts about input arrays and stable pointers to their data. Only host/
// includes this header.
#pragma once

#include "host/gateway.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace markovgp::host::backend {

// Where an array is: an input, or entry `entry` of that input cell, and optionally a field of
// element 0 of that structure (`field` by name, or `position` when field is nullptr).
struct Place {
    const void* input = nullptr;
    std::int64_t entry = -1;
    bool in_field = false;
    const char* field = nullptr;
    int position = 0;
};

// What validation needs to know of one array; present is false where there is no array (an
// unset cell entry, a missing field, an entry beyond the end).
struct Facts {
    bool present = false;
    bool real_dense_double = false;   // double class, not complex, not sparse
    bool real_dense_numeric = false;  // any numeric class, not complex, not sparse
    bool cell = false;
    bool structure = false;
    std::int64_t rows = 0;
    std::int64_t cols = 0;  // the product of all dimensions after the first
    std::int64_t numel = 0;
    int fields = 0;
};

Facts facts(void* state, const Place& place);
// The real doubles of the array at `place`, valid until the call returns.
const double* data(void* state, const Place& place);
// The data of `count` consecutive places, of which `first` is the first (entries first.entry,
// first.entry+1, ... of the same cell input, or the same field of their structures), all of them
// validated: out[i] is what data() gives for entry first.entry + i.
void data_range(void* state, const Place& first, std::int64_t count, const double** out);
// True when entries first .. first+count-1 of the cell input are all real, dense double
// matrices of exactly rows x cols. False means only that the entries must be examined one by
// one (a backend may always answer false); it is a shortcut for the common valid call.
bool entries_hold(void* state, const void* input, std::int64_t first, std::int64_t count,
                  std::int64_t rows, std::int64_t cols);
// The same shortcut for a field (by name, or by position when field is nullptr) of element 0 of
// the structures in entries first .. first+count-1: true when every one of them holds what
// `value` says.
bool fields_hold(void* state, const void* input, std::int64_t first, std::int64_t count,
                 const char* field, int position, const Expect& value);
// The first element of a real numeric input, as a double.
double scalar(void* state, const void* input);

// What a failed call reports: the last part of its identifier (the backend adds
// "markovgp:<command>:") and its message. Plain buffers, so that a backend can keep one where
// nothing needs destruction when the host's error routine leaves by a jump.
struct Failure {
    char id[64] = "";
    char message[1024] = "";
};

// The full identifier of a failure of `command`.
std::string identifier(const char* command, const Failure& failure);

// Runs the gateway; on failure leaves the report in `failure` and returns false, with every
// object the gateway owned destroyed. An exception of a type that is not ours can only be the
// host's own error report from inside a host routine: it is kept in `host_error`, to be let
// through once the gateway has unwound.
bool run_catching(Gateway gateway, Call& call, Failure& failure, std::exception_ptr& host_error);

// True when rows x cols doubles have a byte count the address space can hold.
bool fits_address_space(std::int64_t rows, std::int64_t cols);

}  // namespace markovgp::host::backend
