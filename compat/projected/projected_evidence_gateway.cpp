// [nle, grad_w, grad_lambda, grad_Sigvar, grad_noise] =
//     projected_evidence(hyp, x, y, V, Phi, Q, m0, dV, dModel, w)
// and the same command as projected_evidence_b and projected_evidence_c.
//
// dV holds dVdSigvar and dVdlambda, in this order; each dModel{k} holds dPhidlambda, dQdlambda,
// dQdSigvar, dPhidw and dQdw. Fields are taken by position; their names are never looked up.
#include "compat/projected/sensitivity_filter.hpp"
#include "host/gateway.hpp"

#include <cstdint>
#include <limits>

namespace markovgp::gateways {

namespace {

enum { hyp, x, y, V, Phi, Q, m0, dV, dModel, w };

// D*D*M, the doubles each projection field must hold; no array can hold more than the largest
// 64-bit count, so a product beyond it is rejected rather than wrapped.
std::int64_t projection_field_size(std::int32_t D, std::int32_t M)
{
    const std::int64_t slice = std::int64_t{D} * D;
    if (M > 0 && slice > std::numeric_limits<std::int64_t>::max() / M)
        throw host::ArgumentError(
            "w", "w (argument 10) has too many rows for D x D x M derivative arrays");
    return slice * M;
}

StepDerivatives step_derivatives(host::Call& call, std::int32_t steps, std::int32_t D,
                                 std::int32_t M)
{
    const std::int32_t gaps = steps > 0 ? steps - 1 : 0;
    const host::Expect square = host::Expect::matrix(D, D);
    StepDerivatives d;
    d.dPhidlambda = call.field_sequence(dModel, "dModel", 0, gaps, 0, square);
    d.dQdlambda = call.field_sequence(dModel, "dModel", 0, gaps, 1, square);
    d.dQdSigvar = call.field_sequence(dModel, "dModel", 0, gaps, 2, square);
    if (M > 0) {  // with no projection parameters the last two fields are never read
        const host::Expect slices = host::Expect::values(projection_field_size(D, M));
        d.dPhidw = call.field_sequence(dModel, "dModel", 0, gaps, 3, slices);
        d.dQdw = call.field_sequence(dModel, "dModel", 0, gaps, 4, slices);
    }
    return d;
}

void run(host::Call& call, DenseArithmetic arithmetic)
{
    call.check_input_count(10);
    call.check_sizes(call.rows(hyp) == 3 && call.rows(x) == call.rows(y));
    call.check_columns(call.cols(hyp) == 1 && call.cols(x) == 1 && call.cols(y) == 1);
    call.check_output_count(5);

    // Only the row counts of x and w are used; their values never are.
    const std::int32_t N = call.row_count(x, "x");
    const std::int32_t M = call.row_count(w, "w");
    const double sigma2 = call.real_values(hyp, "hyp", 3)[2];
    const double* targets = call.real_values(y, "y", N);
    const StateSpaceModel model = call.state_space_model(V, Phi, Q, N);
    const std::int32_t D = model.dim;
    const double* mean0 = call.real_values(m0, "m0", D);
    const ColumnMajorMatrix dVdSigvar = call.field(dV, "dV", 0, host::Expect::matrix(D, D));
    const ColumnMajorMatrix dVdlambda = call.field(dV, "dV", 1, host::Expect::matrix(D, D));
    const StepDerivatives derivatives = step_derivatives(call, N, D, M);

    double* neg_log_evidence = call.scalar_output(0);
    const host::HostMatrix grad_w = call.matrix_output(1, M, 1);
    double* grad_lambda = call.scalar_output(2);
    double* grad_Sigvar = call.scalar_output(3);
    double* grad_noise = call.scalar_output(4);

    const ProjectedEvidenceResult r = sensitivity_filter(sigma2, targets, model, mean0, dVdlambda,
                                                         dVdSigvar, derivatives, M, arithmetic);
    *neg_log_evidence = r.neg_log_evidence;
    for (std::int32_t j = 0; j < M; ++j) grad_w.data[j] = r.grad_w[static_cast<std::size_t>(j)];
    *grad_lambda = r.grad_lambda;
    *grad_Sigvar = r.grad_Sigvar;
    *grad_noise = r.grad_noise;
}

}  // namespace

void projected_evidence(host::Call& call) { run(call, DenseArithmetic::fresh_products); }
void projected_evidence_b(host::Call& call) { run(call, DenseArithmetic::accumulated_products); }
void projected_evidence_c(host::Call& call) { run(call, DenseArithmetic::column_matrices); }

}  // namespace markovgp::gateways
