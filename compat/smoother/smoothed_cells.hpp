// Gateway side of the smoothed-moment commands: the three cell outputs (means, covariances,
// lag-one covariances) that forward_backward fills step by step. Every cell entry is an
// independent copy of one of three host matrices, which are overwritten for each step.
#pragma once

#include "compat/smoother/forward_backward.hpp"
#include "host/gateway.hpp"

#include <algorithm>
#include <cstdint>

namespace markovgp {

class SmoothedCells {
public:
    // Creates the T x 1 cells at slots first_slot and first_slot+1 and the (T-1) x 1 cell at
    // first_slot+2 (0 x 1 when T = 0).
    SmoothedCells(const host::Call& call, int first_slot, std::int32_t steps, std::int32_t dim)
        : call_(call),
          means_(call.cell_output(first_slot, steps)),
          covs_(call.cell_output(first_slot + 1, steps)),
          lag_covs_(call.cell_output(first_slot + 2, std::max(steps - 1, 0))),
          dim_(dim)
    {
    }

    SmoothedMomentSink sink() { return SmoothedMomentSink{this, &store}; }

private:
    static void store(void* self, std::int32_t t, const double* mean, const double* cov,
                      const double* lag_cov)
    {
        static_cast<SmoothedCells*>(self)->store_step(t, mean, cov, lag_cov);
    }

    void store_step(std::int32_t t, const double* mean, const double* cov, const double* lag_cov)
    {
        // The entry templates are made when the first step arrives, after the forward pass.
        if (mean_.handle == nullptr) {
            mean_ = call_.working_matrix(dim_, 1);
            cov_ = call_.working_matrix(dim_, dim_);
            lag_cov_ = call_.working_matrix(dim_, dim_);
        }
        const std::int32_t DD = dim_ * dim_;
        std::copy(mean, mean + dim_, mean_.data);
        std::copy(cov, cov + DD, cov_.data);
        means_.store_copy(t, mean_);
        covs_.store_copy(t, cov_);
        if (lag_cov != nullptr) {
            std::copy(lag_cov, lag_cov + DD, lag_cov_.data);
            lag_covs_.store_copy(t, lag_cov_);
        }
    }

    const host::Call& call_;
    host::CellOutput means_, covs_, lag_covs_;
    host::HostMatrix mean_, cov_, lag_cov_;
    std::int32_t dim_;
};

}  // namespace markovgp
