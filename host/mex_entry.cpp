// The one exported symbol of a plug-in. Compiled once per command with MARKOVGP_GATEWAY naming
// the command's gateway function in namespace markovgp::gateways.
#include "host/mex_backend.hpp"

namespace markovgp::gateways {
void MARKOVGP_GATEWAY(host::Call& call);
}

#define MARKOVGP_QUOTE(x) #x
#define MARKOVGP_NAME(x) MARKOVGP_QUOTE(x)

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[],
                                                                   int nrhs, const mxArray* prhs[])
{
    markovgp::host::run_mex_gateway(MARKOVGP_NAME(MARKOVGP_GATEWAY),
                                    &markovgp::gateways::MARKOVGP_GATEWAY, nlhs, plhs, nrhs, prhs);
}
