// [nle, train_samples, test_samples] = markov_path_sampler(hyp, x, y, xs, V, Phi, Q, S, seed)
#include "compat/sampler/path_sampler.hpp"
#include "compat/smoother/merged_inputs.hpp"
#include "host/gateway.hpp"

#include <cmath>
#include <string>

namespace markovgp::gateways {

namespace {

// The number of paths: the value truncated toward zero, which must lie in 0 .. 2^31-1.
std::int32_t sample_count_from(double value)
{
    if (!(value > -1.0 && value < 2147483648.0))  // NaN fails too
        throw host::ArgumentError(
            "S",
            "S (argument 8) must be a finite number whose integer part lies in 0 .. 2147483647");
    return static_cast<std::int32_t>(value);
}

// The seed: the value truncated toward zero to a signed 64-bit integer, of which the low 32 bits
// are the seed (so -1 acts as 2^32 - 1 and 2^32 + 7 as 7).
std::uint32_t seed_from(double value)
{
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        throw host::ArgumentError(
            "seed",
            "seed (argument 9) must be a finite number whose integer part fits a signed 64-bit "
            "integer");
    const auto whole = static_cast<std::int64_t>(value);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
}

}  // namespace

void markov_path_sampler(host::Call& call)
{
    enum { hyp, x, y, xs, V, Phi, Q, sample_count, seed };
    call.check_input_count(9);
    call.check_sizes(call.rows(hyp) == 3 && call.rows(y) == call.rows(x));
    call.check_columns(call.cols(hyp) == 1 && call.cols(x) == 1 && call.cols(y) == 1 &&
                       call.cols(xs) == 1);
    call.check_output_count(3);

    const MergedInputs in = read_merged_inputs(call, x, xs);
    const std::int32_t n = in.n, m = in.ns;
    const double* log_params = call.real_values(hyp, "hyp", 3);
    const double* targets = call.real_values(y, "y", n);
    const StateSpaceModel model = call.state_space_model(V, Phi, Q, in.steps);
    const std::int32_t S = sample_count_from(call.real_scalar(sample_count, "S"));
    const std::uint32_t stream_seed = seed_from(call.real_scalar(seed, "seed"));
    call.require_output_fits(1, S, n);
    call.require_output_fits(2, S, m);

    double* neg_log_evidence = call.scalar_output(0);
    const host::HostMatrix train = call.matrix_output(1, S, n);
    const host::HostMatrix test = call.matrix_output(2, S, m);
    const PathOutputs out{S, stream_seed, train.data, test.data};
    *neg_log_evidence = sample_posterior_paths(model, std::exp(log_params[2]), in.x, targets, n,
                                               in.xs, m, out, call.warnings());
}

}  // namespace markovgp::gateways
