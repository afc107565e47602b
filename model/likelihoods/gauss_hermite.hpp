// Gauss-Hermite rules for the standard normal, shared by expectation propagation's tilted
// moments and the benchmark that measures which rule meets its accuracy where.
#pragma once

#include <Eigen/Eigenvalues>

#include <cmath>
#include <vector>

namespace markovgp::model {

// Gauss-Hermite rules for the standard normal's expectation, E g(z) = sum_i w_i g(z_i): the
// nodes are the eigenvalues of the Jacobi matrix of the orthonormal Hermite polynomials q_k
// (q_{k+1} = (z q_k - sqrt(k) q_{k-1}) / sqrt(k + 1)), polished by Newton's iteration on q_n,
// and the weights the Christoffel numbers 1 / sum_{k<n} q_k(z_i)^2, accurate in the tails too.
struct GaussHermite {
    std::vector<double> node, log_weight;
    GaussHermite() = default;
    explicit GaussHermite(int n)
    {
        Eigen::VectorXd diagonal = Eigen::VectorXd::Zero(n), off(n - 1);
        for (int k = 1; k < n; ++k) off[k - 1] = std::sqrt(double(k));
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> jacobi;
        jacobi.computeFromTridiagonal(diagonal, off, Eigen::EigenvaluesOnly);
        for (int i = 0; i < n; ++i) {
            double z = jacobi.eigenvalues()[i], sum = 0;
            for (int it = 0; it <= 3; ++it) {
                double previous = 0, q = 1;
                sum = 0;
                for (int k = 0; k < n; ++k) {
                    sum += q * q;
                    const double next =
                        (z * q - std::sqrt(double(k)) * previous) / std::sqrt(k + 1.0);
                    previous = q;
                    q = next;
                }
                if (it < 3) z -= q / (std::sqrt(double(n)) * previous);
            }
            node.push_back(z);
            log_weight.push_back(-std::log(sum));
        }
    }
};

}  // namespace markovgp::model
