// The entry of a MEX plug-in: runs a gateway on the host's arguments and turns every failure
// into one report (an identifier and a message) through the host's error routine, after the
// gateway's storage is released.
#pragma once

#include "host/gateway.hpp"

#include "mex.h"

namespace markovgp::host {

// command names the plug-in in its error identifiers, markovgp:<command>:<what>.
void run_mex_gateway(const char* command, Gateway gateway, int nlhs, mxArray* plhs[], int nrhs,
                     const mxArray* prhs[]);

}  // namespace markovgp::host
