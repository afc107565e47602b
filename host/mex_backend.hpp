// The entry of a MEX plug-in: runs a gateway on the host's arguments and turns every failure
// into one report through the host's error routine, after the gateway's storage is released.
#pragma once

#include "host/gateway.hpp"

#include "mex.h"

namespace markovgp::host {

void run_mex_gateway(Gateway gateway, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

}  // namespace markovgp::host
