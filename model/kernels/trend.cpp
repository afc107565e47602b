// The trend kernels: a cosine of fixed period, a constant mean level and a linear trend through
// the first input. None has process noise: their states evolve deterministically, so every step
// is exact at any gap and costs a few operations.
#include "model/kernels/kernels.hpp"

#include <cmath>
#include <string>

namespace markovgp::model {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

void require_positive(const char* kernel, const char* what, double value)
{
    if (!(value > 0)) throw ModelError(std::string(kernel) + ": the " + what + " must be positive");
}

// A variance of 0 switches the component off, which a fit may reach on its way.
void require_nonnegative(const char* kernel, const char* what, double value)
{
    if (!(value >= 0))
        throw ModelError(std::string(kernel) + ": the " + what + " must be non-negative");
}

// k(tau) = s2 cos(omega tau), omega = 2 pi / period: the state (a cos, a sin) of a random phase
// and amplitude turns by omega dt per step. theta = (period, variance).
class CosineLeaf final : public Leaf {
public:
    const char* name() const override { return "cosine"; }
    int param_count() const override { return 2; }
    const char* param_name(int j) const override { return j == 0 ? "period" : "variance"; }
    int block_count() const override { return 1; }
    int block_dim(int) const override { return 2; }
    bool stationary() const override { return true; }

    void set_params(const double* theta) override
    {
        require_positive(name(), "period", theta[0]);
        require_nonnegative(name(), "variance", theta[1]);
        omega_ = kTwoPi / theta[0];
        inv_period_ = 1 / theta[0];
        s2_ = theta[1];
    }

    // H: 1 x 2; P0, dP0[j]: 2 x 2.
    void initial(int, RowVector& H, Matrix& P0, Matrix* dP0) const override
    {
        H << 1, 0;
        P0 << s2_, 0, 0, s2_;
        if (!dP0) return;
        dP0[0].setZero();
        dP0[1] << 1, 0, 0, 1;
    }

    // A, Q, dA[j], dQ[j]: 2 x 2.
    void step(int, double dt, Matrix& A, Matrix& Q, Matrix* dA, Matrix* dQ) const override
    {
        const double phase = omega_ * dt;
        const double c = std::cos(phase), s = std::sin(phase);
        A << c, -s, s, c;
        Q.setZero();
        if (!dA) return;
        // d phase / d period = -phase / period.
        const double dphase = -phase * inv_period_;
        dA[0] << -s * dphase, -c * dphase, c * dphase, -s * dphase;
        dA[1].setZero();
        dQ[0].setZero();
        dQ[1].setZero();
    }

    void drift(int, Matrix& F) const override { F << 0, -omega_, omega_, 0; }

private:
    double omega_ = kTwoPi, inv_period_ = 1, s2_ = 1;
};

// k = s2: a level drawn once. theta = (variance).
class ConstantLeaf final : public Leaf {
public:
    const char* name() const override { return "constant"; }
    int param_count() const override { return 1; }
    const char* param_name(int) const override { return "variance"; }
    int block_count() const override { return 1; }
    int block_dim(int) const override { return 1; }
    bool stationary() const override { return true; }

    void set_params(const double* theta) override
    {
        require_nonnegative(name(), "variance", theta[0]);
        s2_ = theta[0];
    }

    // H, P0, dP0[0]: 1 x 1.
    void initial(int, RowVector& H, Matrix& P0, Matrix* dP0) const override
    {
        H(0) = 1;
        P0(0, 0) = s2_;
        if (dP0) dP0[0](0, 0) = 1;
    }

    // A, Q, dA[0], dQ[0]: 1 x 1.
    void step(int, double, Matrix& A, Matrix& Q, Matrix* dA, Matrix* dQ) const override
    {
        A(0, 0) = 1;
        Q(0, 0) = 0;
        if (!dA) return;
        dA[0](0, 0) = 0;
        dQ[0](0, 0) = 0;
    }

    void drift(int, Matrix& F) const override { F(0, 0) = 0; }

private:
    double s2_ = 1;
};

// k(x, x') = s_off + s_slope (x - x1)(x' - x1), x1 the first input: the state (f, f') starts
// as (offset, slope) at x1 and moves along the line. Its covariance grows with x - x1, so the
// leaf is not stationary. theta = (offset variance, slope variance).
class LinearLeaf final : public Leaf {
public:
    const char* name() const override { return "linear"; }
    int param_count() const override { return 2; }
    const char* param_name(int j) const override
    {
        return j == 0 ? "offset variance" : "slope variance";
    }
    int block_count() const override { return 1; }
    int block_dim(int) const override { return 2; }
    bool stationary() const override { return false; }

    void set_params(const double* theta) override
    {
        require_nonnegative(name(), "offset variance", theta[0]);
        require_nonnegative(name(), "slope variance", theta[1]);
        offset_ = theta[0];
        slope_ = theta[1];
    }

    // H: 1 x 2; P0, dP0[j]: 2 x 2.
    void initial(int, RowVector& H, Matrix& P0, Matrix* dP0) const override
    {
        H << 1, 0;
        P0 << offset_, 0, 0, slope_;
        if (!dP0) return;
        dP0[0] << 1, 0, 0, 0;
        dP0[1] << 0, 0, 0, 1;
    }

    // A, Q, dA[j], dQ[j]: 2 x 2.
    void step(int, double dt, Matrix& A, Matrix& Q, Matrix* dA, Matrix* dQ) const override
    {
        A << 1, dt, 0, 1;
        Q.setZero();
        if (!dA) return;
        for (int j = 0; j < 2; ++j) {
            dA[j].setZero();
            dQ[j].setZero();
        }
    }

    // The state is (f at the first input + slope (t - t0), slope).
    void drift(int, Matrix& F) const override { F << 0, 1, 0, 0; }

private:
    double offset_ = 1, slope_ = 1;
};

}  // namespace

std::unique_ptr<Leaf> make_cosine() { return std::make_unique<CosineLeaf>(); }
std::unique_ptr<Leaf> make_constant() { return std::make_unique<ConstantLeaf>(); }
std::unique_ptr<Leaf> make_linear() { return std::make_unique<LinearLeaf>(); }

}  // namespace markovgp::model
