// Runs fuzz inputs (files, or every file in the directories given) through the same checks as
// the fuzzer, without libFuzzer: the seed corpus and the reproducers of fixed faults in every
// build. An input in a directory named after a command is a call of that command, whatever its
// first byte (as in that command's fuzz target). With --valid every input must be a call that
// returns normally. With --messages the rejection messages are counted, digits folded, to show
// which checks a corpus reaches.
//
//   fuzz_replay [--valid] [--messages] PATH...
#include "fuzz/harness.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_under(const fs::path& p)
{
    std::vector<fs::path> files;
    if (fs::is_directory(p)) {
        for (const auto& e : fs::recursive_directory_iterator(p))
            if (e.is_regular_file()) files.push_back(e.path());
    } else {
        files.push_back(p);
    }
    return files;
}

// Each run of digits becomes one N, so that messages differing only in counts fall together.
std::string digits_folded(const std::string& text)
{
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const bool digit = text[k] >= '0' && text[k] <= '9';
        if (!digit)
            out += text[k];
        else if (k == 0 || !(text[k - 1] >= '0' && text[k - 1] <= '9'))
            out += 'N';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    bool must_return = false, count_messages = false;
    std::map<std::string, int> messages;
    std::vector<fs::path> files;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--valid" || a == "--messages") {
            (a == "--valid" ? must_return : count_messages) = true;
            continue;
        }
        if (!fs::exists(a)) {
            std::fprintf(stderr, "fuzz_replay: no such file or directory: %s\n", a.c_str());
            return 2;
        }
        for (const fs::path& f : inputs_under(a)) files.push_back(f);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: fuzz_replay [--valid] [--messages] PATH...\n");
        return 2;
    }

    markovgp::fuzz::prepare_host();
    int returned = 0, rejected = 0, skipped = 0, failed = 0;
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        const int command = markovgp::fuzz::command_index(f.parent_path().filename().string());
        std::string message;
        switch (markovgp::fuzz::run_input(bytes.data(), bytes.size(), command, &message)) {
            case markovgp::fuzz::Outcome::Returned:
                ++returned;
                break;
            case markovgp::fuzz::Outcome::Rejected:
                ++rejected;
                ++messages[digits_folded(message)];
                if (must_return) {
                    std::fprintf(stderr, "fuzz_replay: %s: the call was rejected\n", f.c_str());
                    ++failed;
                }
                break;
            case markovgp::fuzz::Outcome::Skipped:
                ++skipped;
                break;
        }
    }
    if (count_messages)
        for (const auto& [text, count] : messages) std::printf("%8d  %s\n", count, text.c_str());
    std::printf(
        "fuzz_replay: %zu inputs: %d returned, %d rejected, %d skipped (command not built, or too "
        "long to run)\n",
        files.size(), returned, rejected, skipped);
    return failed == 0 ? 0 : 1;
}
