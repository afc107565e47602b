// Dense storage shared by every core: views of the caller's column-major matrices, the model
// sequence, and the row-major working arrays the recursions run on.
#pragma once

#include <boost/multi_array.hpp>

#include <cstdint>
#include <vector>

namespace markovgp {

// Non-owning view of a column-major matrix: element (i, j) is data[i + j*rows].
struct ColumnMajorMatrix {
    const double* data = nullptr;
    std::int32_t rows = 0;
    std::int32_t cols = 0;

    double operator()(std::int32_t i, std::int32_t j) const { return data[i + j * rows]; }
};

// An ordered sequence of D x D column-major matrices that is read one entry at a time, so that
// a host can hand out entry k on demand instead of the core holding a table of T pointers.
struct MatrixSequence {
    const void* source = nullptr;
    const double* (*entry)(const void* source, std::int32_t k) = nullptr;
    // Optional: entries first .. first+count-1 into out[0 .. count-1] in one call, so that a
    // recursion can fetch a block of steps ahead and then run without calls between its steps.
    void (*entries)(const void* source, std::int32_t first, std::int32_t count,
                    const double** out) = nullptr;

    const double* at(std::int32_t k) const { return entry(source, k); }
    void fetch(std::int32_t first, std::int32_t count, const double** out) const
    {
        if (entries != nullptr) {
            entries(source, first, count, out);
            return;
        }
        for (std::int32_t i = 0; i < count; ++i) out[i] = entry(source, first + i);
    }
};

// A sequence whose entries are listed in a caller-owned table of pointers.
MatrixSequence table_sequence(const std::vector<const double*>& table);

// The linear-Gaussian model along the steps: state covariance V at step 0 and, for each gap
// k = 0 .. step_count-2, the transition Phi_k and process noise Q_k from step k to step k+1.
struct StateSpaceModel {
    std::int32_t dim = 0;
    std::int32_t step_count = 0;
    ColumnMajorMatrix V;
    MatrixSequence Phi;
    MatrixSequence Q;
};

// Per-step working arrays: [t][i] and [t][i][j], row-major, zero-filled on creation.
using PerStepVectors = boost::multi_array<double, 2>;
using PerStepMatrices = boost::multi_array<double, 3>;

// W[i][j] = data[i + j*dim]; W: dim x dim row-major, data: dim x dim column-major.
inline void host_to_rowmajor(const double* data, std::int32_t dim, double* W)
{
    for (std::int32_t i = 0; i < dim; ++i)
        for (std::int32_t j = 0; j < dim; ++j) W[i * dim + j] = data[i + j * dim];
}

// data[i + j*dim] = W[i][j]; the inverse of host_to_rowmajor.
inline void rowmajor_to_host(const double* W, std::int32_t dim, double* data)
{
    for (std::int32_t i = 0; i < dim; ++i)
        for (std::int32_t j = 0; j < dim; ++j) data[i + j * dim] = W[i * dim + j];
}

// Copies Phi_k and Q_k of the model into the row-major matrices phi and q (dim x dim each).
// dim is passed separately so that callers with a compile-time dimension get unrolled copies.
inline void load_step(const StateSpaceModel& model, std::int32_t dim, std::int32_t k, double* phi,
                      double* q)
{
    host_to_rowmajor(model.Phi.at(k), dim, phi);
    host_to_rowmajor(model.Q.at(k), dim, q);
}

}  // namespace markovgp
