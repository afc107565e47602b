/*
 * Supplies a warning sink that writes each message to standard output as a line, flushed at once.
 */
#include "core/warnings.hpp"

#include <cstdio>

namespace markovgp {

namespace {
void print_line(void*, const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
}  // namespace

WarningSink stdout_warnings() { return WarningSink{nullptr, &print_line}; }

}  // namespace markovgp
