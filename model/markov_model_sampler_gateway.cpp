// F = markov_model_sampler(model, theta, x, y, pointvar, xs, part, S, seed)
#include "host/gateway.hpp"
#include "model/model_inputs.hpp"
#include "model/model_posterior.hpp"
#include "model/model_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace markovgp::gateways {

namespace {

[[noreturn]] void reject(int arg, const char* name, const std::string& problem)
{
    throw host::ArgumentError(std::string(name) + " (argument " + std::to_string(arg + 1) + ") " +
                              problem);
}

// The test inputs as markov_model_posterior reads them: an M x 1 column of finite values, or
// M x 2 with a second column of 0 (the value) or 1 (the derivative) per input.
model::PathRequest read_test_inputs(host::Call& call, int arg, std::unique_ptr<bool[]>& derivative)
{
    model::PathRequest p;
    p.count = call.row_count(arg, "xs");
    const std::int64_t columns = call.cols(arg);
    p.x = call.real_values(arg, "xs", p.count * columns);
    for (std::int64_t k = 0; k < p.count; ++k)
        if (!std::isfinite(p.x[k]))
            reject(arg, "xs", "must be finite (entry " + std::to_string(k + 1) + ")");
    if (columns == 2) {
        derivative =
            std::make_unique<bool[]>(static_cast<std::size_t>(std::max<std::int64_t>(p.count, 1)));
        for (std::int64_t k = 0; k < p.count; ++k) {
            const double order = p.x[p.count + k];
            if (order != 0 && order != 1)
                reject(arg, "xs",
                       "must have 0 (value) or 1 (derivative) in its second column (row " +
                           std::to_string(k + 1) + ")");
            derivative[k] = order == 1;
        }
        p.derivative = derivative.get();
    }
    return p;
}

// The selected top-level parts, 0-based, as markov_model_posterior reads them: [] for all, else
// distinct 1-based indices.
std::vector<int> read_parts(host::Call& call, int arg, const model::TermOrigins& origins)
{
    const std::int64_t n = call.rows(arg) * call.cols(arg);
    if (n > 0 && call.rows(arg) != 1 && call.cols(arg) != 1)
        reject(arg, "part", "must be a vector of part indices or []");
    const double* values = call.real_values(arg, "part", n);
    const std::string range = origins.part_count == 1
                                  ? "be [] or 1: the model's root is not a sum"
                                  : "hold indices of the model's top-level parts, 1 to " +
                                        std::to_string(origins.part_count);
    std::vector<int> parts;
    for (std::int64_t k = 0; k < n; ++k) {
        const double v = values[k];
        if (!(v >= 1 && v <= origins.part_count) || v != std::floor(v))
            reject(arg, "part", "must " + range + " (entry " + std::to_string(k + 1) + ")");
        const int p = static_cast<int>(v) - 1;
        for (const int earlier : parts)
            if (earlier == p)
                reject(arg, "part",
                       "must not name a part twice (entry " + std::to_string(k + 1) + ")");
        parts.push_back(p);
    }
    return parts;
}

// A whole number in 0 .. most, exactly: no truncation, so that two different values never
// stand for the same paths.
double whole_number(host::Call& call, int arg, const char* name, double most,
                    const std::string& range)
{
    const double v = call.real_scalar(arg, name);
    if (!(v >= 0 && v <= most) || v != std::floor(v)) reject(arg, name, "must be " + range);
    return v;
}

}  // namespace

void markov_model_sampler(host::Call& call)
{
    enum { description, theta, x, y, pointvar, xs, part, path_count, seed };
    call.check_input_count(9);
    call.check_sizes(call.rows(y) == call.rows(x) &&
                     (call.rows(pointvar) == 0 || call.rows(pointvar) == call.rows(x)));
    call.check_columns(call.cols(description) == 1 && call.cols(theta) == 1 && call.cols(x) == 1 &&
                       call.cols(y) == 1 &&
                       (call.rows(pointvar) == 0 || call.cols(pointvar) == 1) &&
                       (call.cols(xs) == 1 || call.cols(xs) == 2));
    if (call.output_count() > 1) call.check_output_count(1);  // 0: the one output, ans

    ModelInputs in = read_model_inputs(call, description, theta, x, y, pointvar);
    // Already checked by read_model_inputs: parsing again only recovers the tree.
    const model::ParsedModel parsed = model::parse_description(
        call.real_values(description, "model", call.rows(description)), call.rows(description));
    const model::TermOrigins origins = model::term_origins(parsed);
    std::unique_ptr<bool[]> derivative;
    model::PathRequest request = read_test_inputs(call, xs, derivative);
    const std::vector<int> parts = read_parts(call, part, origins);
    request.paths = static_cast<std::int64_t>(
        whole_number(call, path_count, "S", 2147483647.0, "a whole number of paths, 0 to 2^31-1"));
    request.seed = static_cast<std::uint32_t>(
        whole_number(call, seed, "seed", 4294967295.0, "a whole number from 0 to 2^32-1"));
    try {
        model::selected_observation(in.model, origins, in.theta, parts, derivative != nullptr);
    } catch (const model::ModelError& e) {
        reject(derivative ? xs : part, derivative ? "xs" : "part",
               std::string("asks for what the model cannot give: ") + e.what());
    }

    call.require_output_fits(0, request.count, request.paths);
    request.out = call.matrix_output(0, static_cast<std::int32_t>(request.count),
                                     static_cast<std::int32_t>(request.paths))
                      .data;
    model::model_sampler(in.model, origins, in.theta, in.data, parts, request);
}

}  // namespace markovgp::gateways
