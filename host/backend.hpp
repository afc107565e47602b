// What each host backend provides to the backend-independent part of the gateway interface
// (host/gateway.cpp): facts about input arrays and stable pointers to their data. Only host/
// includes this header.
#pragma once

#include "host/gateway.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>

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
// The first element of a real numeric input, as a double.
double scalar(void* state, const void* input);

// Runs the gateway; on failure leaves the report in `message` and returns false, with every
// object the gateway owned destroyed. An exception of a type that is not ours can only be the
// host's own error report from inside a host routine: it is kept in `host_error`, to be let
// through once the gateway has unwound.
bool run_catching(Gateway gateway, Call& call, char* message, std::size_t size,
                  std::exception_ptr& host_error);

// True when rows x cols doubles have a byte count the address space can hold.
bool fits_address_space(std::int64_t rows, std::int64_t cols);

}  // namespace markovgp::host::backend
