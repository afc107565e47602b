// MARKOVGP_ALWAYS_INLINE: inlining forced where the compiler's own choice flips with small edits
// and costs a third of a core's time (working values going through memory at every call). It
// only serves speed, and under the sanitizers it makes such code take minutes to compile, so
// those builds leave the choice to the compiler.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define MARKOVGP_ALWAYS_INLINE
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MARKOVGP_ALWAYS_INLINE
#endif
#endif
#ifndef MARKOVGP_ALWAYS_INLINE
#define MARKOVGP_ALWAYS_INLINE [[gnu::always_inline]]
#endif
