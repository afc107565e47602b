// Squared exponential, k(tau) = s2 exp(-tau^2 / (2 ell^2)), as a state-space approximation of
// order n (one block of dimension n).
//
// At unit length-scale the spectral density is proportional to exp(-w^2 / 2). Its reciprocal,
// exp(w^2 / 2), is replaced by its Taylor polynomial of degree n in w^2, whose reciprocal is the
// spectral density of the all-pole SDE a(D) f = white noise, where a is the stable (left
// half-plane) factor of that polynomial in D = d/dt. The noise intensity is chosen so that the
// implied variance k(0) is s2 exactly; every other lag carries the truncation error below. The
// state is taken in the basis where its stationary covariance is the identity (P0 = s2 I), which
// keeps the steps contractions and the filter's covariances well scaled at every order.
//
// Time is rescaled by a factor c fitted to the lags the model must represent (the span, in
// length-scales): the leaf is k_n(c tau / ell), with c minimising the largest error over 0 ..
// span (UnitKernelTable::time_scale). Approximation error max over tau of |k_n - k| / s2 over
// every lag (no span, or 12 length-scales and more), halving roughly with each order:
//   order   2        4        6        8        10       12       14       16       18       20
//   error   5.6e-2   1.1e-2   2.6e-3   6.0e-4   1.4e-4   3.4e-5   8.0e-6   1.9e-6   4.6e-7   1.1e-7
// Order 17 is the first within 1e-6 over a length-scale and more; over a tenth of one order 4
// is (doc/kernels.md).
//
// Steps: A(s) = expm(F s), Q(s) = int_0^s e^{F u} w w' e^{F' u} du at s = dt / ell, from their
// Taylor series in s for s up to 1 / |F| (every entry to full relative accuracy, tiny gaps
// included) and by halving and squaring beyond; the length-scale enters only through s, and
// dA/ds = F A, dQ/ds = A w w' A' give its derivatives exactly.
#include "model/kernels/squared_exponential.hpp"

#include "model/kernels/kernels.hpp"

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace markovgp::model {
namespace detail {

namespace {

// What is built once per process for an order and shared from then on (the lock keeps the map
// whole when leaves are made on several threads; entries are never removed, so references stay).
template <class T>
const T& built_once(int order, T (*make)(int))
{
    static std::mutex guard;
    static std::map<int, T> built;
    const std::lock_guard<std::mutex> lock(guard);
    auto found = built.find(order);
    if (found == built.end()) found = built.emplace(order, make(order)).first;
    return found->second;
}

}  // namespace

int squared_exponential_order(int option, const char* kernel)
{
    if (option == 0) return kDefaultSquaredExponentialOrder;
    if (option < kMinSquaredExponentialOrder || option > kMaxSquaredExponentialOrder)
        throw ModelError(
            std::string(kernel) + ": the order of the squared-exponential approximation must be " +
            std::to_string(kMinSquaredExponentialOrder) + " to " +
            std::to_string(kMaxSquaredExponentialOrder) + ", not " + std::to_string(option));
    return option;
}

namespace {

// Every leaf of an order shares its model, built once per process: the quadruple-precision
// solve takes up to a few tenths of a second at the largest orders.
const WhitenedModel& shared_model(int n) { return built_once(n, whitened_model); }

}  // namespace

UnitSquaredExponential::UnitSquaredExponential(int order) : n_(order)
{
    build_model();
    build_series();
}

const UnitSquaredExponential& UnitSquaredExponential::shared(int order)
{
    return built_once<UnitSquaredExponential>(order,
                                              [](int n) { return UnitSquaredExponential(n); });
}

void UnitSquaredExponential::build_model()
{
    const WhitenedModel& m = shared_model(n_);
    F_ = m.F;
    w_ = m.w;
}

void UnitSquaredExponential::build_series()
{
    // A_k = F^k / k!, Q_k = G_k / (k + 1)! with G_0 = w w' and G_{k+1} = F G_k + G_k F'.
    constexpr int kMaxTerms = 80;
    series_limit_ = 1 / F_.cwiseAbs().rowwise().sum().maxCoeff();
    SeMatrix Ak = SeMatrix::Identity(n_, n_);
    SeMatrix Gk = w_ * w_.transpose();
    double factorial = 1;  // (k + 1)!
    for (int k = 0; k < kMaxTerms; ++k) {
        factorial *= k + 1;
        A_terms_.push_back(Ak);
        Q_terms_.push_back(Gk / factorial);
        Ak = (F_ * Ak / (k + 1)).eval();
        const SeMatrix FG = F_ * Gk;
        Gk = FG + FG.transpose();
    }
    // Enough terms that every entry's remaining terms fall below its rounding at the longest gap
    // the series serves; shorter gaps converge faster.
    const double s = series_limit_;
    SeMatrix A = SeMatrix::Zero(n_, n_), Q = SeMatrix::Zero(n_, n_);
    for (int k = 0; k < kMaxTerms; ++k) {
        A += A_terms_[k] * std::pow(s, k);
        Q += Q_terms_[k] * std::pow(s, k + 1);
    }
    const double tiny = std::ldexp(1.0, -56);
    series_terms_ = 1;
    for (int k = 0; k < kMaxTerms; ++k) {
        const bool A_matters =
            ((A_terms_[k] * std::pow(s, k)).cwiseAbs().array() > tiny * A.cwiseAbs().array()).any();
        const bool Q_matters =
            ((Q_terms_[k] * std::pow(s, k + 1)).cwiseAbs().array() > tiny * Q.cwiseAbs().array())
                .any();
        if (A_matters || Q_matters) series_terms_ = k + 1;
    }
    A_terms_.resize(series_terms_);
    Q_terms_.resize(series_terms_);
    // Double the gap until A has no significant entry left.
    double gap = series_limit_;
    while (A.norm() > 1e-100) {
        Q = (A * Q * A.transpose()).eval() + Q;
        A = (A * A).eval();
        gap *= 2;
    }
    saturation_ = gap;
}

void UnitSquaredExponential::series(double s, SeMatrix& A, SeMatrix& Q) const
{
    A = A_terms_[series_terms_ - 1];
    Q = Q_terms_[series_terms_ - 1];
    for (int k = series_terms_ - 2; k >= 0; --k) {
        A = A * s + A_terms_[k];
        Q = Q * s + Q_terms_[k];
    }
    Q *= s;
}

void UnitSquaredExponential::propagate(double s, Matrix& A, Matrix& Q, Matrix* dA_ds,
                                       Matrix* dQ_ds) const
{
    if (s >= saturation_) {
        A.setZero();
        Q.setIdentity();
        if (dA_ds) dA_ds->setZero();
        if (dQ_ds) dQ_ds->setZero();
        return;
    }
    int halvings = 0;
    if (s > series_limit_) {
        std::frexp(s / series_limit_, &halvings);  // s / 2^halvings <= series_limit_
    }
    SeMatrix Ah(n_, n_), Qh(n_, n_), AQ(n_, n_);
    series(std::ldexp(s, -halvings), Ah, Qh);
    for (int h = 0; h < halvings; ++h) {
        // Q(2s) = A(s) Q(s) A(s)' + Q(s), A(2s) = A(s)^2.
        AQ.noalias() = Ah * Qh;
        Qh.noalias() += AQ * Ah.transpose();
        Qh = (Qh + Qh.transpose()).eval() / 2;
        AQ.noalias() = Ah * Ah;
        Ah = AQ;
    }
    A = Ah;
    Q = Qh;
    if (dA_ds) dA_ds->noalias() = F_ * Ah;
    if (dQ_ds) {
        const SeVector Aw = Ah * w_;
        dQ_ds->noalias() = Aw * Aw.transpose();
    }
}

namespace {

constexpr double kTableStep = 1.0 / 256;  // in length-scales
constexpr int kTableSteps = 64 * 256;     // lags 0 .. 64 length-scales
// Past 12 length-scales both kernels are far below any tolerance: the largest error lies within
// the first two.
constexpr double kLastErrorLag = 12;
// Lags at which an error is measured: evenly over 0 .. min(lags, 12).
constexpr int kErrorLags = 384;
// The time scale's grid in log10 lags, and the range it is sought in.
constexpr double kFirstLog10Lags = -2, kLog10LagsStep = 0.125;
constexpr double kLowestScale = 0.5, kHighestScale = 1.3;

// Slopes at the nodes of the monotone cubic through (x_k, y_k) (Fritsch and Carlson).
std::vector<double> monotone_slopes(const std::vector<double>& x, const std::vector<double>& y)
{
    const std::size_t n = x.size();
    std::vector<double> delta(n - 1), m(n, 0.0);
    for (std::size_t k = 0; k + 1 < n; ++k) delta[k] = (y[k + 1] - y[k]) / (x[k + 1] - x[k]);
    m[0] = delta[0];
    m[n - 1] = delta[n - 2];
    for (std::size_t k = 1; k + 1 < n; ++k)
        if (delta[k - 1] * delta[k] > 0) m[k] = 2 / (1 / delta[k - 1] + 1 / delta[k]);
    return m;
}

}  // namespace

// k_n(i h) = e_0' A(h)^i e_0 (P0 = I), one matrix-vector product a lag, and its slope
// e_0' F A(i h) e_0; then the time scale at each grid point of log lags.
UnitKernelTable::UnitKernelTable(int order) : value_(kTableSteps + 1), slope_(kTableSteps + 1)
{
    const UnitSquaredExponential& unit = UnitSquaredExponential::shared(order);
    Matrix A(order, order), Q(order, order);
    unit.propagate(kTableStep, A, Q, nullptr, nullptr);
    const Eigen::RowVectorXd F0 = unit.drift().row(0);
    Eigen::VectorXd v = Eigen::VectorXd::Unit(order, 0);
    for (int i = 0; i <= kTableSteps; ++i) {
        value_[i] = v(0);
        slope_[i] = F0.dot(v);
        v = (A * v).eval();
    }
    std::vector<double> log_lags;
    for (double e = kFirstLog10Lags; e < std::log10(kLastErrorLag); e += kLog10LagsStep)
        log_lags.push_back(e * std::log(10.0));
    log_lags.push_back(std::log(kLastErrorLag));
    for (const double x : log_lags) log_scale_.push_back(std::log(fitted_time_scale(std::exp(x))));
    log_scale_slope_ = monotone_slopes(log_lags, log_scale_);
}

double UnitKernelTable::operator()(double s) const
{
    if (!(s < kTableSteps * kTableStep)) return 0;
    const double at = s / kTableStep;
    const int i = static_cast<int>(at);
    // Cubic Hermite interpolation from the values and slopes at the interval's ends.
    const double t = at - i, h = kTableStep;
    const double t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * value_[i] + (t3 - 2 * t2 + t) * h * slope_[i] +
           (-2 * t3 + 3 * t2) * value_[i + 1] + (t3 - t2) * h * slope_[i + 1];
}

double UnitKernelTable::slope(double s) const
{
    if (!(s < kTableSteps * kTableStep)) return 0;
    const double at = s / kTableStep;
    const int i = static_cast<int>(at);
    const double t = at - i, h = kTableStep;
    const double t2 = t * t;
    return ((6 * t2 - 6 * t) * value_[i] + (3 * t2 - 4 * t + 1) * h * slope_[i] +
            (-6 * t2 + 6 * t) * value_[i + 1] + (3 * t2 - 2 * t) * h * slope_[i + 1]) /
           h;
}

double UnitKernelTable::error_at(double lags, double c) const
{
    if (!(lags > 0)) return 0;
    const double last = std::min(lags, kLastErrorLag);
    double worst = 0;
    for (int i = 1; i <= kErrorLags; ++i) {
        const double tau = last * i / kErrorLags;
        worst = std::max(worst, std::abs((*this)(c * tau) - std::exp(-tau * tau / 2)));
    }
    return worst;
}

// The c minimising error_at(lags, c): the best of a coarse scan, then golden sections within
// the scan's neighbouring points.
double UnitKernelTable::fitted_time_scale(double lags) const
{
    constexpr int kScan = 32;
    const double step = (kHighestScale - kLowestScale) / kScan;
    int best = 0;
    double best_error = std::numeric_limits<double>::infinity();
    for (int i = 0; i <= kScan; ++i) {
        const double e = error_at(lags, kLowestScale + i * step);
        if (e < best_error) {
            best_error = e;
            best = i;
        }
    }
    const double ratio = (std::sqrt(5.0) - 1) / 2;
    double a = kLowestScale + std::max(best - 1, 0) * step;
    double b = kLowestScale + std::min(best + 1, kScan) * step;
    double c = b - ratio * (b - a), d = a + ratio * (b - a);
    double ec = error_at(lags, c), ed = error_at(lags, d);
    while (b - a > 1e-10) {
        if (ec < ed) {
            b = d;
            d = c;
            ed = ec;
            c = b - ratio * (b - a);
            ec = error_at(lags, c);
        } else {
            a = c;
            c = d;
            ec = ed;
            d = a + ratio * (b - a);
            ed = error_at(lags, d);
        }
    }
    return (a + b) / 2;
}

double UnitKernelTable::time_scale(double lags, double* gamma) const
{
    if (gamma != nullptr) *gamma = 0;
    const std::size_t last = log_scale_.size() - 1;
    if (!(lags > 0) || !(lags < kLastErrorLag)) return std::exp(log_scale_[last]);
    const double x = std::log10(lags);
    if (x <= kFirstLog10Lags) return std::exp(log_scale_[0]);
    const std::size_t k =
        std::min(last - 1, static_cast<std::size_t>((x - kFirstLog10Lags) / kLog10LagsStep));
    const double x0 = (kFirstLog10Lags + k * kLog10LagsStep) * std::log(10.0);
    const double x1 = k + 1 == last ? std::log(kLastErrorLag)
                                    : (kFirstLog10Lags + (k + 1) * kLog10LagsStep) * std::log(10.0);
    const double h = x1 - x0, t = (std::log(lags) - x0) / h;
    const double t2 = t * t, t3 = t2 * t;
    const double y0 = log_scale_[k], y1 = log_scale_[k + 1];
    const double m0 = log_scale_slope_[k] * h, m1 = log_scale_slope_[k + 1] * h;
    const double y = (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * y1 +
                     (t3 - t2) * m1;
    if (gamma != nullptr)
        *gamma = ((6 * t2 - 6 * t) * y0 + (3 * t2 - 4 * t + 1) * m0 + (-6 * t2 + 6 * t) * y1 +
                  (3 * t2 - 2 * t) * m1) /
                 h;
    return std::exp(y);
}

double UnitKernelTable::error(double lags) const
{
    return error_at(lags, time_scale(lags, nullptr));
}

const UnitKernelTable& unit_kernel_table(int order)
{
    return built_once<UnitKernelTable>(order, [](int n) { return UnitKernelTable(n); });
}

double squared_exponential_error(int order, double lags)
{
    return unit_kernel_table(order).error(lags);
}

int squared_exponential_required_order(double lags, double tol)
{
    for (int n = kMinSquaredExponentialOrder; n < kMaxSquaredExponentialOrder; ++n)
        if (squared_exponential_error(n, lags) <= tol) return n;
    return kMaxSquaredExponentialOrder;
}

}  // namespace detail

namespace {

class SquaredExponential final : public Leaf {
public:
    explicit SquaredExponential(int order)
        : unit_(detail::UnitSquaredExponential::shared(order)),
          table_(detail::unit_kernel_table(order))
    {
    }

    void set_span(double span) override { span_ = span; }
    double approximation_error() const override { return table_.error_at(span_ / ell_, scale_); }

    const char* name() const override { return "sqexp"; }
    int param_count() const override { return 2; }
    const char* param_name(int j) const override { return j == 0 ? "length-scale" : "variance"; }
    int block_count() const override { return 1; }
    int block_dim(int) const override { return unit_.order(); }
    bool stationary() const override { return true; }

    void set_params(const double* theta) override
    {
        if (!(theta[0] > 0)) throw ModelError("sqexp: the length-scale must be positive");
        if (!(theta[1] >= 0)) throw ModelError("sqexp: the variance must not be negative");
        ell_ = theta[0];
        s2_ = theta[1];
        // Time runs at c / ell, c fitted over the span in length-scales.
        scale_ = table_.time_scale(span_ / ell_, &gamma_);
    }

    void initial(int, RowVector& H, Matrix& P0, Matrix* dP0) const override
    {
        H.setZero();
        H(0) = 1;
        P0.setIdentity();
        P0 *= s2_;
        if (dP0) {
            dP0[0].setZero();
            dP0[1].setIdentity();
        }
    }

    void step(int, double dt, Matrix& A, Matrix& Q, Matrix* dA, Matrix* dQ) const override
    {
        const double s = dt * scale_ / ell_;
        unit_.propagate(s, A, Q, dA, dQ);
        // d/d ell = d/ds * ds/d ell with ds/d ell = -(s / ell) (1 + gamma), gamma = d log c /
        // d log(span / ell); zero where the step saturates.
        const double ds_dell = std::isfinite(s) ? -s / ell_ * (1 + gamma_) : 0;
        if (dA) {
            dA[0] *= ds_dell;
            dA[1].setZero();
        }
        if (dQ) {
            dQ[0] *= s2_ * ds_dell;
            dQ[1] = Q;
        }
        Q *= s2_;
    }

    // The unit drift in time s = c dt / ell.
    void drift(int, Matrix& F) const override { F = unit_.drift() * (scale_ / ell_); }

private:
    const detail::UnitSquaredExponential& unit_;
    const detail::UnitKernelTable& table_;
    double ell_ = 1, s2_ = 1;
    double span_ = 0;
    double scale_ = 1, gamma_ = 0;  // the time scale c and d log c / d log(span / ell)
};

}  // namespace

std::unique_ptr<Leaf> make_squared_exponential(int order)
{
    return std::make_unique<SquaredExponential>(detail::squared_exponential_order(order, "sqexp"));
}

int squared_exponential_required_option(const double* theta, double span, double tol)
{
    return detail::squared_exponential_required_order(span / theta[0], tol);
}

}  // namespace markovgp::model
