// Shared pieces of the test-host suites: loading a command by file name and passing models.
#pragma once

#include "dense_reference.hpp"
#include "testhost.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace markovgp::testing {

inline testhost::Plugin load_command(const std::string& name)
{
    return testhost::Plugin(std::string(MEX_DIR) + "/" + name + ".mex");
}

// The commands this tree builds, as CMake lists them.
inline std::vector<std::string> built_commands()
{
    std::vector<std::string> names;
    std::istringstream list(MARKOVGP_BUILT_COMMANDS);
    for (std::string name; std::getline(list, name, ',');)
        if (!name.empty()) names.push_back(name);
    return names;
}

inline testhost::Array square(const std::vector<double>& column_major, int dim)
{
    return testhost::matrix(static_cast<std::size_t>(dim), static_cast<std::size_t>(dim),
                            column_major);
}

inline testhost::Array matrix_cell(const std::vector<std::vector<double>>& entries, int dim)
{
    std::vector<testhost::Array> cells;
    for (const auto& e : entries) cells.push_back(square(e, dim));
    return testhost::cell_of(std::move(cells));
}

// Runs a call that must fail and returns its message; the host must see no misuse.
inline std::string failure_message(const testhost::Plugin& plugin, int nlhs,
                                   std::vector<testhost::ArrayRef> inputs)
{
    const testhost::CallResult r = plugin.call(nlhs, std::move(inputs));
    EXPECT_FALSE(r.ok) << r;
    EXPECT_FALSE(r.escaped_exception) << r;
    EXPECT_FALSE(r.inputs_modified) << r;
    EXPECT_TRUE(r.violations.empty()) << r;
    return r.error;
}

}  // namespace markovgp::testing
