// Writes the seed corpus: for every command, its valid call written out argument by argument
// (valid_call) and the same call in the short form the decoder builds itself (template_call).
//
//   fuzz_make_seeds DIR           writes DIR/<command>/{valid_call,template_call}
//   fuzz_make_seeds --check DIR   fails unless DIR holds exactly what would be written
#include "fuzz/valid_calls.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using markovgp::fuzz::command_names;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv)
{
    const bool check = argc == 3 && std::string(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::fprintf(stderr, "usage: fuzz_make_seeds [--check] DIR\n");
        return 2;
    }
    const fs::path dir = argv[argc - 1];
    int stale = 0;
    for (std::size_t c = 0; c < command_names().size(); ++c) {
        const int command = static_cast<int>(c);
        const markovgp::fuzz::Call call =
            markovgp::fuzz::valid_call(command, markovgp::fuzz::seed_params);
        const std::pair<const char*, std::vector<std::uint8_t>> seeds[] = {
            {"valid_call", markovgp::fuzz::encode_call(call)},
            {"template_call",
             markovgp::fuzz::encode_template(command, call.nlhs, markovgp::fuzz::seed_params)}};
        for (const auto& [file, bytes] : seeds) {
            const fs::path path = dir / command_names()[c] / file;
            if (check) {
                if (!fs::exists(path) || read_file(path) != bytes) {
                    std::fprintf(stderr, "fuzz_make_seeds: %s is missing or out of date\n",
                                 path.c_str());
                    ++stale;
                }
                continue;
            }
            fs::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
    }
    if (stale != 0)
        std::fprintf(stderr,
                     "fuzz_make_seeds: regenerate with: build/fuzz/fuzz_make_seeds fuzz/corpus\n");
    return stale == 0 ? 0 : 1;
}
