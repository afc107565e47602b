// [F, dF] = markov_maximize(hyp, x, y, means, covs, lag_covs, V, Phi, Q, derivatives)
// markov_maximize_b: the same command with a larger jitter on Q.
//
// The M-step objective of an EM fit and its gradient with respect to hyp = (log lambda,
// log Sigvar, log sigma2), from the moments markov_expect returned. derivatives{1} carries
// dVdlambda and dVdSigvar, derivatives{t} (t = 2 .. n) dPhidlambda, dQdlambda and dQdSigvar of
// the gap into step t.
//
// No targets (x and y with 0 rows): F = 0 and dF = [0; 0; 0], the cost of fitting nothing, as
// markov_expect returns a zero evidence and empty cells then. The cells may be empty and the
// derivative cell too; V must still be a valid covariance, as for markov_expect.
#include "compat/em/maximization.hpp"
#include "host/gateway.hpp"

#include <algorithm>

namespace markovgp::gateways {

namespace {

void maximization_step(host::Call& call, double jitter)
{
    enum { hyp, x, y, means, covs, lag_covs, V, Phi, Q, derivatives };
    call.check_input_count(10);
    call.check_sizes(call.rows(hyp) == 3 && call.rows(y) == call.rows(x));
    call.check_columns(call.cols(hyp) == 1 && call.cols(x) == 1 && call.cols(y) == 1 &&
                       call.cols(means) == 1);
    call.check_output_count(2);

    const std::int32_t n = call.row_count(x, "x");
    const double* log_params = call.real_values(hyp, "hyp", 3);
    const double* targets = call.real_values(y, "y", n);
    const StateSpaceModel model = call.state_space_model(V, Phi, Q, n);
    const std::int32_t D = model.dim;
    const std::int32_t gaps = std::max(n - 1, 0);
    const host::Expect square = host::Expect::matrix(D, D);

    SmoothedMoments moments;
    moments.means = call.matrix_sequence(means, "means", n, host::Expect::values(D));
    moments.covs = call.matrix_sequence(covs, "covs", n, square);
    moments.lag_covs = call.matrix_sequence(lag_covs, "lag_covs", gaps, square);

    ModelDerivatives d;
    // Record 0 carries the derivatives of V when there is a step 0; the gaps' records follow it.
    const std::int32_t v_records = std::min(n, 1);
    d.dVdlambda =
        call.field_sequence(derivatives, "derivatives", 0, v_records, "dVdlambda", square);
    d.dVdSigvar =
        call.field_sequence(derivatives, "derivatives", 0, v_records, "dVdSigvar", square);
    d.dPhidlambda =
        call.field_sequence(derivatives, "derivatives", v_records, gaps, "dPhidlambda", square);
    d.dQdlambda =
        call.field_sequence(derivatives, "derivatives", v_records, gaps, "dQdlambda", square);
    d.dQdSigvar =
        call.field_sequence(derivatives, "derivatives", v_records, gaps, "dQdSigvar", square);

    double* objective = call.scalar_output(0);
    const host::HostMatrix gradient = call.matrix_output(1, 3, 1);
    std::fill(gradient.data, gradient.data + 3, 0.0);
    const MaximizationResult r =
        maximization_objective(model, log_params, targets, moments, d, jitter, call.warnings());
    *objective = r.objective;
    std::copy(r.gradient.begin(), r.gradient.end(), gradient.data);
}

}  // namespace

void markov_maximize(host::Call& call) { maximization_step(call, 1e-10); }
void markov_maximize_b(host::Call& call) { maximization_step(call, 1e-4); }

}  // namespace markovgp::gateways
