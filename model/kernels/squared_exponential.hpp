// The squared exponential's state-space approximation at unit length-scale and unit variance,
// shared by the squared-exponential leaf and the rational quadratic's mixture terms, which only
// rescale time (s = dt / length-scale) and the variance.
#pragma once

#include "model/leaf.hpp"

#include <vector>

namespace markovgp::model::detail {

constexpr int kMinSquaredExponentialOrder = 2;
constexpr int kMaxSquaredExponentialOrder = 20;
constexpr int kDefaultSquaredExponentialOrder = 6;

// Working matrices of at most the largest order: on the stack, so a step never allocates.
using SeMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor,
                               kMaxSquaredExponentialOrder, kMaxSquaredExponentialOrder>;
using SeVector =
    Eigen::Matrix<double, Eigen::Dynamic, 1, Eigen::ColMajor, kMaxSquaredExponentialOrder, 1>;

// The approximation's unit kernel k_n(s) = e_0' A(s) e_0 (P0 = I) of one order, kept once per
// process on a grid of 1/256 length-scale up to 64 with its slopes, and the time scale that fits
// it best to the squared exponential over a range of lags.
//
// Over lags 0 .. L (in length-scales) the model is used as k_n(c tau): the factor c rescales
// time so that the largest error over those lags is smallest. For L well below a length-scale
// that is the c at which the curvatures at lag 0 agree (k_n with c = 1 departs from the kernel
// as tau^2 from the start, the rescaled one as tau^4), which makes a low order exact to 1e-6 over
// a span shorter than the length-scale; over many length-scales it still halves the error.
class UnitKernelTable {
public:
    explicit UnitKernelTable(int order);
    // k_n(s), s >= 0 in length-scales, by cubic Hermite interpolation on the grid (within about
    // 1e-12 of the state-space kernel); 0 past 64 length-scales, where every order's kernel has
    // decayed below 1e-20.
    double operator()(double s) const;
    // d k_n / ds of the same interpolant (0 past the grid).
    double slope(double s) const;
    // The time scale c for lags 0 .. `lags` and gamma = d log c / d log lags: the minimax c
    // tabulated on a grid in log lags from 1e-2 to 12 and interpolated there by a monotone cubic
    // (so c is smooth in the length-scale and its derivative exact); constant below the grid,
    // and above it, where both kernels have decayed, as for lags that are 0 or not finite (no
    // span: the fit over every lag).
    double time_scale(double lags, double* gamma) const;
    // max over 0 <= tau <= lags of |k_n(c tau) - exp(-tau^2 / 2)| at c = time_scale(lags).
    double error(double lags) const;
    // The same at a given c.
    double error_at(double lags, double c) const;

private:
    double fitted_time_scale(double lags) const;

    std::vector<double> value_, slope_;
    std::vector<double> log_scale_, log_scale_slope_;  // on the grid in log lags
};
const UnitKernelTable& unit_kernel_table(int order);

// max over 0 <= tau <= lags of |k_n(c tau) - k(tau)| / s2 for the approximation of order n at its
// fitted time scale c, lags in length-scales (unit_kernel_table(order).error(lags)).
double squared_exponential_error(int order, double lags);
// The smallest order whose error over lags 0 .. `lags` length-scales is at most tol; the largest
// order where none is.
int squared_exponential_required_order(double lags, double tol);

// The order-n model dx = F x du + w dB in the basis where its stationary covariance is the
// identity (F + F' = -w w'), f = x_0; solved in quadruple precision, rounded to double.
struct WhitenedModel {
    SeMatrix F;
    SeVector w;
};
WhitenedModel whitened_model(int n);

// The order `option` asks for (0: the default); throws ModelError naming `kernel` outside the
// supported range.
int squared_exponential_order(int option, const char* kernel);

// dx = F x du + w dB, in a basis where the stationary covariance is the identity (so a step is a
// contraction and never overflows) and f = x_0 has unit variance: H = e_0', P0 = I, and
// F + F' = -w w' holds by construction, which makes P0 = I exactly stationary.
class UnitSquaredExponential {
public:
    explicit UnitSquaredExponential(int order);
    // The model of an order, built once per process and shared by every leaf of that order: its
    // series terms cost far more than a leaf's evaluation at small data sizes.
    static const UnitSquaredExponential& shared(int order);

    int order() const { return n_; }
    // F (n x n) and the noise factor w (n x 1): the SDE itself, for reference computations.
    const SeMatrix& drift() const { return F_; }
    const SeVector& noise_factor() const { return w_; }

    // A(s) = expm(F s) and Q(s) = int_0^s e^{F u} w w' e^{F' u} du into A, Q (n x n, pre-sized),
    // and when not null their rates dA/ds = F A and dQ/ds = A w w' A' (n x n, pre-sized).
    void propagate(double s, Matrix& A, Matrix& Q, Matrix* dA_ds, Matrix* dQ_ds) const;

private:
    void build_model();
    void build_series();
    void series(double s, SeMatrix& A, SeMatrix& Q) const;

    int n_;
    SeMatrix F_;
    SeVector w_;
    // A(s) = sum_k s^k A_k and Q(s) = sum_k s^(k+1) Q_k for s <= series_limit_, both truncated
    // after series_terms_ terms, which keeps every entry's relative accuracy down to the
    // smallest gaps; longer gaps are halved down to series_limit_ and squared back up.
    std::vector<SeMatrix> A_terms_, Q_terms_;
    int series_terms_ = 0;
    double series_limit_ = 0;
    // Beyond this gap A underflows: A = 0 and Q = I.
    double saturation_ = 0;
};

}  // namespace markovgp::model::detail
