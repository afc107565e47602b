// Every command's errors carry the identifier markovgp:<command>:<what>: the original commands'
// fixed checks keep their texts and gain their kinds, an argument at fault gives its name, and
// the model commands' shape checks name the argument (both sides for a size mismatch).
#include "fuzz/valid_calls.hpp"
#include "plugin_fixture.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace markovgp::testing {
namespace {

using fuzz::Call;
using fuzz::Kind;
using fuzz::Node;

bool is_model_command(const std::string& name) { return name.rfind("markov_model_", 0) == 0; }

// The position of y in the command's valid call (-1: it takes none).
int y_position(const std::string& name)
{
    if (is_model_command(name)) return 3;
    if (name == "markov_evidence_terms" || name == "markov_smoother_pointnoise") return 3;
    if (name == "sum_sqexp_kernel" || name == "temp") return -1;
    return 2;
}

struct Outcome {
    std::string id;
    std::string message;
};

Outcome run(const testhost::Plugin& plugin, const Call& call)
{
    std::vector<testhost::Array> arrays;
    for (const Node& a : call.args) arrays.push_back(fuzz::to_array(a));
    const testhost::CallResult r =
        plugin.call(call.nlhs, std::vector<testhost::ArrayRef>(arrays.begin(), arrays.end()));
    EXPECT_FALSE(r.ok) << r;
    EXPECT_FALSE(r.escaped_exception) << r;
    EXPECT_TRUE(r.violations.empty()) << r;
    return Outcome{r.error_id, r.error};
}

// A copy of the column `from` with `rows` rows (cut, or padded with zeros) and `cols` copies of
// it side by side.
Node reshaped(const Node& from, std::size_t rows, std::size_t cols)
{
    Node n;
    n.kind = Kind::Double;
    n.dims = {rows, cols};
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r) n.re.push_back(r < from.re.size() ? from.re[r] : 0);
    return n;
}

Node as_single(const Node& from)
{
    Node n = from;
    n.kind = Kind::Single;
    return n;
}

class CommandErrors : public ::testing::TestWithParam<std::string> {};

TEST_P(CommandErrors, FixedChecksAndArgumentsCarryTheirIdentifiers)
{
    const std::string name = GetParam();
    const testhost::Plugin plugin = load_command(name);
    const int index = fuzz::command_index(name);
    const Call valid = fuzz::valid_call(index, fuzz::seed_params);
    const std::string lead = "markovgp:" + name + ":";

    Call fewer = valid;
    fewer.args.pop_back();
    const Outcome usage = run(plugin, fewer);
    EXPECT_EQ(usage.id, lead + "usage");
    EXPECT_EQ(usage.message.rfind("Incorrect number of arguments (should be ", 0), 0u);
    if (name == "temp") return;  // it checks nothing else

    Call more = valid;
    more.nlhs = fuzz::valid_output_count(index) + 1;
    const Outcome nargout = run(plugin, more);
    EXPECT_EQ(nargout.id, lead + "nargout");
    EXPECT_EQ(nargout.message.rfind("Invalid number of output arguments (should be ", 0), 0u);

    if (const int y = y_position(name); y >= 0) {
        Call single_y = valid;
        single_y.args[y] = as_single(valid.args[y]);
        const Outcome o = run(plugin, single_y);
        EXPECT_EQ(o.id, lead + "y");
        EXPECT_EQ(o.message.rfind("y (argument " + std::to_string(y + 1) + ")", 0), 0u)
            << o.message;
    }
    if (is_model_command(name)) return;

    // The original commands: hyp, their first argument, with a row too many and then with
    // two columns, which fail the fixed size and column checks.
    const Node& hyp = valid.args[0];
    Call long_hyp = valid;
    long_hyp.args[0] = reshaped(hyp, hyp.re.size() + 1, 1);
    EXPECT_EQ(run(plugin, long_hyp).id, lead + "sizes");
    EXPECT_EQ(run(plugin, long_hyp).message, "Check input argument sizes! Quitting...");
    if (name == "sum_sqexp_kernel") return;  // hyp's columns are not checked
    Call wide_hyp = valid;
    wide_hyp.args[0] = reshaped(hyp, hyp.re.size(), 2);
    const Outcome columns = run(plugin, wide_hyp);
    EXPECT_EQ(columns.id, lead + "columns");
    EXPECT_EQ(columns.message, "All vectors passed in must be column vectors! Quitting...");
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandErrors, ::testing::ValuesIn(built_commands()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// The model commands' shape checks: the argument at fault by name, a size mismatch with both
// sides, and the legacy size text gone.
TEST(ModelCommandShapes, NameTheArgumentAndForSizesBothSides)
{
    for (const std::string name :
         {"markov_model_evidence", "markov_model_posterior", "markov_model_sampler"}) {
        const testhost::Plugin plugin = load_command(name);
        const Call valid = fuzz::valid_call(fuzz::command_index(name), fuzz::seed_params);
        const std::string lead = "markovgp:" + name + ":";
        const std::size_t n = valid.args[2].re.size();
        ASSERT_GT(n, 1u);

        Call short_y = valid;
        short_y.args[3] = reshaped(valid.args[3], n - 1, 1);
        const Outcome sizes = run(plugin, short_y);
        EXPECT_EQ(sizes.id, lead + "sizes");
        EXPECT_EQ(sizes.message, "y (argument 4) has " + std::to_string(n - 1) +
                                     " elements where x (argument 3) has " + std::to_string(n));

        Call short_pointvar = valid;
        short_pointvar.args[4] = reshaped(valid.args[2], n + 1, 1);
        const Outcome pointvar = run(plugin, short_pointvar);
        EXPECT_EQ(pointvar.id, lead + "sizes");
        EXPECT_EQ(pointvar.message, "pointvar (argument 5) has " + std::to_string(n + 1) +
                                        " elements where x (argument 3) has " + std::to_string(n));

        Call row_theta = valid;
        const Node& theta = valid.args[1];
        row_theta.args[1] = theta;
        row_theta.args[1].dims = {1, theta.re.size()};
        const Outcome columns = run(plugin, row_theta);
        EXPECT_EQ(columns.id, lead + "theta");
        EXPECT_EQ(columns.message, "theta (argument 2) must be a column vector, not 1 x " +
                                       std::to_string(theta.re.size()));
    }
}

}  // namespace
}  // namespace markovgp::testing
