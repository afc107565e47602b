// The squared exponential's model of one order in its whitened basis, solved in quadruple
// precision (a unit of its own: the multiprecision linear algebra alone took two minutes and two
// gigabytes to compile under the sanitizers).
#include "model/kernels/squared_exponential.hpp"

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <boost/multiprecision/cpp_bin_float.hpp>
#include <boost/multiprecision/eigen.hpp>
#include <unsupported/Eigen/Polynomials>

#include <cmath>
#include <complex>
#include <stdexcept>

namespace markovgp::model::detail {

namespace {

// In quadruple precision: the companion form's stationary covariance is a Hankel matrix of the
// spectral density's moments, whose condition grows so fast with the order that from order 11
// on double precision no longer finds it positive definite. The whitened model that comes out
// is well conditioned and is rounded to double at the end.
using Quad = boost::multiprecision::cpp_bin_float_quad;
using QuadMatrix = Eigen::Matrix<Quad, Eigen::Dynamic, Eigen::Dynamic>;
using QuadVector = Eigen::Matrix<Quad, Eigen::Dynamic, 1>;

// Coefficients a_0 .. a_{n-1} (ascending, a_n = 1) of the monic stable polynomial a with
// a(i w) a(-i w) proportional to sum_{k <= n} (w^2 / 2)^k / k!.
QuadVector stable_factor(int n)
{
    // The polynomial in x = w^2; a root x_r gives the pair z = +-sqrt(-x_r) in z = i w, of which
    // the principal root's negative is the one in the left half plane. The roots' own rounding
    // only moves the poles slightly (the tests measure the kernel that results); the product is
    // formed in extended precision so that the coefficients match those poles.
    Eigen::VectorXd taylor(n + 1);
    taylor(0) = 1;
    for (int k = 1; k <= n; ++k) taylor(k) = taylor(k - 1) / (2.0 * k);
    Eigen::PolynomialSolver<double, Eigen::Dynamic> solver(taylor);
    using Extended = std::complex<long double>;
    std::vector<Extended> product(n + 1, Extended(0));
    product[0] = 1;
    for (int r = 0; r < n; ++r) {
        const Extended z = -std::sqrt(-Extended(solver.roots()(r)));
        for (int k = r + 1; k >= 1; --k) product[k] = product[k - 1] - z * product[k];
        product[0] = -z * product[0];
    }
    QuadVector a(n);
    for (int k = 0; k < n; ++k) a(k) = Quad(product[k].real());
    return a;
}

// The stationary covariance P of dy = F y dt + L dB: F P + P F' + L L' = 0, solved as a linear
// system in vec(P) (n^2 unknowns, once per order).
QuadMatrix lyapunov(const QuadMatrix& F, const QuadVector& L)
{
    const int n = static_cast<int>(F.rows());
    const QuadMatrix I = QuadMatrix::Identity(n, n);
    QuadMatrix op(n * n, n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            op.block(i * n, j * n, n, n) = F(i, j) * I + (i == j ? F : QuadMatrix::Zero(n, n));
    QuadVector rhs(n * n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) rhs(j * n + i) = -L(i) * L(j);
    const QuadVector p = Eigen::PartialPivLU<QuadMatrix>(op).solve(rhs);
    QuadMatrix P(n, n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) P(i, j) = p(j * n + i);
    return (P + P.transpose()) / 2;
}

}  // namespace

WhitenedModel whitened_model(int n)
{
    // Companion form in the derivatives y = (f, f', ..., f^(n-1)), noise on the last.
    const QuadVector a = stable_factor(n);
    QuadMatrix F = QuadMatrix::Zero(n, n);
    for (int i = 0; i + 1 < n; ++i) F(i, i + 1) = 1;
    F.row(n - 1) = -a.transpose();
    QuadVector L = QuadVector::Zero(n);
    L(n - 1) = 1;
    QuadMatrix P = lyapunov(F, L);
    // Unit variance of f; then x = C^-1 y with P = C C' whitens the state and keeps x_0 = f.
    const Quad intensity = 1 / P(0, 0);
    P *= intensity;
    const Eigen::LLT<QuadMatrix> llt(P);
    if (llt.info() != Eigen::Success)
        throw std::logic_error(
            "sqexp: the approximation's stationary covariance is not positive definite");
    const QuadMatrix C = llt.matrixL();
    const QuadMatrix Fw = C.triangularView<Eigen::Lower>().solve(F * C);
    const QuadVector w = C.triangularView<Eigen::Lower>().solve(L * sqrt(intensity));
    WhitenedModel m{SeMatrix(n, n), SeVector(n)};
    for (int i = 0; i < n; ++i) {
        m.w(i) = static_cast<double>(w(i));
        for (int j = 0; j < n; ++j) m.F(i, j) = static_cast<double>(Fw(i, j));
    }
    // The whitened drift is skew-symmetric up to -w w' / 2; imposing that exactly (the change is
    // at the Lyapunov solve's rounding) makes P0 = I exactly stationary.
    m.F = ((m.F - m.F.transpose()) / 2 - m.w * m.w.transpose() / 2).eval();
    return m;
}

}  // namespace markovgp::model::detail
