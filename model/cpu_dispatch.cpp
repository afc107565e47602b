/*
 * Picks, at each call, which build of the run-time-size passes the engine runs, from the
 * MARKOVGP_CPU variable and what the processor supports. dynamic_passes() reads the variable and
 * asks x86_64_v3_available() before it hands out the wide table, so AVX2 code is never returned to
 * a processor without it.
 */
#include "model/cpu_dispatch.hpp"

#include "model/leaf.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#ifdef MARKOVGP_CPU_DISPATCH_X86_64_V3
// Defined in the renamed x86-64-v3 build (model/cpu_variants/x86_64_v3_entry.cpp).
extern "C" const markovgp::model::DynamicPasses* markovgp_x86_64_v3_dynamic_passes();
#endif

namespace markovgp::model {

namespace {

const DynamicPasses portable_passes{"portable", &filter::EvidencePass<Eigen::Dynamic>::run,
                                    &chain::ChainPasses<Eigen::Dynamic>::posterior,
                                    &chain::ChainPasses<Eigen::Dynamic>::sample};

const DynamicPasses& wide_passes()
{
#ifdef MARKOVGP_CPU_DISPATCH_X86_64_V3
    return *markovgp_x86_64_v3_dynamic_passes();
#else
    // Keeps dynamic_passes() compiling without the wide build; it is not reached there, since
    // x86_64_v3_available() is then false.
    return portable_passes;
#endif
}

}  // namespace

bool x86_64_v3_available()
{
#ifdef MARKOVGP_CPU_DISPATCH_X86_64_V3
    // The processor is asked once, on the first call; the environment variable is read anew each
    // time.
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return available;
#else
    return false;
#endif
}

const DynamicPasses& dynamic_passes()
{
    const char* chosen = std::getenv("MARKOVGP_CPU");
    // The null test must come first: strcmp may not be given a null pointer.
    if (chosen == nullptr || *chosen == '\0' || std::strcmp(chosen, "auto") == 0)
        return x86_64_v3_available() ? wide_passes() : portable_passes;
    if (std::strcmp(chosen, "portable") == 0) return portable_passes;
    if (std::strcmp(chosen, "x86-64-v3") == 0) {
        if (x86_64_v3_available()) return wide_passes();
        throw ModelError(
            "MARKOVGP_CPU=x86-64-v3: this build or this processor has no x86-64-v3 "
            "(AVX2 and FMA) passes; unset it or set it to portable");
    }
    throw ModelError("MARKOVGP_CPU must be portable, x86-64-v3, auto or unset, not '" +
                     std::string(chosen) + "'");
}

}  // namespace markovgp::model
