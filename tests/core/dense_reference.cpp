/*
 * Builds random linear Gaussian state-space models and answers questions about them by plain dense
 * algebra, as a direct check on recursive filters and smoothers. random_model produces the
 * matrices, joint_state_covariance turns them into one covariance over all states, and
 * dense_evidence and condition_state work from such covariances through a Cholesky factor. Models
 * keep their matrices column-major while Dense is row-major, so from_column_major and
 * to_column_major mark each crossing. State means are zero before conditioning, and a target
 * observes the first state component plus noise.
 */
#include "dense_reference.hpp"

#include <cmath>
#include <stdexcept>

namespace markovgp::testing {

Dense multiply(const Dense& A, const Dense& B)
{
    Dense C(A.rows, B.cols);
    for (int i = 0; i < A.rows; ++i)
        for (int l = 0; l < A.cols; ++l)
            for (int j = 0; j < B.cols; ++j) C(i, j) += A(i, l) * B(l, j);
    return C;
}

Dense transpose(const Dense& A)
{
    Dense T(A.cols, A.rows);
    for (int i = 0; i < A.rows; ++i)
        for (int j = 0; j < A.cols; ++j) T(j, i) = A(i, j);
    return T;
}

Dense identity(int n)
{
    Dense I(n, n);
    for (int i = 0; i < n; ++i) I(i, i) = 1.0;
    return I;
}

Dense from_column_major(const double* data, int n)
{
    Dense A(n, n);
    // With n = 2, data {1, 2, 3, 4} becomes the rows (1, 3) and (2, 4).
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A(i, j) = data[i + j * n];
    return A;
}

std::vector<double> to_column_major(const Dense& A)
{
    std::vector<double> v(static_cast<std::size_t>(A.rows) * A.cols);
    for (int i = 0; i < A.rows; ++i)
        for (int j = 0; j < A.cols; ++j) v[static_cast<std::size_t>(i + j * A.rows)] = A(i, j);
    return v;
}

Dense cholesky(const Dense& A)
{
    const int n = A.rows;
    Dense L(n, n);
    for (int j = 0; j < n; ++j) {
        double d = A(j, j);
        for (int k = 0; k < j; ++k) d -= L(j, k) * L(j, k);
        // Written as a negation so that a NaN pivot is refused too; a test for d <= 0 would let it
        // through to the square root.
        if (!(d > 0)) throw std::runtime_error("reference matrix is not positive definite");
        L(j, j) = std::sqrt(d);
        for (int i = j + 1; i < n; ++i) {
            double s = A(i, j);
            for (int k = 0; k < j; ++k) s -= L(i, k) * L(j, k);
            L(i, j) = s / L(j, j);
        }
    }
    return L;
}

Dense cholesky_solve(const Dense& L, const Dense& B)
{
    const int n = L.rows;
    // X is solved in place, so the order matters: going down, row i uses entries already solved
    // above it, and going up, those below. L(k, i) reads the transpose without forming it.
    Dense X = B;
    for (int c = 0; c < B.cols; ++c) {
        for (int i = 0; i < n; ++i) {  // forward: L z = b
            double s = X(i, c);
            for (int k = 0; k < i; ++k) s -= L(i, k) * X(k, c);
            X(i, c) = s / L(i, i);
        }
        for (int i = n - 1; i >= 0; --i) {  // backward: L^T x = z
            double s = X(i, c);
            for (int k = i + 1; k < n; ++k) s -= L(k, i) * X(k, c);
            X(i, c) = s / L(i, i);
        }
    }
    return X;
}

// The returned model points into this object's vectors, so this object has to outlive it. A copy
// of a RandomModel keeps table pointers into the source's matrices.
StateSpaceModel RandomModel::model() const
{
    StateSpaceModel m;
    m.dim = dim;
    m.step_count = steps;
    m.V = ColumnMajorMatrix{V.data(), dim, dim};
    m.Phi = table_sequence(phi_table);
    m.Q = table_sequence(q_table);
    return m;
}

namespace {

Dense random_spd(int n, std::mt19937& gen, double ridge)
{
    std::normal_distribution<double> normal;
    Dense A(n, n);
    for (double& v : A.a) v = normal(gen);
    Dense S = multiply(A, transpose(A));
    // A A^T alone can be singular; the ridge lifts each eigenvalue to at least ridge, or ridge / n
    // after the scaling: 0.25 for n = 4 and ridge 1.
    for (int i = 0; i < n; ++i) S(i, i) += ridge;
    for (double& v : S.a) v /= n;
    return S;
}

}  // namespace

RandomModel random_model(int dim, int steps, std::uint32_t seed)
{
    // One generator feeds every matrix in turn, so adding or reordering draws changes the model
    // that a given seed yields.
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    RandomModel m;
    m.dim = dim;
    m.steps = steps;
    m.V = to_column_major(random_spd(dim, gen, 1.0));
    for (int k = 0; k + 1 < steps; ++k) {
        Dense phi = identity(dim);
        for (double& v : phi.a) v = 0.8 * v + 0.3 * normal(gen);
        m.Phi.push_back(to_column_major(phi));
        m.Q.push_back(to_column_major(random_spd(dim, gen, 0.5)));
    }
    for (int k = 0; k + 1 < steps; ++k) {
        m.phi_table.push_back(m.Phi[static_cast<std::size_t>(k)].data());
        m.q_table.push_back(m.Q[static_cast<std::size_t>(k)].data());
    }
    return m;
}

Dense joint_state_covariance(const RandomModel& m)
{
    const int D = m.dim, T = m.steps;
    Dense C(T * D, T * D);
    std::vector<Dense> sigma{from_column_major(m.V.data(), D)};
    for (int k = 0; k + 1 < T; ++k) {
        const Dense phi = from_column_major(m.Phi[static_cast<std::size_t>(k)].data(), D);
        // Covariance recursion sigma[k + 1] = Phi[k] sigma[k] Phi[k]^T + Q[k], starting from V.
        Dense next = multiply(multiply(phi, sigma.back()), transpose(phi));
        const Dense q = from_column_major(m.Q[static_cast<std::size_t>(k)].data(), D);
        for (std::size_t e = 0; e < next.a.size(); ++e) next.a[e] += q.a[e];
        sigma.push_back(next);
    }
    for (int t = 0; t < T; ++t) {
        Dense cross = sigma[static_cast<std::size_t>(t)];  // Cov(x_s, x_t), s = t, t+1, ...
        // Each later step multiplies once more from the left: Cov(x_2, x_0) = Phi[1] Phi[0]
        // sigma[0]. Every block is written together with its transpose, which fills the upper
        // triangle as well.
        for (int s = t; s < T; ++s) {
            if (s > t)
                cross = multiply(
                    from_column_major(m.Phi[static_cast<std::size_t>(s - 1)].data(), D), cross);
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) {
                    C(s * D + i, t * D + j) = cross(i, j);
                    C(t * D + j, s * D + i) = cross(i, j);
                }
        }
    }
    return C;
}

DenseEvidence dense_evidence(const Dense& K, const std::vector<double>& y)
{
    const int n = K.rows;
    if (n == 0) return DenseEvidence{0.0, 0.0, 0.0};
    const Dense L = cholesky(K);
    Dense b(n, 1);
    for (int i = 0; i < n; ++i) b(i, 0) = y[static_cast<std::size_t>(i)];
    const Dense alpha = cholesky_solve(L, b);
    double quad = 0.0, log_det = 0.0;
    for (int i = 0; i < n; ++i) {
        quad += b(i, 0) * alpha(i, 0);
        // K = L L^T, so log det K is twice the sum of the logs of L's diagonal.
        log_det += 2.0 * std::log(L(i, i));
    }
    const double log_2pi = std::log(2.0 * M_PI);
    return DenseEvidence{0.5 * (log_det + quad + n * log_2pi), log_det, quad};
}

Dense observation_covariance(const Dense& joint, int dim, const std::vector<int>& steps,
                             const std::vector<double>& noise)
{
    const int n = static_cast<int>(steps.size());
    Dense K(n, n);
    // Index step * dim selects a state's first component: for dim 3 and step 2 it is row 6 of the
    // joint matrix.
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            K(a, b) = joint(steps[static_cast<std::size_t>(a)] * dim,
                            steps[static_cast<std::size_t>(b)] * dim);
    for (int a = 0; a < n; ++a) K(a, a) += noise[static_cast<std::size_t>(a)];
    return K;
}

Moments condition_state(const Dense& joint, int dim, int step,
                        const std::vector<int>& observed_steps, const std::vector<double>& y,
                        const std::vector<double>& noise)
{
    const int n = static_cast<int>(observed_steps.size());
    Moments out{std::vector<double>(static_cast<std::size_t>(dim), 0.0), Dense(dim, dim)};
    for (int i = 0; i < dim; ++i)
        for (int j = 0; j < dim; ++j) out.cov(i, j) = joint(step * dim + i, step * dim + j);
    // Without targets the prior is the answer: zero mean and the state's own block.
    if (n == 0) return out;
    const Dense L = cholesky(observation_covariance(joint, dim, observed_steps, noise));
    Dense cross(n, dim);  // Cov(y_a, x_step)
    for (int a = 0; a < n; ++a)
        for (int i = 0; i < dim; ++i)
            cross(a, i) = joint(observed_steps[static_cast<std::size_t>(a)] * dim, step * dim + i);
    // Solving for the cross-covariance instead of for y gives one matrix that serves both results:
    // the mean is solved^T y and the reduction of the covariance is cross^T solved.
    const Dense solved = cholesky_solve(L, cross);
    for (int i = 0; i < dim; ++i) {
        for (int a = 0; a < n; ++a)
            out.mean[static_cast<std::size_t>(i)] += solved(a, i) * y[static_cast<std::size_t>(a)];
        for (int j = 0; j < dim; ++j)
            for (int a = 0; a < n; ++a) out.cov(i, j) -= cross(a, i) * solved(a, j);
    }
    return out;
}

std::vector<double> random_vector(int n, std::uint32_t seed, double scale)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<double> v(static_cast<std::size_t>(n));
    for (double& x : v) x = scale * normal(gen);
    return v;
}

}  // namespace markovgp::testing
