// The kernels of the model algebra, one row each: what the engine builds for a code and what the
// toolbox, the commands' help and the tests know of it. make_leaf, required_option and the model
// description read this table, and the toolbox reads it through markov_model_kernels.m, which
// the build writes from it (model/generator/); a kernel is one leaf source and one row here.
#pragma once

#include "model/leaf.hpp"

#include <memory>
#include <string>
#include <vector>

namespace markovgp::model {

// A hyperparameter as the toolbox names it (mgp_kernel's values, "matern32.ell") and what it is
// to a fit, which starts and bounds it by that: a length-scale "ell", a variance "s2", a
// "period", the periodic kernel's length-scale "pell" (relative to its period), a shape "alpha",
// an angular frequency "omega0", a quality factor "Q", a mean level's variance "level", a linear
// trend's "offset" and "slope" variances.
struct Hyperparameter {
    const char* name;
    const char* kind;
};

// The approximation order of an approximate kernel: the word the toolbox and the warnings use
// for it ("order", "terms", "harmonics") and its range there; unit nullptr for an exact kernel.
struct OrderOption {
    const char* unit = nullptr;
    int lowest = 0;
    int highest = 0;
};

struct KernelRow {
    int code;                          // the model description's code
    const char* name;                  // as the toolbox spells it, and Leaf::name()
    std::vector<const char*> aliases;  // further spellings mgp_kernel takes
    std::vector<Hyperparameter> params;
    OrderOption order;
    bool stationary;      // Leaf::stationary(): only such a kernel may be a factor of a product
    bool differentiable;  // Leaf::differentiable(): its paths have a mean-square derivative
    // The leaf for a description's option (0: the kernel's default).
    std::unique_ptr<Leaf> (*make)(int option);
    // Approximate kernels: the smallest option meeting tol over lags 0 .. span (leaf.hpp).
    int (*required)(const double* theta, double span, double tol);
    // Approximate kernels: an option in words, "order 12", "33 harmonics", "8 terms of order 6".
    std::string (*option_text)(int option);
};

// Every kernel, by increasing code.
const std::vector<KernelRow>& kernel_table();
// The row of a code, nullptr for a code that names no kernel.
const KernelRow* find_kernel(int code);

}  // namespace markovgp::model
