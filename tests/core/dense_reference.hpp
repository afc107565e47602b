// Independent reference for the state-space cores: random models and the joint Gaussian of all
// states built directly, conditioned by dense Cholesky solves.
#pragma once

#include "core/storage.hpp"

#include <cstdint>
#include <random>
#include <vector>

namespace markovgp::testing {

// Row-major dense matrix.
struct Dense {
    int rows = 0, cols = 0;
    std::vector<double> a;
    Dense() = default;
    Dense(int r, int c) : rows(r), cols(c), a(static_cast<std::size_t>(r) * c, 0.0) {}
    double& operator()(int i, int j) { return a[static_cast<std::size_t>(i) * cols + j]; }
    double operator()(int i, int j) const { return a[static_cast<std::size_t>(i) * cols + j]; }
};

Dense multiply(const Dense& A, const Dense& B);
Dense transpose(const Dense& A);
Dense identity(int n);
Dense from_column_major(const double* data, int n);
std::vector<double> to_column_major(const Dense& A);

// Lower Cholesky factor; the matrix must be positive definite.
Dense cholesky(const Dense& A);
// Solves A X = B given the Cholesky factor L of A.
Dense cholesky_solve(const Dense& L, const Dense& B);

// A model with random transitions, process noises and prior covariance, owning its storage.
struct RandomModel {
    int dim = 0;
    int steps = 0;
    std::vector<double> V;                 // column-major
    std::vector<std::vector<double>> Phi;  // column-major, steps-1 entries
    std::vector<std::vector<double>> Q;
    std::vector<const double*> phi_table, q_table;

    StateSpaceModel model() const;
};

RandomModel random_model(int dim, int steps, std::uint32_t seed);

// Joint covariance of all states, (steps*dim) x (steps*dim), state t at rows t*dim .. t*dim+dim-1.
Dense joint_state_covariance(const RandomModel& m);

// Gaussian log-density pieces of targets with covariance K (dense).
struct DenseEvidence {
    double neg_log_evidence, log_det, quad;
};
DenseEvidence dense_evidence(const Dense& K, const std::vector<double>& y);

// Mean and covariance of state `step` given the targets at `observed_steps` (the first state
// component plus noise[i]), from the joint covariance.
struct Moments {
    std::vector<double> mean;
    Dense cov;
};
Moments condition_state(const Dense& joint, int dim, int step,
                        const std::vector<int>& observed_steps, const std::vector<double>& y,
                        const std::vector<double>& noise);

// Covariance of the first components at the given steps plus the noise on the diagonal.
Dense observation_covariance(const Dense& joint, int dim, const std::vector<int>& steps,
                             const std::vector<double>& noise);

std::vector<double> random_vector(int n, std::uint32_t seed, double scale = 1.0);

}  // namespace markovgp::testing
