/*
 * Takes one call of a linked command through the test host and aborts with a report when the
 * result breaks a rule. run_input decodes bytes into a Call; run_checked skips it if the command
 * is not linked or the work would take too long, turns its nodes into host arrays, makes the call
 * and sorts the result into Returned or Rejected. A return is then held to its argument and output
 * counts, an error to its message, identifier and reclaimed arrays. The count of live arrays,
 * taken before the inputs are made, is compared after they are gone. prepare_host must run before
 * the first call.
 */
#include "fuzz/harness.hpp"

#include "fuzz/valid_calls.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace markovgp::fuzz {

namespace {

// A call that goes against a rule: the report, then a crash the fuzzer records.
[[noreturn]] void fault(const Call& call, const std::vector<testhost::Array>& inputs,
                        const std::string& what, const testhost::CallResult* r)
{
    std::ostringstream os;
    os << "markovgp fuzz: " << command_names()[static_cast<std::size_t>(call.command)]
       << " with nlhs " << call.nlhs << " and " << inputs.size() << " inputs: " << what << "\n";
    for (std::size_t k = 0; k < inputs.size(); ++k)
        os << "  input " << k << ": " << inputs[k] << "\n";
    if (r != nullptr) os << "  result: " << *r << "\n";
    std::fputs(os.str().c_str(), stderr);
    // abort is not bound to flush open streams, so the report is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// compare stops at the end of a string shorter than the prefix and then finds the two unequal, so
// no length test is needed.
bool starts_with(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// An error of the command carries markovgp:<command>:<what>, what a name of letters, digits and
// underscores; the test host's own report of an exhausted allocation budget has its own.
bool identified(const std::string& id, const char* command)
{
    if (id == "testhost:outOfMemory") return true;
    const std::string lead = std::string("markovgp:") + command + ":";
    // An identifier that ends right after the second colon is refused here, because all_of is true
    // for an empty range.
    if (id.size() <= lead.size() || id.compare(0, lead.size(), lead) != 0) return false;
    return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(lead.size()), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// The only lines a command may print: a warning from one of the known factorisation labels.
bool known_lines(const std::string& printed)
{
    static const char* const labels[] = {"markov_smoother", "markov_matern",
                                         "markov_sampler_matern", "spd_matrix_inverse",
                                         "nrandnorm"};
    std::istringstream lines(printed);
    std::string line;
    while (std::getline(lines, line)) {
        bool known = false;
        for (const char* label : labels)
            known = known || line == std::string("WARNING from ") + label +
                                         ": Matrix is probably not positive definite!";
        if (!known) return false;
    }
    // getline returns a last line the same with or without its newline, so a cut-off final line
    // shows up only here. Printing nothing passes.
    return printed.empty() || printed.back() == '\n';
}

// Anything but a single number counts as 0, which keeps the call within the work budget and leaves
// it to the command to judge.
double leading_value(const Node& n) { return n.numeric() && n.re.size() == 1 ? n.re[0] : 0.0; }

// The sampler is the one command whose work an argument value sets (the number of paths):
// calls that would draw for more than a few seconds are skipped.
bool within_work_budget(const Call& call)
{
    if (command_names()[static_cast<std::size_t>(call.command)] != "markov_path_sampler" ||
        call.args.size() != 9)
        return true;
    const double paths = std::fabs(leading_value(call.args[7]));
    const double steps =
        static_cast<double>(call.args[1].dims[0]) + static_cast<double>(call.args[3].dims[0]);
    const double D = static_cast<double>(call.args[4].dims[0]);
    // With 5 training and 2 test inputs and D = 2 one path costs (7 + 1) * (8 + 1) = 72, so 277777
    // paths run and 277778 are skipped. The negated comparison lets a NaN path count through to
    // the command.
    return !(paths * (steps + 1) * (D * D * D + 1) > 2e7);
}

std::size_t input_count(int command)
{
    // Built on first use from the seed parameters; this works because the number of arguments
    // valid_call gives a command does not depend on the parameters.
    static const std::vector<std::size_t> counts = [] {
        std::vector<std::size_t> c;
        for (std::size_t k = 0; k < command_names().size(); ++k)
            c.push_back(valid_call(static_cast<int>(k), seed_params).args.size());
        return c;
    }();
    return counts[static_cast<std::size_t>(command)];
}

const LinkedCommand* find_linked(int command)
{
    for (const LinkedCommand& c : linked_commands())
        if (command_names()[static_cast<std::size_t>(command)] == c.name) return &c;
    return nullptr;
}

}  // namespace

void prepare_host() { testhost::set_array_byte_limit(std::size_t{4} << 20); }

Outcome run_checked(const Call& call, std::string* message)
{
    const LinkedCommand* command = find_linked(call.command);
    if (command == nullptr || !within_work_budget(call)) return Outcome::Skipped;

    const std::size_t live_before = testhost::live_array_count();
    Outcome outcome = Outcome::Rejected;
    {
        std::vector<testhost::Array> inputs;
        for (const Node& a : call.args) inputs.push_back(to_array(a));
        const std::vector<testhost::ArrayRef> refs(inputs.begin(), inputs.end());
        const testhost::CallResult r = testhost::call(command->entry, call.nlhs, refs);

        if (r.escaped_exception) fault(call, inputs, "an exception left the entry point", &r);
        if (!r.violations.empty()) fault(call, inputs, "the host saw its rules broken", &r);
        if (r.inputs_modified) fault(call, inputs, "an input was modified", &r);
        if (!known_lines(r.printed))
            fault(call, inputs, "printed something other than warning lines", &r);
        if (r.ok) {
            outcome = Outcome::Returned;
            const std::size_t fewest = input_count(call.command);
            // For markov_model_laplace the valid call has 6 arguments and 2 more are optional, so
            // a return is accepted with 6 to 8.
            if (call.args.size() < fewest ||
                call.args.size() >
                    fewest + static_cast<std::size_t>(optional_input_count(call.command)))
                fault(call, inputs, "returned for a wrong number of arguments", &r);
            if (std::string(command->name) != "temp") {
                if (call.nlhs < fewest_output_count(call.command) ||
                    call.nlhs > valid_output_count(call.command))
                    fault(call, inputs, "returned for a wrong number of outputs", &r);
                if (!r.missing_outputs.empty())
                    fault(call, inputs, "returned without setting every requested output", &r);
            }
        } else {
            if (message != nullptr) *message = r.error;
            if (r.error.empty()) fault(call, inputs, "ended with an empty message", &r);
            if (!identified(r.error_id, command->name))
                fault(call, inputs, "ended without an identifier markovgp:<command>:<what>", &r);
            if (starts_with(r.error, "internal error"))
                fault(call, inputs, "ended with an internal error", &r);
            // An argument is rejected before any output exists; running out of memory may
            // happen after some outputs were made, and the host reclaims them.
            if (!starts_with(r.error, "out of memory") && r.reclaimed != 0)
                fault(call, inputs, "created arrays before rejecting its arguments", &r);
        }
    }
    // The block above has ended the life of the inputs and the result, so a changed count comes
    // from the call itself.
    if (testhost::live_array_count() != live_before) {
        std::vector<testhost::Array> inputs;
        for (const Node& a : call.args) inputs.push_back(to_array(a));
        fault(call, inputs,
              "left " + std::to_string(testhost::live_array_count() - live_before) +
                  " arrays alive after the call",
              nullptr);
    }
    return outcome;
}

Outcome run_input(const std::uint8_t* data, std::size_t size, int fixed_command,
                  std::string* message)
{
    // A negative fixed_command leaves the choice to the input's first byte; valid_call is passed
    // along for inputs in the short form, which the decoder expands itself.
    return run_checked(decode_call(data, size, fixed_command, &valid_call), message);
}

}  // namespace markovgp::fuzz
