// Where the cores send their warning lines. The cores never print themselves: a gateway hands
// them a sink that reaches the host's command window, tests hand them one that records.
#pragma once

namespace markovgp {

struct WarningSink {
    void* context = nullptr;
    void (*emit)(void* context, const char* line) = nullptr;

    void warn(const char* line) const { emit(context, line); }
};

// Writes each line to standard output, followed by a newline and a flush.
WarningSink stdout_warnings();

}  // namespace markovgp
