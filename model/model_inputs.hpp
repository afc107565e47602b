// The inputs every model command reads the same way: the model description and its
// hyperparameters, the sorted inputs, the targets and the optional per-point noise, checked
// before any output is created. Included by the model commands' gateways only.
#pragma once

#include "host/gateway.hpp"
#include "model/description.hpp"
#include "model/model_evidence.hpp"
#include "model/model_posterior.hpp"
#include "model/model_setup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace markovgp::gateways {

namespace mdl = markovgp::model;

namespace model_inputs_detail {

// An argument at fault, identified by `id` (by default its name).
[[noreturn]] inline void reject_as(const char* id, int arg, const char* name,
                                   const std::string& problem)
{
    throw host::ArgumentError(
        id, std::string(name) + " (argument " + std::to_string(arg + 1) + ") " + problem);
}

[[noreturn]] inline void reject(int arg, const char* name, const std::string& problem)
{
    reject_as(name, arg, name, problem);
}

inline mdl::ParsedModel parse(host::Call& call, int arg)
{
    const std::int64_t n = call.rows(arg);
    if (n == 0) reject(arg, "model", "must not be empty");
    const double* d = call.real_values(arg, "model", n);
    try {
        return mdl::parse_description(d, n);
    } catch (const mdl::ModelError& e) {
        reject(arg, "model", std::string("is not a model: ") + e.what());
    }
}

// The model the tree describes; a tree the engine cannot compose (a non-stationary factor of a
// product, a state too large) is the caller's fault too.
inline mdl::ComposedModel compose(int arg, const mdl::ParsedModel& parsed)
{
    try {
        return mdl::ComposedModel(parsed);
    } catch (const mdl::ModelError& e) {
        reject(arg, "model", std::string("is not a model: ") + e.what());
    }
}

}  // namespace model_inputs_detail

// A composed model at its hyperparameters with the observations, ready for a core call.
struct ModelInputs {
    markovgp::model::ParsedModel parsed;  // the kernel tree the model was composed from
    markovgp::model::ComposedModel model;
    const double* theta = nullptr;  // model.param_count() + 1 values
    markovgp::model::Observations data;
};

namespace model_inputs_detail {

// max - min over the training inputs (sorted) and the first column of the test inputs (arg
// xs_arg, -1 for none), whose values read_test_inputs checks later: non-finite ones are skipped.
inline double input_span(host::Call& call, const mdl::Observations& data, int xs_arg)
{
    double least = data.count > 0 ? data.x[0] : INFINITY;
    double most = data.count > 0 ? data.x[data.count - 1] : -INFINITY;
    if (xs_arg >= 0) {
        const std::int64_t m = call.rows(xs_arg);
        const double* xs = call.real_values(xs_arg, "xs", m * call.cols(xs_arg));
        for (std::int64_t k = 0; k < m; ++k)
            if (std::isfinite(xs[k])) {
                least = std::min(least, xs[k]);
                most = std::max(most, xs[k]);
            }
    }
    return most > least ? most - least : 0;
}

// The approximate leaves that miss their tolerance, as host warnings; none where the caller
// takes the report itself.
inline void warn_of_approximations(host::Call& call, const std::vector<mdl::Approximation>& report)
{
    for (const mdl::Approximation& a : report) {
        const std::string text = mdl::approximation_warning(a);
        if (!text.empty()) call.warn("markovgp:approximation", text);
    }
}

}  // namespace model_inputs_detail

namespace model_inputs_detail {

inline std::string shape_of(host::Call& call, int arg)
{
    return std::to_string(call.rows(arg)) + " x " + std::to_string(call.cols(arg));
}

inline void require_column(host::Call& call, int arg, const char* name)
{
    if (call.cols(arg) != 1)
        reject(arg, name, "must be a column vector, not " + shape_of(call, arg));
}

inline void require_elements_of(host::Call& call, int arg, const char* name, int x_arg)
{
    if (call.rows(arg) != call.rows(x_arg))
        throw host::ArgumentError(
            "sizes", std::string(name) + " (argument " + std::to_string(arg + 1) + ") has " +
                         std::to_string(call.rows(arg)) + " elements where x (argument " +
                         std::to_string(x_arg + 1) + ") has " + std::to_string(call.rows(x_arg)));
}

}  // namespace model_inputs_detail

// The shapes of the inputs every model command takes, each fault naming its argument: model,
// theta, x and y are columns, pointvar a column or [], the test inputs at xs_arg (-1: none)
// one column of inputs or two (inputs, derivative flags); y and pointvar have one element per
// input, a mismatch naming both sides.
inline void check_model_shapes(host::Call& call, int model_arg, int theta_arg, int x_arg, int y_arg,
                               int pointvar_arg, int xs_arg = -1)
{
    using namespace model_inputs_detail;
    require_column(call, model_arg, "model");
    require_column(call, theta_arg, "theta");
    require_column(call, x_arg, "x");
    require_column(call, y_arg, "y");
    const bool pointvar_given = call.rows(pointvar_arg) > 0;
    if (pointvar_given && call.cols(pointvar_arg) != 1)
        reject(pointvar_arg, "pointvar",
               "must be [] or a column vector, not " + shape_of(call, pointvar_arg));
    if (xs_arg >= 0 && call.cols(xs_arg) != 1 && call.cols(xs_arg) != 2)
        reject(xs_arg, "xs",
               "must have one column (the test inputs) or two (the inputs and a derivative "
               "flag each), not " +
                   shape_of(call, xs_arg));
    require_elements_of(call, y_arg, "y", x_arg);
    if (pointvar_given) require_elements_of(call, pointvar_arg, "pointvar", x_arg);
}

// Reads and checks the five inputs (model, theta, x, y, pointvar at those argument indices) and
// composes the model; the approximate leaves' automatic orders are chosen for the lags of the
// training inputs and of the test inputs at xs_arg (-1: none). Warns of an approximation above
// its tolerance unless `report` takes them.
// With signed_pointvar (the posterior commands' option signed_sites), pointvar holds a
// likelihood's site variances, finite and of either sign.
inline ModelInputs read_model_inputs(host::Call& call, int model_arg, int theta_arg, int x_arg,
                                     int y_arg, int pointvar_arg, int xs_arg = -1,
                                     std::vector<mdl::Approximation>* report = nullptr,
                                     bool signed_pointvar = false)
{
    using model_inputs_detail::reject;
    mdl::ParsedModel parsed = model_inputs_detail::parse(call, model_arg);
    // Composed at the default orders first: a tree the engine cannot compose is the model
    // argument's fault before any other.
    mdl::ComposedModel composed = model_inputs_detail::compose(model_arg, parsed);
    ModelInputs in{std::move(parsed), std::move(composed), nullptr, {}};
    const int K = in.parsed.param_count + 1;
    if (call.rows(theta_arg) != K)
        reject(theta_arg, "theta",
               "must have " + std::to_string(K) + " entries: the model's " +
                   std::to_string(in.parsed.param_count) +
                   " hyperparameters and the noise variance");
    in.theta = call.real_values(theta_arg, "theta", K);
    for (int k = 0; k < K; ++k)
        if (!std::isfinite(in.theta[k]))
            reject(theta_arg, "theta", "must be finite (entry " + std::to_string(k + 1) + ")");
    if (in.theta[K - 1] < 0) reject(theta_arg, "theta", "must end with a noise variance >= 0");
    try {
        in.model.set_params(in.theta);
    } catch (const mdl::ModelError& e) {
        reject(theta_arg, "theta", std::string("is out of range: ") + e.what());
    }

    const std::int32_t T = call.row_count(x_arg, "x");
    in.data.count = T;
    in.data.x = call.real_values(x_arg, "x", T);
    for (std::int32_t k = 0; k < T; ++k) {
        if (!std::isfinite(in.data.x[k]))
            reject(x_arg, "x", "must be finite (entry " + std::to_string(k + 1) + ")");
        if (k > 0 && in.data.x[k] < in.data.x[k - 1])
            reject(x_arg, "x",
                   "must be sorted in non-decreasing order (entry " + std::to_string(k + 1) + ")");
    }
    in.data.y = call.real_values(y_arg, "y", T);
    for (std::int32_t k = 0; k < T; ++k)
        if (std::isinf(in.data.y[k]))
            reject(
                y_arg, "y",
                "must be finite or NaN for a missing target (entry " + std::to_string(k + 1) + ")");
    if (call.rows(pointvar_arg) > 0) {
        in.data.point_noise = call.real_values(pointvar_arg, "pointvar", T);
        for (std::int32_t k = 0; k < T; ++k) {
            const double r = in.data.point_noise[k];
            if (signed_pointvar ? !std::isfinite(r) : !(r >= 0) || !std::isfinite(r))
                reject(pointvar_arg, "pointvar",
                       std::string(signed_pointvar ? "must hold finite site variances"
                                                   : "must hold finite variances >= 0") +
                           " (entry " + std::to_string(k + 1) + ")");
        }
    } else if (signed_pointvar && T > 0) {
        reject(pointvar_arg, "pointvar",
               "must hold the sites' variances where options.signed_sites is 1, not []");
    } else {
        call.real_values(pointvar_arg, "pointvar", 0);
    }

    // The hyperparameters are valid (the default orders took them): the orders they need.
    const double span = model_inputs_detail::input_span(call, in.data, xs_arg);
    // Where the orders the tolerances need make a state beyond the engine's largest, every
    // automatic leaf's tolerance is loosened tenfold until the model fits, and the leaves that
    // then miss their own tolerance are warned of below, rather than refusing the model.
    try {
        in.model = mdl::model_at_chosen_orders(in.parsed, in.theta, span);
    } catch (const mdl::ModelError& e) {
        reject(theta_arg, "theta", e.what());
    }
    const std::string problem = mdl::noise_free_parts_problem(in.model, in.theta, in.data, span);
    if (!problem.empty()) reject(theta_arg, "theta", problem);
    std::vector<mdl::Approximation> found = mdl::approximations(in.parsed.root, in.theta, span);
    if (report)
        *report = std::move(found);
    else
        model_inputs_detail::warn_of_approximations(call, found);
    return in;
}

// The posterior commands' trailing options (argument arg): absent or [] for none, else a
// structure with the field signed_sites, 0 or 1. With 1, y and pointvar hold a likelihood's
// Gaussian sites (targets and variances), whose variances may be negative (expectation
// propagation's sites for outliers are): a user's own noise variances never may, so that
// reading them so takes this explicit request.
inline bool read_signed_sites(host::Call& call, int arg)
{
    if (call.input_count() <= arg || call.rows(arg) * call.cols(arg) == 0) return false;
    const double flag =
        call.field(arg, "options", "signed_sites", host::Expect::matrix(1, 1)).data[0];
    if (flag != 0 && flag != 1)
        model_inputs_detail::reject(arg, "options", "must have signed_sites 0 or 1");
    return flag == 1;
}

// The test inputs of the posterior commands (Request: model::Predictions or model::PathRequest):
// an M x 1 column of finite values, or M x 2 with a second column of 0 (the value) or 1 (the
// derivative) per input, whose flags go to `derivative`.
template <class Request>
Request read_test_inputs(host::Call& call, int arg, std::unique_ptr<bool[]>& derivative)
{
    Request p;
    p.count = call.row_count(arg, "xs");
    const std::int64_t columns = call.cols(arg);
    p.x = call.real_values(arg, "xs", p.count * columns);
    for (std::int64_t k = 0; k < p.count; ++k)
        if (!std::isfinite(p.x[k]))
            model_inputs_detail::reject(arg, "xs",
                                        "must be finite (entry " + std::to_string(k + 1) + ")");
    if (columns == 2) {
        derivative =
            std::make_unique<bool[]>(static_cast<std::size_t>(std::max<std::int64_t>(p.count, 1)));
        for (std::int64_t k = 0; k < p.count; ++k) {
            const double order = p.x[p.count + k];
            if (order != 0 && order != 1)
                model_inputs_detail::reject(
                    arg, "xs",
                    "must have 0 (value) or 1 (derivative) in its second column (row " +
                        std::to_string(k + 1) + ")");
            derivative[k] = order == 1;
        }
        p.derivative = derivative.get();
    }
    return p;
}

// Refuses a selection that cannot give what the test inputs ask of it (argument xs_arg, or
// part_arg for the parts themselves). Only a test input flagged 1 asks for the derivative: a
// column of flags all 0 asks for values alone, which every kernel gives.
inline void check_selection(int xs_arg, int part_arg, ModelInputs& in,
                            const model::TermOrigins& origins, const std::vector<int>& parts,
                            const double* xs, const bool* derivative, std::int64_t count)
{
    using model_inputs_detail::reject;
    const bool* flagged = derivative ? std::find(derivative, derivative + count, true) : nullptr;
    const bool any = flagged && flagged != derivative + count;
    try {
        mdl::selected_observation(in.model, origins, in.theta, parts, false);
    } catch (const mdl::ModelError& e) {
        reject(part_arg, "part", std::string("asks for what the model cannot give: ") + e.what());
    }
    if (!any) return;
    try {
        mdl::selected_observation(in.model, origins, in.theta, parts, true);
    } catch (const mdl::ModelError& e) {
        const std::int64_t row = flagged - derivative;
        std::ostringstream where;
        where << "; row " << row + 1 << " asks for the derivative at " << xs[row];
        // The engine's identifier (derivative): a caller that chose the flags reports it in
        // its own terms.
        model_inputs_detail::reject_as(
            e.id().c_str(), xs_arg, "xs",
            std::string("asks for what the model cannot give: ") + e.what() + where.str());
    }
}

// The selected top-level parts, 0-based: [] for all, else distinct 1-based indices.
inline std::vector<int> read_parts(host::Call& call, int arg, const model::TermOrigins& origins)
{
    const std::int64_t n = call.rows(arg) * call.cols(arg);
    if (n > 0 && call.rows(arg) != 1 && call.cols(arg) != 1)
        model_inputs_detail::reject(arg, "part", "must be a vector of part indices or []");
    const double* values = call.real_values(arg, "part", n);
    const std::string range = origins.part_count == 1
                                  ? "be [] or 1: the model's root is not a sum"
                                  : "hold indices of the model's top-level parts, 1 to " +
                                        std::to_string(origins.part_count);
    std::vector<int> parts;
    for (std::int64_t k = 0; k < n; ++k) {
        const double v = values[k];
        if (!(v >= 1 && v <= origins.part_count) || v != std::floor(v))
            model_inputs_detail::reject(arg, "part",
                                        "must " + range + " (entry " + std::to_string(k + 1) + ")");
        const int p = static_cast<int>(v) - 1;
        for (const int earlier : parts)
            if (earlier == p)
                model_inputs_detail::reject(
                    arg, "part",
                    "must not name a part twice (entry " + std::to_string(k + 1) + ")");
        parts.push_back(p);
    }
    return parts;
}

}  // namespace markovgp::gateways
