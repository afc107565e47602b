// markov_model_kernels_m FILE...: writes the toolbox's view of the table of kernels
// (model/kernels/kernel_table.hpp), the function file markov_model_kernels.m, to every FILE.
// The build runs it into each plug-in folder and the Octave package's install runs it beside
// the plug-ins it compiles, so the toolbox always reads the table of the engine it calls.
#include "model/kernels/kernel_table.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using markovgp::model::KernelRow;

// This text stops with the function and its if still open and rows an empty cell; function_file
// appends the rows and the closing lines straight after it.
const char* const help_text = R"(function kernels = markov_model_kernels ()
  % kernels = markov_model_kernels ()
  %
  % The kernels of the model commands (markov_model_evidence, markov_model_posterior,
  % markov_model_sampler), one element per kernel by increasing code, with the fields
  %   code            the kernel's code in a model description
  %   name            its name, as mgp_kernel takes it
  %   aliases         further names mgp_kernel takes for it (a cell row)
  %   params          its hyperparameters' names, in the description's order (a cell column)
  %   kinds           what each hyperparameter is to mgp_fit, which starts and bounds it by
  %                   that: 'ell' (a length-scale), 's2' (a variance), 'period', 'pell' (the
  %                   periodic kernel's length-scale), 'alpha', 'omega0', 'Q', 'level',
  %                   'offset', 'slope'
  %   order           the name of its approximation order ('order', 'terms', 'harmonics'), ''
  %                   for an exact kernel
  %   lowest, highest the range of a fixed order, [] for an exact kernel
  %   stationary      true when it may be a factor of a product
  %   differentiable  true when its paths have a derivative (f' in markov_model_posterior)
  %
  % Written by the build from the engine's table of kernels; not to be edited.
  %
  % See also MGP_KERNEL, MARKOV_MODEL_EVIDENCE.
  persistent table
  if (isempty (table))
    rows = {};
)";

// A MATLAB character vector of text without quotes of its own.
std::string quoted(const char* text) { return std::string("'") + text + "'"; }

// Writes items as a cell literal, with text picking the string of each item. The separator shapes
// a list that has items (", " a row, "; " a column) while row shapes only the empty one, so a
// caller must make the two agree. The aliases se and rbf give {'se', 'rbf'}; an empty alias list
// gives cell(1, 0).
template <class T, class Text>
std::string cell(const std::vector<T>& items, Text text, const char* separator, bool row)
{
    if (items.empty())
        return row ? "cell(1, 0)" : "cell(0, 1)";  // no space: inside braces it would separate
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i > 0 ? separator : "") + quoted(text(items[i]));
    return out + "}";
}

// Streaming the bool itself would print 1 or 0, which MATLAB reads as a double and not as a
// logical.
std::string flag(bool value) { return value ? "true" : "false"; }

// The braces written around each cell() result are needed: struct spreads a cell argument over a
// struct array, so {'se', 'rbf'} alone would make two elements, while {{'se', 'rbf'}} keeps the
// list as one field's value.
std::string row_text(const KernelRow& k)
{
    using markovgp::model::Hyperparameter;
    // An exact kernel has no unit and its bounds stay 0, so it gets '' and [] rather than a false
    // range 0 to 0; the squared exponential gets 'order', 2 and 20.
    const bool ordered = k.order.unit != nullptr;
    std::ostringstream s;
    s << "    rows{end + 1} = struct ('code', " << k.code << ", 'name', " << quoted(k.name)
      << ", 'aliases', {"
      << cell(
             k.aliases, [](const char* a) { return a; }, ", ", true)
      << "}, ...\n"
      << "                            'params', {"
      << cell(
             k.params, [](const Hyperparameter& p) { return p.name; }, "; ", false)
      << "}, 'kinds', {"
      << cell(
             k.params, [](const Hyperparameter& p) { return p.kind; }, "; ", false)
      << "}, ...\n"
      << "                            'order', " << (ordered ? quoted(k.order.unit) : "''")
      << ", 'lowest', " << (ordered ? std::to_string(k.order.lowest) : "[]") << ", 'highest', "
      << (ordered ? std::to_string(k.order.highest) : "[]") << ", ...\n"
      << "                            'stationary', " << flag(k.stationary)
      << ", 'differentiable', " << flag(k.differentiable) << ");\n";
    return s.str();
}

std::string function_file()
{
    std::string text = help_text;
    for (const KernelRow& k : markovgp::model::kernel_table()) text += row_text(k);
    // Joining the structs with [rows{:}] needs the same field names in each, which row_text
    // ensures. The persistent table is then built only on the first call.
    return text + "    table = [rows{:}];\n  end\n  kernels = table;\nend\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: markov_model_kernels_m FILE...\n";
        return 2;
    }
    const std::string text = function_file();
    // The first file that fails ends the run with 1; files written before it stay in place.
    for (int i = 1; i < argc; ++i) {
        // Binary mode keeps each "\n" as it is on Windows, where text mode would write "\r\n".
        std::ofstream out(argv[i], std::ios::binary);
        out << text;
        if (!out) {
            std::cerr << "markov_model_kernels_m: cannot write " << argv[i] << "\n";
            return 1;
        }
    }
    return 0;
}
