// markovgp._engine: the model engine's entry points (evidence, posterior, sample, and the
// Laplace approximation for a likelihood that is not Gaussian) for Python. A thin gateway: it reads
// and checks the arguments as the model commands do (naming the argument in Python's terms),
// composes the model, chooses the approximation orders, releases the GIL for the engine call and
// hands the approximation report back, so that the package warns in Python's way. Arrays of float64
// with unit stride are read in place; others numpy converts exactly are converted; the rest are
// refused.
#include "model/composed_model.hpp"
#include "model/description.hpp"
#include "model/likelihoods/approximation.hpp"
#include "model/model_evidence.hpp"
#include "model/model_posterior.hpp"
#include "model/model_sampler.hpp"
#include "model/model_setup.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace mdl = markovgp::model;

namespace {

// Throws a Python ValueError whose text starts with the argument's name, as in "theta must be
// finite (entry 2)". Being [[noreturn]], it lets a function such as parse end in a catch block
// without a return, and code after a failed check may rely on the checked condition.
[[noreturn]] void reject(const char* name, const std::string& problem)
{
    throw py::value_error(std::string(name) + " " + problem);
}

// The index is zero-based, so it matches the index a Python caller would use on the array.
std::string entry(std::int64_t k) { return " (entry " + std::to_string(k) + ")"; }

// A read-only view of a 1-D array of doubles; `keep` owns the data or a reference to the
// caller's array.
struct Vector {
    // Holding this reference keeps the buffer alive while the engine reads `data` with the GIL
    // released. The buffer belongs to the numpy object and not to this struct, so moving a Vector
    // leaves `data` valid.
    py::array_t<double> keep;
    // Null means that the argument was not given; read_observations and read_laplace_observations
    // test this pointer, not `size`, to tell an omitted argument from one passed in.
    const double* data = nullptr;
    std::int64_t size = 0;
};

// Writes a shape as Python prints a tuple: "(3,)" for one dimension, with the trailing comma,
// "(2,3)" for two and "()" for a zero-dimensional array.
std::string shape_text(const py::array& a)
{
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
        s += std::to_string(a.shape(d)) + (a.ndim() == 1 || d + 1 < a.ndim() ? "," : "");
    return s + ")";
}

// An integer array converts exactly while every value is within 2^53.
void check_exact_integers(const py::array& a, const char* name)
{
    const py::array_t<double> as_double = py::array_t<double, py::array::forcecast>::ensure(a);
    // The test is a round trip: cast to double, cast back to the original integer type and
    // compare. 2^53 + 1 = 9007199254740993 becomes 9007199254740992 as a double, comes back
    // changed and is refused.
    const py::array back = as_double.attr("astype")(a.dtype());
    if (!py::bool_(py::module_::import("numpy").attr("array_equal")(back, a)))
        throw py::value_error(std::string(name) +
                              " holds integers that float64 cannot represent exactly");
}

// Turns any Python object into a Vector by successive refusals: None, what numpy cannot convert,
// complex, other non-numeric dtypes, wrong dimension, inexact integers. Type problems raise
// TypeError and shape or value problems ValueError. Finiteness is not checked here, because y may
// hold NaN; callers check it where they need it.
Vector read_vector(py::handle obj, const char* name)
{
    if (obj.is_none()) throw py::type_error(std::string(name) + " must be an array, not None");
    py::array a;
    try {
        // For an ndarray this yields the same array, not a copy, which is what makes reading in
        // place possible below. A list or other sequence becomes a new array, owned from here on.
        a = py::array::ensure(obj);
    } catch (const py::error_already_set&) {
    }
    if (!a) throw py::type_error(std::string(name) + " must be an array of real numbers");
    const char kind = a.dtype().kind();
    if (kind == 'c') throw py::type_error(std::string(name) + " must be real, not complex");
    // Booleans pass and become 0.0 or 1.0, which lets read_flags accept a boolean mask. Strings
    // and object arrays stop here instead of reaching the forced cast below.
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
        throw py::type_error(std::string(name) +
                             " must be an array of real numbers, not of dtype " +
                             std::string(py::str(a.dtype())));
    // A bare number becomes a zero-dimensional array, so it is refused here with the shape "()".
    if (a.ndim() != 1)
        throw py::value_error(std::string(name) + " must be one-dimensional, not of shape " +
                              shape_text(a));
    if (kind == 'i' || kind == 'u') check_exact_integers(a, name);
    Vector v;
    // Engine pointers assume that entry k lies at data[k]. A slice such as a[::2] has a stride of
    // 16 bytes and must be copied, while with zero or one entry the stride is never used, so its
    // value does not matter.
    const bool in_place = py::isinstance<py::array_t<double>>(a) &&
                          (a.shape(0) <= 1 || a.strides(0) == sizeof(double));
    if (in_place)
        v.keep = py::reinterpret_borrow<py::array_t<double>>(a);
    else
        v.keep = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    v.data = v.keep.data();
    v.size = v.keep.shape(0);
    return v;
}

// A scalar or None for the optional per-point noise (an empty vector).
Vector read_optional(py::handle obj, const char* name)
{
    // The default Vector has null `data`, the mark of an omitted argument.
    if (obj.is_none()) return {};
    return read_vector(obj, name);
}

// One row per approximate leaf: (kernel, order, error, tolerance, order meeting it or 0,
// the warning text or "" where the order meets its tolerance).
using ReportRow = std::tuple<std::string, int, double, double, int, std::string>;

// The model, its hyperparameters and the observations, checked, with the orders chosen.
struct Inputs {
    mdl::ParsedModel parsed;
    std::unique_ptr<mdl::ComposedModel> model;
    // These own the memory behind the raw pointers in `data`, so an Inputs object has to live
    // until the engine call has returned.
    Vector description, theta, x, y, pointvar;
    // Borrowed pointers into x, y and pointvar above. They stay valid when Inputs is returned by
    // value, since the numpy buffers do not move with it.
    mdl::Observations data;
    std::vector<ReportRow> report;
};

mdl::ParsedModel parse(const Vector& description)
{
    // Empty input gets its own message before the parser is asked; the parser's own refusals are
    // reworded below as problems of the description.
    if (description.size == 0) reject("description", "must not be empty");
    try {
        return mdl::parse_description(description.data, description.size);
    } catch (const mdl::ModelError& e) {
        reject("description", std::string("is not a model: ") + e.what());
    }
}

// With signed_sites, pointvar holds a likelihood's site variances: finite, of either sign.
void read_observations(Inputs& in, py::handle x, py::handle y, py::handle pointvar,
                       bool signed_sites)
{
    in.x = read_vector(x, "x");
    in.y = read_vector(y, "y");
    in.pointvar = read_optional(pointvar, "pointnoise");
    // The lengths must agree before the loop, which indexes y with the positions of x.
    if (in.y.size != in.x.size)
        reject("y", "must have as many entries as x (" + std::to_string(in.x.size) + "), not " +
                        std::to_string(in.y.size));
    for (std::int64_t k = 0; k < in.x.size; ++k) {
        // This comes before the order test because any comparison with NaN is false: a NaN in x
        // would otherwise pass as sorted.
        if (!std::isfinite(in.x.data[k])) reject("x", "must be finite" + entry(k));
        // Equal neighbours are accepted, so repeated inputs are allowed: 1, 2, 2, 3 passes, while
        // 1, 3, 2 is refused at entry 2.
        if (k > 0 && in.x.data[k] < in.x.data[k - 1])
            reject("x", "must be sorted in non-decreasing order" + entry(k));
        // Only infinities are refused, since NaN is the mark of a missing target.
        if (std::isinf(in.y.data[k]))
            reject("y", "must be finite or NaN for a missing target" + entry(k));
    }
    if (in.pointvar.data) {
        if (in.pointvar.size != in.x.size)
            reject("pointnoise", "must have one variance per input (" + std::to_string(in.x.size) +
                                     "), not " + std::to_string(in.pointvar.size));
        for (std::int64_t k = 0; k < in.x.size; ++k) {
            const double r = in.pointvar.data[k];
            // The conditional binds more loosely than ||, so the unsigned case is the whole of
            // `!(r >= 0) || !std::isfinite(r)`. Writing !(r >= 0) instead of r < 0 also catches
            // NaN; the second half catches +infinity. A variance of -0.5 passes only with
            // signed_sites.
            if (signed_sites ? !std::isfinite(r) : !(r >= 0) || !std::isfinite(r))
                reject("pointnoise", std::string(signed_sites ? "must hold finite site variances"
                                                              : "must hold finite variances >= 0") +
                                         entry(k));
        }
    } else if (signed_sites && in.x.size > 0) {
        // Sites have no default to fall back on, so None is accepted with signed_sites only when
        // there are no training inputs.
        reject("pointnoise", "must hold the sites' variances where signed_sites is True");
    }
    // Set last, once the arrays have been checked. A null pointvar pointer carries "no per-point
    // noise" on to the engine.
    in.data = {in.x.data, in.y.data, in.pointvar.data, in.x.size};
}

// The span of the training inputs (sorted) and the test inputs together.
double input_span(const mdl::Observations& data, const Vector* xs)
{
    // Training inputs are sorted, so their first and last entries are the extremes. With none, the
    // infinities are the neutral start for min and max.
    double least = data.count > 0 ? data.x[0] : INFINITY;
    double most = data.count > 0 ? data.x[data.count - 1] : -INFINITY;
    // Test inputs may come in any order, so each is looked at. Training inputs from 0 to 10 with
    // test inputs -2, 4 and 13 give a span of 13 - (-2) = 15.
    if (xs)
        for (std::int64_t k = 0; k < xs->size; ++k) {
            least = std::min(least, xs->data[k]);
            most = std::max(most, xs->data[k]);
        }
    // With no inputs at all `most` is -INFINITY and `least` is INFINITY; the comparison then
    // yields 0 instead of an infinite negative span. A single distinct input also gives 0.
    return most > least ? most - least : 0;
}

// Replaces the model composed by read_description with one whose approximation orders suit this
// theta and span. It must run after theta has been checked and the span is known, and before
// anything keeps a reference to *in.model.
void choose_orders(Inputs& in, double span)
{
    try {
        in.model = std::make_unique<mdl::ComposedModel>(
            mdl::model_at_chosen_orders(in.parsed, in.theta.data, span));
    } catch (const mdl::ModelError& e) {
        reject("theta", e.what());
    }
}

// The description read, parsed and composed, into the inputs of either kind of call.
template <class In>
void read_description(In& in, py::handle description)
{
    // Works for both Inputs and LaplaceInputs because it touches only `description`, `parsed` and
    // `model`, which the two share by name. Composing here, before theta is read, lets a bad
    // description be reported as such and not as a bad theta.
    in.description = read_vector(description, "description");
    in.parsed = parse(in.description);
    try {
        in.model = std::make_unique<mdl::ComposedModel>(in.parsed);
    } catch (const mdl::ModelError& e) {
        reject("description", std::string("is not a model: ") + e.what());
    }
}

// Runs the checks for evidence, posterior and sample in an order where each step relies on the one
// before: the description fixes theta's length, theta and the sorted x fix the orders, and the
// orders fix the model that the noise check and the engine use. The first problem found is the one
// reported.
Inputs read_inputs(py::handle description, py::handle theta, py::handle x, py::handle y,
                   py::handle pointvar, const Vector* xs, bool signed_sites = false)
{
    Inputs in;
    read_description(in, description);
    in.theta = read_vector(theta, "theta");
    // The extra entry is the noise variance, which comes last: a model with 3 hyperparameters
    // takes 4 entries, the noise variance being theta[3].
    const int K = in.parsed.param_count + 1;
    if (in.theta.size != K)
        reject("theta", "must have " + std::to_string(K) + " entries: the model's " +
                            std::to_string(in.parsed.param_count) +
                            " hyperparameters and the noise variance");
    for (int k = 0; k < K; ++k)
        if (!std::isfinite(in.theta.data[k])) reject("theta", "must be finite" + entry(k));
    if (in.theta.data[K - 1] < 0) reject("theta", "must end with a noise variance >= 0");
    try {
        // Applied to the first composed model so that hyperparameters out of range are refused
        // before orders are chosen from them.
        in.model->set_params(in.theta.data);
    } catch (const mdl::ModelError& e) {
        reject("theta", std::string("is out of range: ") + e.what());
    }
    read_observations(in, x, y, pointvar, signed_sites);
    const double span = input_span(in.data, xs);
    choose_orders(in, span);
    // Uses the model at its chosen orders, so it has to follow choose_orders. The function answers
    // with a text, empty when there is nothing to report, and not with an exception.
    const std::string problem =
        mdl::noise_free_parts_problem(*in.model, in.theta.data, in.data, span);
    if (!problem.empty()) reject("theta", problem);
    // A leaf that misses its tolerance does not fail the call: its row carries the warning text to
    // Python beside the results.
    for (const mdl::Approximation& a : mdl::approximations(in.parsed.root, in.theta.data, span))
        in.report.emplace_back(a.kernel, a.order, a.error, a.leaf->tolerance, a.required,
                               mdl::approximation_warning(a));
    return in;
}

Vector read_test_inputs(py::handle xs)
{
    Vector v = read_vector(xs, "xs");
    // Unlike x, the test inputs need not be sorted, but a NaN or infinity would upset the span
    // computed from them.
    for (std::int64_t k = 0; k < v.size; ++k)
        if (!std::isfinite(v.data[k])) reject("xs", "must be finite" + entry(k));
    return v;
}

// One flag per test input (or None for none): where true, the derivative is asked for.
std::vector<char> read_flags(py::handle flags, std::int64_t count)
{
    // An empty vector stands for "no derivatives"; flag_pointer turns it into a null pointer.
    if (flags.is_none()) return {};
    const Vector v = read_vector(flags, "derivative");
    if (v.size != count)
        reject("derivative", "must have one flag per test input (" + std::to_string(count) +
                                 "), not " + std::to_string(v.size));
    // A vector of char is used because std::vector<bool> packs its bits and has no array of bool
    // to point at.
    std::vector<char> out(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) {
        // The values were read as doubles, so True and 1 both arrive as 1.0, and anything in
        // between, such as 0.5, is refused instead of being rounded.
        if (v.data[k] != 0 && v.data[k] != 1) reject("derivative", "must hold 0 or 1" + entry(k));
        out[k] = v.data[k] == 1;
    }
    return out;
}

std::vector<int> read_parts(const std::vector<int>& parts, const mdl::TermOrigins& origins)
{
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (parts[k] < 0 || parts[k] >= origins.part_count)
            reject("component", "must hold part indices from 0 to " +
                                    std::to_string(origins.part_count - 1) + entry(k));
        // Looks only at the entries before k, so the second mention is the one reported: for 0, 2,
        // 0 that is entry 2. The scan is quadratic in the number of parts named.
        if (std::count(parts.begin(), parts.begin() + k, parts[k]) > 0)
            reject("component", "must not name a part twice" + entry(k));
    }
    return parts;
}

// Refuses a selection that cannot give what the test inputs ask of it.
void check_selection(Inputs& in, const mdl::TermOrigins& origins, const std::vector<int>& parts,
                     const std::vector<char>& flags)
{
    // The returned observations are discarded; the calls are made for the ModelError they may
    // throw. Probing before the engine call matters for the message, as posterior and sample
    // report any refusal from the engine itself under "pointnoise".
    try {
        mdl::selected_observation(*in.model, origins, in.theta.data, parts, false);
        // The derivative form is tried only when at least one test input asks for it, so a kernel
        // without derivatives still serves plain predictions.
        if (std::find(flags.begin(), flags.end(), 1) != flags.end())
            mdl::selected_observation(*in.model, origins, in.theta.data, parts, true);
    } catch (const mdl::ModelError& e) {
        reject("derivative", std::string("asks for what the kernel cannot give: ") + e.what());
    }
}

// The pointer borrows from `flags`, which must outlive the engine call. read_flags stores only 0
// or 1 in each char, the values a bool may hold.
const bool* flag_pointer(const std::vector<char>& flags)
{
    static_assert(sizeof(bool) == sizeof(char), "flags are read as bool");
    return flags.empty() ? nullptr : reinterpret_cast<const bool*>(flags.data());
}

py::tuple evidence(py::handle description, py::handle theta, py::handle x, py::handle y,
                   py::handle pointvar, bool gradient)
{
    Inputs in = read_inputs(description, theta, x, y, pointvar, nullptr);
    // Allocated while the GIL is held, and the raw pointer is taken now, because no Python object
    // may be touched in the released section. A null `g` tells the engine that no gradient is
    // wanted.
    py::array_t<double> grad(gradient ? in.theta.size : 0);
    double* g = gradient ? grad.mutable_data() : nullptr;
    double value = 0;
    {
        py::gil_scoped_release unlocked;
        // A ModelError thrown here is not caught: unwinding takes the GIL back first, and the
        // exception registered with the module turns it into a Python ModelError.
        value = mdl::model_evidence(*in.model, in.theta.data, in.data, g);
    }
    // Finite inputs give a finite evidence in exact arithmetic; a filter that lost every digit is
    // refused, not returned.
    if (!std::isfinite(value))
        reject("theta",
               "is out of range: the evidence cannot be computed in double precision at these "
               "hyperparameters (a prior variance too many orders of magnitude beyond the data's, "
               "such as a linear trend's slope variance of 1e300 at unit gaps)");
    return py::make_tuple(value, gradient ? py::object(grad) : py::object(py::none()), in.report);
}

// The observations as the posterior's passes read them: a user's noise, or with signed_sites a
// likelihood's sites of either sign.
mdl::ObservationModel sites_of(const Inputs& in, bool signed_sites)
{
    // Called while the GIL is released, so it must stay free of Python calls; it reads only the
    // raw pointers inside `in`. Both callers run it inside their try block, so a ModelError from
    // it becomes a message too.
    const mdl::ObservationModel noise = mdl::gaussian_noise(*in.model, in.theta.data, in.data);
    return signed_sites ? noise.with_signed_variances() : noise;
}

py::tuple posterior(py::handle description, py::handle theta, py::handle x, py::handle y,
                    py::handle pointvar, py::handle xs, py::handle derivative,
                    const std::vector<int>& component, bool covariance, bool signed_sites)
{
    // Read before the other inputs because read_inputs needs the test inputs for the span. `test`
    // also owns the memory that out.x points at, so it has to live until the engine returns.
    const Vector test = read_test_inputs(xs);
    Inputs in = read_inputs(description, theta, x, y, pointvar, &test, signed_sites);
    const mdl::TermOrigins origins = mdl::term_origins(in.parsed);
    const std::vector<char> flags = read_flags(derivative, test.size);
    const std::vector<int> parts = read_parts(component, origins);
    // Checked before the M x M array is allocated, as its size grows with the square: 10,000 test
    // inputs would take 10^8 doubles, or 800 MB. Without the covariance the number of test inputs
    // is not limited here.
    if (covariance && test.size > mdl::max_covariance_inputs)
        reject("xs", "has " + std::to_string(test.size) +
                         " test inputs: their covariance is given for at most " +
                         std::to_string(mdl::max_covariance_inputs));
    check_selection(in, origins, parts, flags);

    const py::ssize_t M = test.size;
    py::array_t<double> mean(M), variance(M);
    py::array_t<double, py::array::f_style> cov(covariance ? std::vector<py::ssize_t>{M, M}
                                                           : std::vector<py::ssize_t>{0, 0});
    // Everything in it is borrowed: the engine writes straight into the numpy arrays made above,
    // so the results are returned without another copy.
    mdl::Predictions out;
    out.x = test.data;
    out.count = M;
    out.derivative = flag_pointer(flags);
    out.mean = mean.mutable_data();
    out.variance = variance.mutable_data();
    out.covariance = covariance ? cov.mutable_data() : nullptr;
    std::string refused;
    {
        py::gil_scoped_release unlocked;
        try {
            mdl::model_posterior(*in.model, origins, in.theta.data, sites_of(in, signed_sites),
                                 parts, out);
        } catch (const mdl::ModelError& e) {
            refused = e.what();
        }
    }
    // Raised only after the block has ended and the GIL is held again. An empty text means that
    // the engine finished.
    if (!refused.empty()) reject("pointnoise", "is refused: " + refused);
    return py::make_tuple(mean, variance, covariance ? py::object(cov) : py::object(py::none()),
                          in.report);
}

py::tuple sample(py::handle description, py::handle theta, py::handle x, py::handle y,
                 py::handle pointvar, py::handle xs, py::handle derivative,
                 const std::vector<int>& component, std::int64_t paths, std::int64_t seed,
                 bool signed_sites)
{
    const Vector test = read_test_inputs(xs);
    // Both ranges are tested on the 64-bit values before anything is allocated or narrowed; the
    // seed's limit is what makes the cast to 32 bits below lossless.
    if (paths < 0 || paths > 2147483647) reject("n_samples", "must be a whole number 0 to 2^31-1");
    if (seed < 0 || seed > 4294967295LL) reject("seed", "must be a whole number 0 to 2^32-1");
    Inputs in = read_inputs(description, theta, x, y, pointvar, &test, signed_sites);
    const mdl::TermOrigins origins = mdl::term_origins(in.parsed);
    const std::vector<char> flags = read_flags(derivative, test.size);
    const std::vector<int> parts = read_parts(component, origins);
    check_selection(in, origins, parts, flags);

    // Column s of the engine's count x S result is path s: as a C-ordered S x count array, row
    // s is that path.
    py::array_t<double> out({static_cast<py::ssize_t>(paths), static_cast<py::ssize_t>(test.size)});
    mdl::PathRequest request;
    request.x = test.data;
    request.count = test.size;
    request.derivative = flag_pointer(flags);
    request.paths = paths;
    request.seed = static_cast<std::uint32_t>(seed);
    request.out = out.mutable_data();
    std::string refused;
    {
        py::gil_scoped_release unlocked;
        try {
            mdl::model_sampler(*in.model, origins, in.theta.data, sites_of(in, signed_sites), parts,
                               request);
        } catch (const mdl::ModelError& e) {
            refused = e.what();
        }
    }
    if (!refused.empty()) reject("pointnoise", "is refused: " + refused);
    return py::make_tuple(out, in.report);
}

// The likelihood's row for a code, or a ValueError listing the codes.
const mdl::LikelihoodRow& read_likelihood(std::int64_t code)
{
    const mdl::LikelihoodRow* row =
        std::abs(code) < 1000000 ? mdl::find_likelihood(static_cast<int>(code)) : nullptr;
    if (row == nullptr) {
        std::string codes;
        for (const mdl::LikelihoodRow& r : mdl::likelihood_table())
            codes += (codes.empty() ? "" : ", ") + std::to_string(r.code) + " " + r.name;
        reject("likelihood", "must be a likelihood code: " + codes);
    }
    return *row;
}

// A Laplace call's arguments, checked as markov_model_laplace checks them; `extra` is named by
// what the likelihood reads ("exposure", "trials").
struct LaplaceInputs {
    mdl::ParsedModel parsed;
    std::unique_ptr<mdl::ComposedModel> model;
    // Points at the row found by read_likelihood; it decides theta's length, whether `extra` may
    // be given and which checks the targets go through.
    const mdl::LikelihoodRow* row = nullptr;
    Vector description, theta, x, y, extra;
    // Borrowed pointers into x, y and extra, under the same lifetime rule as the observations in
    // Inputs.
    mdl::LikelihoodData data;
    std::vector<ReportRow> report;
};

void read_laplace_theta(LaplaceInputs& in, py::handle theta)
{
    in.theta = read_vector(theta, "theta");
    const int kernel_count = in.parsed.param_count;
    const auto own = static_cast<int>(in.row->params.size());
    // There is no noise variance in this layout: the likelihood's own parameters follow the
    // kernel's directly. With 3 kernel hyperparameters and 2 for the likelihood, theta has 5
    // entries and the likelihood's begin at theta[3].
    if (in.theta.size != kernel_count + own)
        reject("theta", "must have " + std::to_string(kernel_count + own) +
                            " entries: the model's " + std::to_string(kernel_count) +
                            " hyperparameters and the " + in.row->name + " likelihood's " +
                            std::to_string(own));
    for (std::int64_t k = 0; k < in.theta.size; ++k)
        if (!std::isfinite(in.theta.data[k])) reject("theta", "must be finite" + entry(k));
    try {
        in.model->set_params(in.theta.data);
        mdl::check_likelihood_params(*in.row, in.theta.data + kernel_count);
    } catch (const mdl::ModelError& e) {
        reject("theta", std::string("is out of range: ") + e.what());
    }
}

// Checks in three passes, x first, then the targets alone, then the extras and each pair, so the
// joint check can count on both of its values having passed their own. A bad x at entry 9 is
// therefore reported before a bad y at entry 2.
void read_laplace_observations(LaplaceInputs& in, py::handle x, py::handle y, py::handle extra)
{
    const mdl::LikelihoodRow& row = *in.row;
    in.x = read_vector(x, "x");
    in.y = read_vector(y, "y");
    if (in.y.size != in.x.size)
        reject("y", "must have as many entries as x (" + std::to_string(in.x.size) + "), not " +
                        std::to_string(in.y.size));
    // An unwanted extra is refused and not ignored, so that a caller does not believe it had an
    // effect.
    if (!extra.is_none() && row.extra == nullptr)
        reject("extra", std::string("must be None for the ") + row.name +
                            " likelihood, which reads no per-point value");
    const char* extra_name = row.extra != nullptr ? row.extra : "extra";
    in.extra = read_optional(extra, extra_name);
    if (in.extra.data && in.extra.size != in.x.size)
        reject(extra_name, "must have one value per input (" + std::to_string(in.x.size) +
                               "), not " + std::to_string(in.extra.size));
    for (std::int64_t k = 0; k < in.x.size; ++k) {
        if (!std::isfinite(in.x.data[k])) reject("x", "must be finite" + entry(k));
        if (k > 0 && in.x.data[k] < in.x.data[k - 1])
            reject("x", "must be sorted in non-decreasing order" + entry(k));
    }
    for (std::int64_t k = 0; k < in.x.size; ++k) {
        const double target = in.y.data[k];
        // NaN marks a missing target and skips both the target's check and the joint one; its
        // extra value, if given, is still checked below. Infinite targets are left to the
        // likelihood's own rule.
        if (!std::isnan(target))
            if (const char* problem = row.target_problem(target))
                reject("y",
                       std::string(problem) + " for the " + row.name + " likelihood" + entry(k));
    }
    for (std::int64_t k = 0; k < in.x.size; ++k) {
        // Without extras every point has one trial.
        const double value = in.extra.data ? in.extra.data[k] : 1;
        if (in.extra.data)
            if (const char* problem = row.extra_problem(value))
                reject(extra_name, problem + entry(k));
        if (!std::isnan(in.y.data[k]))
            if (const char* problem = row.joint_problem(in.y.data[k], value))
                reject("y", problem + entry(k));
    }
    in.data = {in.x.data, in.y.data, in.extra.data, in.x.size};
}

LaplaceInputs read_laplace_inputs(py::handle description, py::handle theta, py::handle x,
                                  py::handle y, std::int64_t likelihood, py::handle extra)
{
    LaplaceInputs in;
    // The likelihood comes first because reading theta and the observations both depend on its
    // row.
    in.row = &read_likelihood(likelihood);
    read_description(in, description);
    read_laplace_theta(in, theta);
    read_laplace_observations(in, x, y, extra);
    // A temporary view that lets input_span be reused; only x and count are filled in, the two
    // fields it reads. There are no test inputs, since the latent mean and variance are returned
    // at x itself.
    mdl::Observations inputs;
    inputs.x = in.data.x;
    inputs.count = in.data.count;
    const double span = input_span(inputs, nullptr);
    try {
        // Replaces the first composed model, which served to check the description and theta, with
        // the one the engine will run.
        in.model = std::make_unique<mdl::ComposedModel>(
            mdl::model_at_chosen_orders(in.parsed, in.theta.data, span));
    } catch (const mdl::ModelError& e) {
        reject("theta", e.what());
    }
    for (const mdl::Approximation& a : mdl::approximations(in.parsed.root, in.theta.data, span))
        in.report.emplace_back(a.kernel, a.order, a.error, a.leaf->tolerance, a.required,
                               mdl::approximation_warning(a));
    return in;
}

// Copies the values into an array that numpy owns, since the engine's vectors are destroyed when
// laplace returns. It creates a Python object, so the GIL must be held.
py::array_t<double> array_of(const std::vector<double>& values)
{
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::tuple laplace(py::handle description, py::handle theta, py::handle x, py::handle y,
                  std::int64_t likelihood, py::handle extra, bool gradient, bool bound)
{
    LaplaceInputs in = read_laplace_inputs(description, theta, x, y, likelihood, extra);
    // The likelihood's parameters are a pointer into theta past the kernel's entries, so `in` must
    // outlive `lik`.
    const mdl::Likelihood lik{in.row, in.theta.data + in.parsed.param_count};
    mdl::ApproximationOptions options;
    options.gradient = gradient;
    // Asking for the bound with another likelihood is an error, not a silent fallback to the
    // Laplace approximation.
    if (bound && in.row->code != mdl::kStudentT)
        reject("bound", std::string("is the studentt likelihood's variational bound, not the ") +
                            in.row->name + " likelihood's");
    options.bound = bound;
    mdl::LaplaceResult r;
    // The engine's refusal leaves the released section as a message: the GIL is held again
    // before any Python exception is made.
    std::string refused, refused_id;
    {
        py::gil_scoped_release unlocked;
        try {
            r = mdl::approximate_likelihood(*in.model, in.theta.data, lik, in.data, options);
        } catch (const mdl::ModelError& e) {
            refused = e.what();
            refused_id = e.id();
        }
    }
    const std::string hint = in.row->code == mdl::kStudentT && !bound
                                 ? " (bound=True takes the variational bound instead)"
                                 : "";
    // Tested before the general refusal, because a gradient refusal also fills `refused` and would
    // otherwise be blamed on theta. The id, not the wording of the message, decides which argument
    // is named.
    if (refused_id == "gradient") reject("gradient", "is not available: " + refused + hint);
    if (!refused.empty()) {
        // An iteration that does not converge is the hyperparameters' fault.
        reject("theta", "is out of range: " + refused + hint);
    }
    return py::make_tuple(r.neg_log_evidence,
                          gradient ? py::object(array_of(r.gradient)) : py::object(py::none()),
                          array_of(r.mean), array_of(r.variance), array_of(r.site_target),
                          array_of(r.site_variance), in.report);
}

}  // namespace

PYBIND11_MODULE(_engine, m)
{
    m.doc() =
        "The markovgp model engine: evidence, posterior and paths of a kernel description, "
        "and the Laplace approximation under a likelihood.";
    // ModelError derives from ValueError on the Python side, so a caller catching ValueError gets
    // both the argument checks' refusals and the errors that evidence lets through.
    py::register_exception<mdl::ModelError>(m, "ModelError", PyExc_ValueError);
    m.def("evidence", &evidence, py::arg("description"), py::arg("theta"), py::arg("x"),
          py::arg("y"), py::arg("pointnoise"), py::arg("gradient"),
          "(-log evidence, its gradient in theta or None, approximation report)");
    m.def("posterior", &posterior, py::arg("description"), py::arg("theta"), py::arg("x"),
          py::arg("y"), py::arg("pointnoise"), py::arg("xs"), py::arg("derivative"),
          py::arg("component"), py::arg("covariance"), py::arg("signed_sites") = false,
          "(mean, variance, covariance or None, approximation report)");
    m.def("sample", &sample, py::arg("description"), py::arg("theta"), py::arg("x"), py::arg("y"),
          py::arg("pointnoise"), py::arg("xs"), py::arg("derivative"), py::arg("component"),
          py::arg("paths"), py::arg("seed"), py::arg("signed_sites") = false,
          "(paths as an S x M array, approximation report)");
    m.def("laplace", &laplace, py::arg("description"), py::arg("theta"), py::arg("x"), py::arg("y"),
          py::arg("likelihood"), py::arg("extra"), py::arg("gradient"), py::arg("bound") = false,
          "(-log q(y), its gradient in theta or None, latent mean and variance at x, the "
          "sites' targets and variances, approximation report)");
    // Exported so that Python code can read the limit that posterior enforces without repeating
    // the number.
    m.attr("max_covariance_inputs") = mdl::max_covariance_inputs;
}
