// The engine's limits that the toolbox checks itself and its help texts state are the engine's
// values: each is written once in C++ and once in toolbox/private/mgp_limits.m, which the
// toolbox reads, and a change to one side alone fails here.
#include "model/description.hpp"
#include "model/model_posterior.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace markovgp::model {
namespace {

std::string source_file(const std::string& path)
{
    std::ifstream in(std::string(MARKOVGP_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number after `pattern` in the file (-1 when it is not there), with every occurrence the
// same.
long long stated(const std::string& path, const std::string& pattern)
{
    const std::string text = source_file(path);
    const std::regex re(pattern + "([0-9]+)");
    long long value = -1;
    for (std::sregex_iterator m(text.begin(), text.end(), re), end; m != end; ++m) {
        const long long v = std::stoll((*m)[1]);
        EXPECT_TRUE(value < 0 || v == value) << path << " states both " << value << " and " << v;
        value = v;
    }
    return value;
}

TEST(Limits, ToolboxAndHelpTextsStateTheEnginesLimits)
{
    struct Statement {
        const char* path;
        const char* pattern;
        long long engine;
    };
    const Statement statements[] = {
        {"toolbox/private/mgp_limits.m", "'covariance_inputs', ", max_covariance_inputs},
        {"toolbox/help/markov_model_posterior.m", "for at most ", max_covariance_inputs},
        {"toolbox/mgp_predict.m", "at most ", max_covariance_inputs},
        {"toolbox/private/mgp_limits.m", "'tolerance_digits', ", kMostToleranceDigits},
        {"toolbox/mgp_kernel.m", "from 1e-1 to 1e-", kMostToleranceDigits},
    };
    for (const Statement& s : statements)
        EXPECT_EQ(stated(s.path, s.pattern), s.engine) << s.path << ": " << s.pattern;
}

}  // namespace
}  // namespace markovgp::model
