// The one exported symbol of an Octave-native plug-in. Compiled once per command with
// MARKOVGP_GATEWAY naming the command's gateway function in namespace markovgp::gateways and
// MARKOVGP_HELP_FILE naming the generated header that holds its help text.
#include "host/oct_backend.hpp"

#include MARKOVGP_HELP_FILE

namespace markovgp::gateways {
void MARKOVGP_GATEWAY(host::Call& call);
}

#define MARKOVGP_QUOTE(x) #x
#define MARKOVGP_NAME(x) MARKOVGP_QUOTE(x)
#define MARKOVGP_DEFUN(name) DEFUN_DLD(name, args, nargout, MARKOVGP_HELP_TEXT)

MARKOVGP_DEFUN(MARKOVGP_GATEWAY)
{
    return markovgp::host::run_oct_gateway(MARKOVGP_NAME(MARKOVGP_GATEWAY),
                                           &markovgp::gateways::MARKOVGP_GATEWAY, args, nargout);
}
