// The inputs every model command reads the same way: the model description and its
// hyperparameters, the sorted inputs, the targets and the optional per-point noise, checked
// before any output is created. Included by the model commands' gateways only.
#pragma once

#include "host/gateway.hpp"
#include "model/model_evidence.hpp"

#include <cmath>
#include <string>

namespace markovgp::gateways {

namespace mdl = markovgp::model;

namespace model_inputs_detail {

[[noreturn]] inline void reject(int arg, const char* name, const std::string& problem)
{
    throw host::ArgumentError(std::string(name) + " (argument " + std::to_string(arg + 1) + ") " +
                              problem);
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
    markovgp::model::ComposedModel model;
    const double* theta = nullptr;  // model.param_count() + 1 values
    markovgp::model::Observations data;
};

// Reads and checks the five inputs (model, theta, x, y, pointvar at those argument indices).
inline ModelInputs read_model_inputs(host::Call& call, int model_arg, int theta_arg, int x_arg,
                                     int y_arg, int pointvar_arg)
{
    using model_inputs_detail::reject;
    const mdl::ParsedModel parsed = model_inputs_detail::parse(call, model_arg);
    ModelInputs in{model_inputs_detail::compose(model_arg, parsed), nullptr, {}};
    const int K = parsed.param_count + 1;
    if (call.rows(theta_arg) != K)
        reject(theta_arg, "theta",
               "must have " + std::to_string(K) + " entries: the model's " +
                   std::to_string(parsed.param_count) + " hyperparameters and the noise variance");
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
        for (std::int32_t k = 0; k < T; ++k)
            if (!(in.data.point_noise[k] >= 0) || !std::isfinite(in.data.point_noise[k]))
                reject(pointvar_arg, "pointvar",
                       "must hold finite variances >= 0 (entry " + std::to_string(k + 1) + ")");
    } else {
        call.real_values(pointvar_arg, "pointvar", 0);
    }
    return in;
}

}  // namespace markovgp::gateways
