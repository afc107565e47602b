// K = sum_sqexp_kernel(hyp, X)
#include "compat/kernel/sum_sqexp_kernel.hpp"
#include "host/gateway.hpp"

#include <cstdint>

namespace markovgp::gateways {

void sum_sqexp_kernel(host::Call& call)
{
    enum { hyp, X };
    call.check_input_count(2);
    // 2 D + 1 rows, compared without overflow for any column count the host reports.
    const std::int64_t D_cols = call.cols(X);
    // The bound must stay on the left: && then skips the doubling when it would overflow. With 3
    // columns in X, hyp needs 7 rows.
    call.check_sizes(D_cols <= (INT64_MAX - 1) / 2 && call.rows(hyp) == 2 * D_cols + 1);
    call.check_output_count(1);

    const std::int32_t N = call.row_count(X, "X");
    const std::int32_t D = call.col_count(X, "X");
    // Widened before multiplying, so 2 D + 1 is formed in 64 bits.
    const double* log_params = call.real_values(hyp, "hyp", 2 * std::int64_t{D} + 1);
    const ColumnMajorMatrix points{call.real_values(X, "X", std::int64_t{N} * D), N, D};
    // The output grows with the square of N: 100000 points already mean 10^10 entries.
    call.require_output_fits(0, N, N);

    const host::HostMatrix K = call.matrix_output(0, N, N);
    sum_sqexp_kernel_matrix(log_params, points, K.data);
}

}  // namespace markovgp::gateways
