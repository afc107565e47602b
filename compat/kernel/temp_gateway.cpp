// temp(a1, a2, a3, a4, a5, a6): a placeholder that accepts six arguments and does nothing.
#include "host/gateway.hpp"

namespace markovgp::gateways {

// Only the argument count is checked; no argument is read and no output is created, whatever
// the number of outputs asked for.
void temp(host::Call& call) { call.check_input_count(6); }

}  // namespace markovgp::gateways
