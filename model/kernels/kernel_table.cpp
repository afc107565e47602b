/*
 * Keeps the kernels as rows of data and answers questions about a code by looking up its row.
 * kernel_table builds the rows once, find_kernel scans them, and make_leaf and required_option
 * call the function pointers of the row found. The helpers in the unnamed namespace give factories
 * and option texts the signatures those pointers need. For an unknown code make_leaf throws, while
 * required_option returns 0.
 */
#include "model/kernels/kernel_table.hpp"

#include "model/kernels/kernels.hpp"

namespace markovgp::model {

namespace {

const std::vector<Hyperparameter> length_variance = {{"ell", "ell"}, {"s2", "s2"}};

std::string order_words(int option) { return "order " + std::to_string(option); }

std::string harmonics_words(int option) { return std::to_string(option) + " harmonics"; }

// The Matern of smoothness p + 1/2; every option is 0 for it (the description checks that).
template <int P>
std::unique_ptr<Leaf> matern(int /*option*/)
{
    return make_matern(P);
}

// Lets a factory without parameters fill a row's make pointer, which takes an int. The factory is
// a template argument, so each one yields a plain function of its own; the option is dropped.
template <std::unique_ptr<Leaf> (*Make)()>
std::unique_ptr<Leaf> without_option(int /*option*/)
{
    return Make();
}

}  // namespace

// The rows are a function-local static, built on the first call and constant from then on, so the
// pointers find_kernel returns stay valid. The initialisers go by position: two booleans in the
// wrong order would still compile. 127 harmonics take 2 * 127 + 1 = 255 states, where 128 would
// take 257.
const std::vector<KernelRow>& kernel_table()
{
    // One kernel a row, its fields in the order of KernelRow. The periodic kernel's highest
    // harmonic count is the engine's largest state (256): 2 per harmonic and 1 for the mean level.
    // clang-format off
    static const std::vector<KernelRow> rows = {
        {kMatern12, "matern12", {}, length_variance, {}, true, false,
         matern<0>, nullptr, nullptr},
        {kMatern32, "matern32", {}, length_variance, {}, true, true,
         matern<1>, nullptr, nullptr},
        {kMatern52, "matern52", {}, length_variance, {}, true, true,
         matern<2>, nullptr, nullptr},
        {kMatern72, "matern72", {}, length_variance, {}, true, true,
         matern<3>, nullptr, nullptr},
        {kSquaredExponential, "sqexp", {"se", "rbf"}, length_variance, {"order", 2, 20}, true, true,
         make_squared_exponential, squared_exponential_required_option, order_words},
        {kRationalQuadratic, "ratquad", {"rq"}, {{"ell", "ell"}, {"s2", "s2"}, {"alpha", "alpha"}},
         {"terms", 2, 20}, true, true,
         make_rational_quadratic, rational_quadratic_required_option, rational_quadratic_option_text},
        {kPeriodic, "periodic", {}, {{"period", "period"}, {"ell", "pell"}, {"s2", "s2"}},
         {"harmonics", 1, 127}, true, true,
         make_periodic, periodic_required_option, harmonics_words},
        {kOscillator, "oscillator", {}, {{"omega0", "omega0"}, {"Q", "Q"}, {"s2", "s2"}}, {},
         true, true, without_option<make_oscillator>, nullptr, nullptr},
        {kCosine, "cosine", {}, {{"period", "period"}, {"s2", "s2"}}, {}, true, true,
         without_option<make_cosine>, nullptr, nullptr},
        {kConstant, "constant", {"bias"}, {{"s2", "level"}}, {}, true, true,
         without_option<make_constant>, nullptr, nullptr},
        {kLinear, "linear", {}, {{"offset", "offset"}, {"slope", "slope"}}, {}, false, true,
         without_option<make_linear>, nullptr, nullptr},
    };
    // clang-format on
    return rows;
}

const KernelRow* find_kernel(int code)
{
    for (const KernelRow& row : kernel_table())
        if (row.code == code) return &row;
    return nullptr;
}

std::unique_ptr<Leaf> make_leaf(int code, int option)
{
    const KernelRow* row = find_kernel(code);
    if (row == nullptr) throw ModelError("unknown kernel code " + std::to_string(code));
    // The option is passed on as given, without a check against the row's order range.
    return row->make(option);
}

int required_option(int code, const double* leaf_theta, double span, double tol)
{
    const KernelRow* row = find_kernel(code);
    // An exact kernel has no required function, so it gives 0 just as an unknown code does.
    return row != nullptr && row->required != nullptr ? row->required(leaf_theta, span, tol) : 0;
}

}  // namespace markovgp::model
