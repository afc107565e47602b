// The Octave-native entry of a plug-in (.oct): the same gateways on Octave's own values, without
// the conversions of the MEX layer.
#pragma once

#include "host/gateway.hpp"

#include <octave/oct.h>

namespace markovgp::host {

octave_value_list run_oct_gateway(const char* command, Gateway gateway,
                                  const octave_value_list& args, int nargout);

}  // namespace markovgp::host
