// The engine's passes at run-time state sizes (more than max_fixed_state_dim states) come in two
// builds of the same sources: one for any x86-64 (SSE2), and, where the build has it, one for
// x86-64-v3 (AVX2 and FMA), whose dense products run at twice the width. The second build's code
// is renamed after compiling (every symbol it defines gets a suffix), so that the linker cannot
// fold its copies of Eigen's and the engine's inline functions into the portable path's.
#pragma once

#include "model/size_passes.hpp"

namespace markovgp::model {

// The passes of one build, at run-time sizes.
struct DynamicPasses {
    const char* cpu;  // "portable" or "x86-64-v3"
    decltype(&filter::EvidencePass<Eigen::Dynamic>::run) evidence;
    decltype(&chain::ChainPasses<Eigen::Dynamic>::posterior) posterior;
    decltype(&chain::ChainPasses<Eigen::Dynamic>::sample) sample;
};

// The build this process runs, read at each call: the x86-64-v3 build where it was built and
// the processor has AVX2 and FMA, unless the environment variable MARKOVGP_CPU says "portable".
// MARKOVGP_CPU=x86-64-v3 asks for the wider build and throws ModelError where it cannot be had;
// unset, empty or "auto" chooses as above.
const DynamicPasses& dynamic_passes();

// Whether this build holds the x86-64-v3 passes and this processor can run them.
bool x86_64_v3_available();

}  // namespace markovgp::model
