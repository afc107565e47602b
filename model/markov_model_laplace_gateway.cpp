// [nle, grad, mean, variance, sites] =
//     markov_model_laplace(model, theta, x, y, likelihood, extra [, start [, options]])
//
// The Laplace approximation of a GP with a likelihood that is not Gaussian, in linear time, or
// for the Student-t, whose log density is not concave, expectation propagation (or with
// options.bound = 1 the variational bound of its scale mixture):
// theta holds the kernel's hyperparameters and then the likelihood's; likelihood is its code;
// extra the per-point exposures or trials, or []; start the latent values to begin Newton's
// method from (a previous mean), or [] (the Student-t's approximations take no start).
#include "host/gateway.hpp"
#include "model/likelihoods/approximation.hpp"
#include "model/model_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace markovgp::gateways {

namespace {

using model_inputs_detail::reject;

const mdl::LikelihoodRow& read_likelihood(host::Call& call, int arg)
{
    if (call.rows(arg) * call.cols(arg) != 1)
        reject(arg, "likelihood",
               "must be one likelihood code, not " + model_inputs_detail::shape_of(call, arg));
    const double code = *call.real_values(arg, "likelihood", 1);
    const mdl::LikelihoodRow* row = code == std::floor(code) && std::abs(code) < 1e6
                                        ? mdl::find_likelihood(int(code))
                                        : nullptr;
    if (row == nullptr) {
        std::string codes;
        for (const mdl::LikelihoodRow& r : mdl::likelihood_table())
            codes += (codes.empty() ? "" : ", ") + std::to_string(r.code) + " " + r.name;
        reject(arg, "likelihood", "must be a likelihood code: " + codes);
    }
    return *row;
}

std::string entry(std::int64_t k) { return " (entry " + std::to_string(k + 1) + ")"; }

// The targets and extras as the likelihood reads them, every fault before any work.
void check_observations(const mdl::LikelihoodRow& row, const mdl::LikelihoodData& data, int y_arg,
                        int extra_arg)
{
    for (std::int64_t k = 0; k < data.count; ++k) {
        const double y = data.y[k];
        if (std::isnan(y)) continue;
        if (const char* problem = row.target_problem(y))
            reject(y_arg, "y",
                   std::string(problem) + " for the " + row.name + " likelihood" + entry(k));
    }
    for (std::int64_t k = 0; k < data.count; ++k) {
        if (data.extra != nullptr)
            if (const char* problem = row.extra_problem(data.extra[k]))
                reject(extra_arg, "extra", problem + entry(k));
        if (std::isnan(data.y[k])) continue;
        // Without extras every point has one trial.
        const double extra = data.extra != nullptr ? data.extra[k] : 1;
        if (const char* problem = row.joint_problem(data.y[k], extra))
            reject(y_arg, "y", problem + entry(k));
    }
}

// The optional start: [] (or absent) for none, else finite latent values, one per input.
const double* read_start(host::Call& call, int arg, int x_arg, std::int64_t count)
{
    if (call.input_count() <= arg || call.rows(arg) * call.cols(arg) == 0) return nullptr;
    if (call.cols(arg) != 1)
        reject(arg, "start",
               "must be [] or a column vector, not " + model_inputs_detail::shape_of(call, arg));
    model_inputs_detail::require_elements_of(call, arg, "start", x_arg);
    const double* values = call.real_values(arg, "start", count);
    for (std::int64_t k = 0; k < count; ++k)
        if (!std::isfinite(values[k])) reject(arg, "start", "must be finite" + entry(k));
    return values;
}

// Where expectation propagation fails, what else the Student-t takes.
std::string bound_hint(const mdl::LikelihoodRow& row, bool bound)
{
    return row.code == mdl::kStudentT && !bound
               ? " (options.bound = 1 takes the variational bound instead)"
               : "";
}

// The optional options: [] (or absent) for none, else a structure with the field bound, 0 or 1
// (1: the Student-t's variational bound in place of expectation propagation).
bool read_bound(host::Call& call, int arg, const mdl::LikelihoodRow& row)
{
    if (call.input_count() <= arg || call.rows(arg) * call.cols(arg) == 0) return false;
    const double flag = call.field(arg, "options", "bound", host::Expect::matrix(1, 1)).data[0];
    if (flag != 0 && flag != 1) reject(arg, "options", "must have bound 0 or 1");
    if (flag == 1 && row.code != mdl::kStudentT)
        reject(arg, "options",
               std::string("asks for the variational bound, which is the studentt "
                           "likelihood's, not the ") +
                   row.name + " likelihood's");
    return flag == 1;
}

}  // namespace

void markov_model_laplace(host::Call& call)
{
    enum { description, theta, x, y, likelihood, extra, start, options };
    call.check_input_range(6, 8);
    call.check_output_range(1, 5);
    model_inputs_detail::require_column(call, description, "model");
    model_inputs_detail::require_column(call, theta, "theta");
    model_inputs_detail::require_column(call, x, "x");
    model_inputs_detail::require_column(call, y, "y");
    model_inputs_detail::require_elements_of(call, y, "y", x);
    if (call.rows(extra) > 0) {
        if (call.cols(extra) != 1)
            reject(
                extra, "extra",
                "must be [] or a column vector, not " + model_inputs_detail::shape_of(call, extra));
        model_inputs_detail::require_elements_of(call, extra, "extra", x);
    }
    const mdl::LikelihoodRow& row = read_likelihood(call, likelihood);
    if (call.rows(extra) > 0 && row.extra == nullptr)
        reject(extra, "extra",
               std::string("must be [] for the ") + row.name +
                   " likelihood, which reads no "
                   "per-point value");
    const bool bound = read_bound(call, options, row);

    mdl::ParsedModel parsed = model_inputs_detail::parse(call, description);
    mdl::ComposedModel model = model_inputs_detail::compose(description, parsed);
    const int kernel_count = parsed.param_count;
    const int K = kernel_count + static_cast<int>(row.params.size());
    if (call.rows(theta) != K)
        reject(theta, "theta",
               "must have " + std::to_string(K) + " entries: the model's " +
                   std::to_string(kernel_count) + " hyperparameters and the " + row.name +
                   " likelihood's " + std::to_string(row.params.size()));
    const double* values = call.real_values(theta, "theta", K);
    for (int k = 0; k < K; ++k)
        if (!std::isfinite(values[k])) reject(theta, "theta", "must be finite" + entry(k));
    try {
        model.set_params(values);
        mdl::check_likelihood_params(row, values + kernel_count);
    } catch (const mdl::ModelError& e) {
        reject(theta, "theta", std::string("is out of range: ") + e.what());
    }

    mdl::LikelihoodData data;
    data.count = call.row_count(x, "x");
    data.x = call.real_values(x, "x", data.count);
    for (std::int64_t k = 0; k < data.count; ++k) {
        if (!std::isfinite(data.x[k])) reject(x, "x", "must be finite" + entry(k));
        if (k > 0 && data.x[k] < data.x[k - 1])
            reject(x, "x", "must be sorted in non-decreasing order" + entry(k));
    }
    data.y = call.real_values(y, "y", data.count);
    data.extra = call.rows(extra) > 0 ? call.real_values(extra, "extra", data.count) : nullptr;
    if (data.extra == nullptr) call.real_values(extra, "extra", 0);
    check_observations(row, data, y, extra);
    const double* start_values = read_start(call, start, x, data.count);

    // The approximate leaves' orders for the inputs' lags, as the other model commands choose
    // them.
    mdl::Observations inputs;
    inputs.x = data.x;
    inputs.count = data.count;
    const double span = model_inputs_detail::input_span(call, inputs, -1);
    for (double loosen = 1;; loosen *= 10) {
        try {
            mdl::choose_orders(parsed.root, values, span, loosen);
            model = mdl::ComposedModel(parsed);
            model.set_span(span);
            model.set_params(values);
            break;
        } catch (const mdl::ModelError& e) {
            if (loosen < 1e12) continue;
            reject(theta, "theta",
                   std::string("asks for more than the model can represent: ") + e.what());
        }
    }
    model_inputs_detail::warn_of_approximations(call,
                                                mdl::approximations(parsed.root, values, span));

    const auto N = static_cast<std::int32_t>(data.count);
    for (int slot = 1; slot < call.output_count(); ++slot)
        call.require_output_fits(slot, slot == 1 ? K : N, slot == 4 ? 2 : 1);
    mdl::LaplaceResult r;
    try {
        mdl::ApproximationOptions approximation;
        approximation.gradient = call.output_count() >= 2;
        approximation.variance = call.output_count() >= 4;
        approximation.start = start_values;
        approximation.bound = bound;
        r = mdl::approximate_likelihood(model, values, {&row, values + kernel_count}, data,
                                        approximation);
    } catch (const mdl::ModelError& e) {
        if (e.id() == "gradient")
            throw host::ArgumentError("gradient", std::string("the gradient (output 2) is not "
                                                              "available: ") +
                                                      e.what() + bound_hint(row, bound));
        // An iteration that does not converge is the hyperparameters' fault.
        reject(theta, "theta",
               std::string("is out of range: ") + e.what() + bound_hint(row, bound));
    }
    // The outputs are made once the iteration's own arrays are gone, so that the two do not
    // add up (at 10^6 inputs each is some 8 MB an array).
    double* nle = call.scalar_output(0);
    double* gradient = call.output_count() >= 2 ? call.matrix_output(1, K, 1).data : nullptr;
    double* mean = call.output_count() >= 3 ? call.matrix_output(2, N, 1).data : nullptr;
    double* variance = call.output_count() >= 4 ? call.matrix_output(3, N, 1).data : nullptr;
    double* sites = call.output_count() >= 5 ? call.matrix_output(4, N, 2).data : nullptr;
    *nle = r.neg_log_evidence;
    if (gradient) std::copy(r.gradient.begin(), r.gradient.end(), gradient);
    for (std::int32_t k = 0; k < N; ++k) {
        if (mean) mean[k] = r.mean[k];
        if (variance) variance[k] = r.variance[k];
        if (sites) {
            sites[k] = r.site_target[k];
            sites[N + k] = r.site_variance[k];
        }
    }
}

}  // namespace markovgp::gateways
