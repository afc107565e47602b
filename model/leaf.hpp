// A kernel of the model algebra as a linear-Gaussian state-space model. Every kernel is a leaf of
// a model tree (model/composed_model.hpp): sums and products of leaves are built from what a leaf
// reports here, so a new kernel needs only this interface, its derivatives and its tests.
//
// A leaf's state is one or more independent blocks (a periodic kernel's harmonics, the terms of a
// mixture): the kernel is the sum over blocks b of H_b A_b(tau) P0_b H_b' for tau >= 0. Block b
// has state dimension d_b; every matrix below is d_b x d_b and every row 1 x d_b. The caller sizes
// each output before the call; a leaf writes every entry of it.
#pragma once

#include "core/errors.hpp"

#include <Eigen/Core>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace markovgp::model {

using Matrix = Eigen::MatrixXd;
using RowVector = Eigen::RowVectorXd;

// A model or hyperparameter the engine cannot evaluate (a non-positive length-scale, say). The
// message names the kernel and the hyperparameter in the user's terms, the identifier what is at
// fault where the engine knows it ("part", "derivative"), else "model". A gateway reports it
// as an argument's fault (host::ArgumentError); one that reached the host unattributed would be
// an internal error of the gateway.
class ModelError : public IdentifiedError {
public:
    explicit ModelError(const std::string& message) : IdentifiedError("model", message) {}
    ModelError(std::string id, const std::string& message) : IdentifiedError(std::move(id), message)
    {
    }
};

class ComposedModel;
class ObservationModel;

// The evidence, and its gradient when gradient is not null, of a model that is one leaf alone
// (ComposedModel::single_leaf), as model_evidence computes it, by a pass compiled for that leaf.
using SingleLeafPass = double (*)(ComposedModel& model, const double* theta,
                                  const ObservationModel& sites, double* gradient);

class Leaf {
public:
    virtual ~Leaf() = default;

    // The kernel's name as the toolbox spells it ("matern32", "periodic", ...).
    virtual const char* name() const = 0;
    // Hyperparameters in natural units (length-scales, periods, variances), in a fixed order.
    virtual int param_count() const = 0;
    virtual const char* param_name(int j) const = 0;
    virtual int block_count() const = 0;
    virtual int block_dim(int b) const = 0;
    // True when every block's initial covariance is stationary: A P0 A' + Q = P0 for every gap.
    // Only stationary leaves can be factors of a product.
    virtual bool stationary() const = 0;

    // Takes this leaf's hyperparameters (param_count values, finite: the caller checks that) and
    // makes whatever per-evaluation constants the steps share. Throws ModelError for values out
    // of the kernel's domain.
    virtual void set_params(const double* theta) = 0;

    // Block b's observation row H (1 x d_b), its state covariance P0 at the first input, and
    // dP0[j] = dP0 / dtheta_j for j < param_count when dP0 is not null.
    virtual void initial(int b, RowVector& H, Matrix& P0, Matrix* dP0) const = 0;

    // Block b over a gap dt >= 0 (dt = 0 for repeated inputs): transition A and process noise Q,
    // and when dA, dQ are not null their derivatives dA[j], dQ[j] in theta_j, j < param_count.
    // Q keeps full relative accuracy for gaps far below the kernel's time-scales.
    virtual void step(int b, double dt, Matrix& A, Matrix& Q, Matrix* dA, Matrix* dQ) const = 0;

    // Block b's drift F (d_b x d_b), the generator of its transitions: A(dt) = exp(F dt). The
    // row H F observes f', where the kernel is mean-square differentiable.
    virtual void drift(int b, Matrix& F) const = 0;
    // False for a kernel whose paths have no mean-square derivative (Matern 1/2): its H F does
    // not observe one.
    virtual bool differentiable() const { return true; }

    // Approximate kernels only. The longest lag the model must represent (the span of the inputs
    // it is evaluated at), given before set_params: a representation may be chosen accurate over
    // lags 0 .. span alone.
    virtual void set_span(double /*span*/) {}
    // The kernel error max over 0 <= tau <= span of |k_approx(tau) - k(tau)| / variance at the
    // hyperparameters last set; 0 for an exact kernel.
    virtual double approximation_error() const { return 0; }

    // A pass with this leaf's step inlined on compile-time sizes, for a model of this leaf
    // alone; null for a leaf that has none (the general filter serves it).
    virtual SingleLeafPass single_leaf_pass() const { return nullptr; }
};

// The kernels by code, as the model description numbers them (model/description.hpp). `option`
// is the kernel's order where it has one (squared exponential: order of the approximation;
// rational quadratic: mixture terms M, 100 n + M for squared-exponential order n, or the orders
// graded over the terms that its automatic choice writes; periodic: harmonics), 0 for its
// default.
std::unique_ptr<Leaf> make_leaf(int code, int option);

// The smallest option (order) of an approximate kernel whose kernel error over lags 0 .. span
// stays below tol (relative to the variance) at the leaf's hyperparameters leaf_theta (natural
// units, the leaf's own order), or the kernel's largest option where none does; 0 for a kernel
// without an option.
int required_option(int code, const double* leaf_theta, double span, double tol);

}  // namespace markovgp::model
