// F = markov_model_sampler(model, theta, x, y, pointvar, xs, part, S, seed [, options])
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

using model_inputs_detail::reject;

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
    enum { description, theta, x, y, pointvar, xs, part, path_count, seed, options };
    call.check_input_range(9, 10);
    check_model_shapes(call, description, theta, x, y, pointvar, xs);
    if (call.output_count() > 1) call.check_output_count(1);  // 0: the one output, ans
    const bool signed_sites = read_signed_sites(call, options);

    ModelInputs in =
        read_model_inputs(call, description, theta, x, y, pointvar, xs, nullptr, signed_sites);
    const model::TermOrigins origins = model::term_origins(in.parsed);
    std::unique_ptr<bool[]> derivative;
    model::PathRequest request = read_test_inputs<model::PathRequest>(call, xs, derivative);
    const std::vector<int> parts = read_parts(call, part, origins);
    request.paths = static_cast<std::int64_t>(
        whole_number(call, path_count, "S", 2147483647.0, "a whole number of paths, 0 to 2^31-1"));
    request.seed = static_cast<std::uint32_t>(
        whole_number(call, seed, "seed", 4294967295.0, "a whole number from 0 to 2^32-1"));
    check_selection(xs, part, in, origins, parts, request.x, request.derivative, request.count);

    call.require_output_fits(0, request.count, request.paths);
    const auto rows = static_cast<std::int32_t>(request.count);
    const auto cols = static_cast<std::int32_t>(request.paths);
    // Sites of either sign can prove improper only in the pass: their paths are staged and the
    // output made after it, so that the refusal leaves nothing created.
    std::vector<double> staged;
    if (signed_sites) {
        staged.resize(static_cast<std::size_t>(request.count) *
                      static_cast<std::size_t>(request.paths));
        request.out = staged.data();
    } else {
        request.out = call.matrix_output(0, rows, cols).data;
    }
    const model::ObservationModel noise = model::gaussian_noise(in.model, in.theta, in.data);
    try {
        model::model_sampler(in.model, origins, in.theta,
                             signed_sites ? noise.with_signed_variances() : noise, parts, request);
    } catch (const model::ModelError& e) {
        // Sites of either sign whose posterior is not proper.
        if (e.id() != "pointvar") throw;
        reject(pointvar, "pointvar", std::string("is refused: ") + e.what());
    }
    if (signed_sites)
        std::copy(staged.begin(), staged.end(), call.matrix_output(0, rows, cols).data);
}

}  // namespace markovgp::gateways
