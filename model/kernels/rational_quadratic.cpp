// Rational quadratic, k(tau) = s2 (1 + tau^2 / (2 alpha ell^2))^(-alpha), from its scale-mixture
// form k = s2 int exp(-u tau^2 / (2 ell^2)) Gamma(u; shape alpha, rate alpha) du by an M-term
// generalised Gauss-Laguerre rule (weight v^(alpha-1) e^(-v), u = v / alpha): M blocks, block i a
// squared-exponential approximation of the default order with length-scale ell / sqrt(u_i) and
// variance s2 w_i. The weights sum to one, so k(0) = s2 exactly.
//
// The nodes and weights come from the Golub-Welsch eigenproblem of the Laguerre Jacobi matrix,
// whose entries are smooth in alpha; their alpha-derivatives are the symmetric eigenvalue and
// eigenvector perturbation formulas, exact for the simple eigenvalues a Jacobi matrix has.
//
// Error max over tau of |k_M(tau) - k(tau)| / s2 at the default M = 6 (6001 lags in [0, 30] ell),
// quadrature and squared-exponential approximation together. The finite mixture decays like a
// Gaussian where the exact kernel has a power-law tail, so the error sits in the tail (near
// tau = 5 ell) and grows as alpha shrinks; at large alpha the squared exponential's own error
// (4.26e-3 at order 6) is what remains:
//   alpha   0.5      1        2        10
//   error   1.47e-1  4.63e-2  8.74e-3  4.03e-3
// More terms help slowly (alpha = 0.5: 1.28e-1 at M = 8, 1.15e-1 at M = 10).
#include "model/kernels/kernels.hpp"
#include "model/kernels/squared_exponential.hpp"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

constexpr int kDefaultTerms = 6;
constexpr int kMaxTerms = 20;

// Nodes u_i and weights w_i of the M-term rule for Gamma(alpha, alpha), with their
// alpha-derivatives.
struct MixtureRule {
    std::vector<double> u, w, du, dw;
};

MixtureRule gamma_rule(int M, double alpha)
{
    // Jacobi matrix of the Laguerre polynomials L^(a), a = alpha - 1: diagonal 2i + a + 1,
    // off-diagonal sqrt(i (i + a)); its derivative in alpha: 1 and i / (2 sqrt(i (i + a))).
    const double a = alpha - 1;
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(M, M), dJ = Eigen::MatrixXd::Zero(M, M);
    for (int i = 0; i < M; ++i) {
        J(i, i) = 2 * i + a + 1;
        dJ(i, i) = 1;
        if (i > 0) {
            const double e = std::sqrt(i * (i + a));
            J(i, i - 1) = J(i - 1, i) = e;
            dJ(i, i - 1) = dJ(i - 1, i) = i / (2 * e);
        }
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(J);
    const Eigen::VectorXd& v = eig.eigenvalues();
    const Eigen::MatrixXd& V = eig.eigenvectors();
    // dv_i = q_i' dJ q_i; dq_i = sum_{j != i} q_j (q_j' dJ q_i) / (v_i - v_j).
    const Eigen::MatrixXd C = V.transpose() * dJ * V;
    MixtureRule rule{std::vector<double>(M), std::vector<double>(M), std::vector<double>(M),
                     std::vector<double>(M)};
    for (int i = 0; i < M; ++i) {
        double dq0 = 0;
        for (int j = 0; j < M; ++j)
            if (j != i) dq0 += V(0, j) * C(j, i) / (v(i) - v(j));
        rule.u[i] = v(i) / alpha;
        rule.du[i] = (C(i, i) - rule.u[i]) / alpha;
        rule.w[i] = V(0, i) * V(0, i);
        rule.dw[i] = 2 * V(0, i) * dq0;
    }
    return rule;
}

class RationalQuadratic final : public Leaf {
public:
    explicit RationalQuadratic(int terms)
        : M_(terms), unit_(detail::kDefaultSquaredExponentialOrder)
    {
    }

    const char* name() const override { return "ratquad"; }
    int param_count() const override { return 3; }
    const char* param_name(int j) const override
    {
        static const char* const names[] = {"length-scale", "variance", "alpha"};
        return names[j];
    }
    int block_count() const override { return M_; }
    int block_dim(int) const override { return unit_.order(); }
    bool stationary() const override { return true; }

    void set_params(const double* theta) override
    {
        if (!(theta[0] > 0)) throw ModelError("ratquad: the length-scale must be positive");
        if (!(theta[1] >= 0)) throw ModelError("ratquad: the variance must not be negative");
        if (!(theta[2] > 0)) throw ModelError("ratquad: the shape alpha must be positive");
        ell_ = theta[0];
        s2_ = theta[1];
        alpha_ = theta[2];
        rule_ = gamma_rule(M_, alpha_);
    }

    void initial(int b, RowVector& H, Matrix& P0, Matrix* dP0) const override
    {
        H.setZero();
        H(0) = 1;
        P0.setIdentity();
        P0 *= s2_ * rule_.w[b];
        if (dP0) {
            dP0[0].setZero();
            dP0[1].setIdentity();
            dP0[1] *= rule_.w[b];
            dP0[2].setIdentity();
            dP0[2] *= s2_ * rule_.dw[b];
        }
    }

    void step(int b, double dt, Matrix& A, Matrix& Q, Matrix* dA, Matrix* dQ) const override
    {
        // Block b is a squared exponential of length-scale ell / sqrt(u_b): s = dt sqrt(u_b) / ell.
        const double u = rule_.u[b], w = rule_.w[b];
        const double s = dt * std::sqrt(u) / ell_;
        unit_.propagate(s, A, Q, dA, dQ);
        // ds/d ell = -s / ell, ds/d alpha = s du / (2 u); zero where the step saturates.
        const bool finite = std::isfinite(s);
        const double ds_dell = finite ? -s / ell_ : 0;
        const double ds_dalpha = finite ? s * rule_.du[b] / (2 * u) : 0;
        if (dA) {
            dA[2] = dA[0] * ds_dalpha;
            dA[0] *= ds_dell;
            dA[1].setZero();
        }
        if (dQ) {
            // dQ[0] holds dQ1/ds of the unit-variance noise Q1 = Q until here.
            dQ[2] = s2_ * (rule_.dw[b] * Q + (w * ds_dalpha) * dQ[0]);
            dQ[0] *= s2_ * w * ds_dell;
            dQ[1] = w * Q;
        }
        Q *= s2_ * w;
    }

    // Block b runs the unit drift in time s = dt sqrt(u_b) / ell.
    void drift(int b, Matrix& F) const override
    {
        F = unit_.drift() * (std::sqrt(rule_.u[b]) / ell_);
    }

private:
    int M_;
    detail::UnitSquaredExponential unit_;
    double ell_ = 1, s2_ = 1, alpha_ = 1;
    MixtureRule rule_ = gamma_rule(M_, 1.0);
};

}  // namespace

std::unique_ptr<Leaf> make_rational_quadratic(int terms)
{
    if (terms == 0) terms = kDefaultTerms;
    if (terms < 1 || terms > kMaxTerms)
        throw ModelError("ratquad: the number of mixture terms must be 1 to " +
                         std::to_string(kMaxTerms) + ", not " + std::to_string(terms));
    return std::make_unique<RationalQuadratic>(terms);
}

int rational_quadratic_required_option(const double* /*theta*/, double /*span*/, double /*tol*/)
{
    return 0;  // the default order until the choice from the hyperparameters is made
}

}  // namespace markovgp::model
