// libFuzzer entry: one command (MARKOVGP_FUZZ_COMMAND) or, without it, every linked command,
// selected by the first byte of the input.
#include "fuzz/harness.hpp"

#include <cstddef>
#include <cstdint>

namespace {

int fixed_command()
{
#ifdef MARKOVGP_FUZZ_COMMAND
    static const int index = markovgp::fuzz::command_index(MARKOVGP_FUZZ_COMMAND);
    return index;
#else
    return -1;
#endif
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    markovgp::fuzz::prepare_host();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    markovgp::fuzz::run_input(data, size, fixed_command());
    return 0;
}
