// Rational quadratic, k(tau) = s2 (1 + tau^2 / (2 alpha ell^2))^(-alpha), from its scale-mixture
// form: with u the inverse squared length-scale in units of 1 / ell^2, Gamma(alpha, rate alpha)
// distributed,
//   k(tau) / s2 = int exp(-u x) Gamma(u; alpha, alpha) du,   x = tau^2 / (2 ell^2),
// a completely monotone function of x. For small alpha the mixing density is nearly uniform in
// log u over many decades (the power-law tail), which no Gaussian-type rule on u follows, so the
// terms lie on an even grid in t = log u:
//   block 0          a constant: the mass of inverse length-scales below the grid (length-scales
//                    far beyond the span, whose kernels are constant over the lags that matter)
//   blocks 1 .. M    squared-exponential approximations (squared_exponential.hpp) of order n_j,
//                    length-scale ell exp(-t_j / 2), t_j = t_L + j h
// The grid [t_L, t_R] follows alpha, ell and the span (set_span): its right end and its left end
// for large alpha lie where the log-density alpha (t - e^t + 1) has dropped by a margin (the
// Gaussian-like bump of width 1 / sqrt(alpha)) that grows with M for a single order and with the
// highest order for graded ones; its left end for small alpha lies a margin below the scale of
// the span, t = -log(span^2 / (2 ell^2)), below which a component is constant over the span to
// first order. Every grid quantity is a smooth function of (ell, alpha).
//
// The weights are not the trapezoid rule's h p(t_j) but fitted to the kernel over lags 0 .. span:
// the nonnegative weights summing to one (so k(0) = s2 exactly) whose mixture of the terms' own
// kernels k_n(c_j tau / ell_j) is nearest the exact kernel in least squares on lags spaced evenly
// in log tau. The fit takes up both the grid's error and the terms' own: at small alpha, where
// many light terms share the mixture, their errors cancel between neighbours of any order (terms
// of order 2 to 4 serve there, where the quadrature needed order 8), and from alpha = 10 on it
// reaches 1e-6 where the quadrature stopped near 1e-5. Nonnegative weights keep the kernel valid;
// the fit is a smooth function of (ell, alpha) but where a weight enters or leaves its support (the
// kernel stays continuous there), and its derivatives are those of the fit's normal equations on
// the support, exact derivatives of the kernel the leaf represents. A small ridge keeps near-equal
// terms (the bump of large alpha) from trading weight at random.
//
// The option encodes the block structure: M (2 .. 20) terms at the default order 6, 100 n + M for
// order n (2 .. 20), or orders graded over the terms (below, at kGradedBase). State dimension 1 +
// the sum of the terms' orders.
//
// Each term's time runs at the time scale fitted over the span in its own length-scales
// (squared_exponential.hpp). Kernel error max over 0 <= tau <= span of |k_approx - k| / s2
// (doc/kernels.md has the table over alpha and span / ell at the automatic structure). The
// automatic option takes, within 100 states, the fewest that meet the tolerance among single
// orders, graded orders and many terms of one low order: 1e-6 is met (in 41 to 97 states) at
// alpha = 1e-3 up to 10^3 length-scales, over one length-scale everywhere, at alpha = 10 up to
// 100 and at 1000 everywhere, and elsewhere missed by at most 6.1e-5 (alpha = 0.1 over 10^4
// length-scales); 1e-4 is met in 19 to 97 states, 1e-3 in 11 to 47.
#include "model/kernels/kernels.hpp"
#include "model/kernels/squared_exponential.hpp"

#include <Eigen/Cholesky>
#include <Eigen/QR>
#include <boost/math/special_functions/digamma.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace markovgp::model {
namespace {

constexpr int kDefaultTerms = 6;
constexpr int kMinTerms = 2;
constexpr int kMaxTerms = 20;
constexpr int kOrderBase = 100;
// Options from here on grade the terms' orders (the automatic choice writes them):
//   n * 10^8 + sL * 10^7 + sR * 10^6 + M * 10^4 + first * 100 + count
// M terms (counted from the longest length-scale), first .. first + count - 1 of order n, and
// the order falling by sL per term to their left and by sR per term to their right, to 2 at the
// least: the terms of small weight need little order.
constexpr int kGradedBase = 100000000;
constexpr int kMaxGradedTerms = 99;
constexpr int kMaxSlope = 9;
// Without a span the grid covers lags up to this many length-scales.
constexpr double kDefaultSpanInLengthScales = 30;
// Smoothing width (in t) of the soft maximum that joins the two left ends of the grid.
constexpr double kJoinWidth = 0.5;
constexpr double kPi = 3.141592653589793;

struct Structure {
    int terms = kDefaultTerms;
    int order = detail::kDefaultSquaredExponentialOrder;  // of the terms first .. first + count - 1
    int slope_left = 0, slope_right = 0;
    int first = 0, count = kDefaultTerms;
    bool graded = false;
    int order_of(int term) const
    {
        const int below = term < first            ? slope_left * (first - term)
                          : term >= first + count ? slope_right * (term - first - count + 1)
                                                  : 0;
        return std::max(detail::kMinSquaredExponentialOrder, order - below);
    }
    // Graded orders: the grid's margins match the accuracy of the highest order, whose full-lag
    // error falls from 5.6e-2 at order 2 by about 2.1 an order.
    double margin() const
    {
        return graded ? std::log(1 / 5.6e-2) + 0.742 * (order - detail::kMinSquaredExponentialOrder)
                      : 0;
    }
    int state_dim() const
    {
        int dim = 1;
        for (int j = 0; j < terms; ++j) dim += order_of(j);
        return dim;
    }
};

[[noreturn]] void refuse(int option)
{
    throw ModelError("ratquad: the option must be M mixture terms (" + std::to_string(kMinTerms) +
                     " to " + std::to_string(kMaxTerms) +
                     "), 100 n + M for squared-exponential order n, or graded orders as the "
                     "automatic choice writes them (n * 10^8 + sL * 10^7 + sR * 10^6 + M * "
                     "10^4 + first * 100 + count, M up to " +
                     std::to_string(kMaxGradedTerms) + "); not " + std::to_string(option));
}

Structure decode_graded(int option)
{
    Structure s;
    s.order = option / kGradedBase;
    s.slope_left = option / 10000000 % 10;
    s.slope_right = option / 1000000 % 10;
    s.terms = option / 10000 % 100;
    s.first = option / 100 % 100;
    s.count = option % 100;
    s.graded = true;
    const bool valid = s.order >= detail::kMinSquaredExponentialOrder &&
                       s.order <= detail::kMaxSquaredExponentialOrder && s.terms >= kMinTerms &&
                       s.count >= 1 && s.first + s.count <= s.terms;
    if (!valid) refuse(option);
    return s;
}

Structure decode(int option)
{
    if (option == 0) return {};
    if (option >= kGradedBase) return decode_graded(option);
    const int terms = option % kOrderBase;
    const int order_code = option / kOrderBase;
    if (option < 0 || option >= kOrderBase * kOrderBase || terms < kMinTerms || terms > kMaxTerms)
        refuse(option);
    Structure s;
    s.terms = s.count = terms;
    s.order = order_code == 0 ? detail::kDefaultSquaredExponentialOrder
                              : detail::squared_exponential_order(order_code, "ratquad");
    return s;
}

int encode(const Structure& s)
{
    return s.order * kGradedBase + s.slope_left * 10000000 + s.slope_right * 1000000 +
           s.terms * 10000 + s.first * 100 + s.count;
}

// A value with its derivatives in (ell, alpha).
struct Smooth {
    double v = 0, d_ell = 0, d_alpha = 0;
};

// The root t of t - e^t + 1 + q = 0 on the side given (left: t < 0, right: t > 0), where the
// log-density alpha (t - e^t) of log u has fallen by alpha q below its mode; with dt/dq.
void density_drop(double q, bool right, double& t, double& dt_dq)
{
    // Starts on the far side of the root, from where Newton's method on this concave function
    // converges monotonically.
    const double spread = std::log1p(q) + std::sqrt(2 * q);
    t = right ? std::log(2 + q + spread) : -1 - q - std::sqrt(2 * q);
    for (int it = 0; it < 100; ++it) {
        const double f = t - std::exp(t) + 1 + q;
        const double df = 1 - std::exp(t);
        const double next = t - f / df;
        const bool done = std::abs(next - t) <= 1e-15 * std::max(1.0, std::abs(t));
        t = next;
        if (done) break;
    }
    dt_dq = -1 / (1 - std::exp(t));
}

// Trapezoid nodes t_j (log u) and weights w_j with their derivatives, and the constant's weight.
// The leaf keeps the nodes and fits its own weights; the rule's weights grade the orders.
struct MixtureRule {
    std::vector<Smooth> t, w;
    Smooth w0;
};

MixtureRule trapezoid_rule(int M, double ell, double alpha, double span, double fixed_margin)
{
    // Margins (in log-density) of the grid's ends. Graded orders take one fixed margin for both,
    // as wide as their highest order is accurate, and leave the step to M. A single order widens
    // them with M: the bump of large alpha needs the wider one, the flat density of small alpha
    // the narrower, which leaves a finer grid.
    const double margin = fixed_margin > 0 ? fixed_margin : 1.5 * std::sqrt(M - 1.0);
    const double bump_extra = fixed_margin > 0 ? 0 : kPi * (M - 1) / 2 - margin;
    const double bump_share = alpha / (1 + alpha);
    const double bump_margin = margin + bump_share * bump_extra;
    const double dbump_margin = bump_extra / ((1 + alpha) * (1 + alpha));
    const double q = bump_margin / alpha, dq_dalpha = dbump_margin / alpha - q / alpha;
    double right, dright_dq, left_bump, dleft_dq;
    density_drop(q, true, right, dright_dq);
    density_drop(q, false, left_bump, dleft_dq);
    // The mass below t is about alpha^alpha / Gamma(alpha + 1) e^(alpha t), and a component there
    // departs from a constant by its weight times u X over the span: the left end where that
    // error falls to e^-margin.
    double log_X, dlog_X_dell;
    if (span > 0) {
        log_X = 2 * std::log(span / ell) - std::log(2.0);
        dlog_X_dell = -2 / ell;
    } else {
        log_X = std::log(kDefaultSpanInLengthScales * kDefaultSpanInLengthScales / 2);
        dlog_X_dell = 0;
    }
    const double log_mass = alpha * std::log(alpha) - std::lgamma(alpha + 1);
    const double dlog_mass = std::log(alpha) + 1 - boost::math::digamma(alpha + 1);
    const double left_span = (-margin - log_X - log_mass) / (1 + alpha);
    const double dleft_span_dell = -dlog_X_dell / (1 + alpha);
    const double dleft_span_dalpha = -dlog_mass / (1 + alpha) - left_span / (1 + alpha);
    // Soft maximum of the two left ends, smoothed on the bump's own width.
    const double width = kJoinWidth / std::sqrt(1 + alpha);
    const double gap = left_bump - left_span;
    const double left =
        std::max(left_bump, left_span) + width * std::log1p(std::exp(-std::abs(gap) / width));
    const double share = 1 / (1 + std::exp(-gap / width));  // d left / d left_bump
    const double dleft_dwidth = std::log1p(std::exp(-std::abs(gap) / width)) +
                                (std::abs(gap) / width) / (1 + std::exp(std::abs(gap) / width));
    const double dwidth_dalpha = -width / (2 * (1 + alpha));
    Smooth tL{left, (1 - share) * dleft_span_dell,
              share * dleft_dq * dq_dalpha + (1 - share) * dleft_span_dalpha +
                  dleft_dwidth * dwidth_dalpha};
    Smooth tR{right, 0, dright_dq * dq_dalpha};
    if (tR.v <= tL.v) {
        // Only for spans far below the length-scale at large alpha: the bump alone then.
        tL = {left_bump, 0, dleft_dq * dq_dalpha};
    }
    const Smooth h{(tR.v - tL.v) / (M - 1), (tR.d_ell - tL.d_ell) / (M - 1),
                   (tR.d_alpha - tL.d_alpha) / (M - 1)};
    const double log_norm = alpha * std::log(alpha) - std::lgamma(alpha);
    const double dlog_norm = std::log(alpha) + 1 - boost::math::digamma(alpha);
    MixtureRule rule{std::vector<Smooth>(M), std::vector<Smooth>(M), {}};
    double sum = 0, dsum_ell = 0, dsum_alpha = 0;
    for (int j = 0; j < M; ++j) {
        Smooth& t = rule.t[j];
        t = {tL.v + j * h.v, tL.d_ell + j * h.d_ell, tL.d_alpha + j * h.d_alpha};
        const double et = std::exp(t.v);
        const double log_p = log_norm + alpha * (t.v - et);
        const double dlogp_dt = alpha * (1 - et);
        const double dlogp_dalpha = dlog_norm + t.v - et;
        const double p = std::exp(log_p);
        Smooth& w = rule.w[j];
        w.v = h.v * p;
        w.d_ell = h.d_ell * p + w.v * dlogp_dt * t.d_ell;
        w.d_alpha = h.d_alpha * p + w.v * (dlogp_dalpha + dlogp_dt * t.d_alpha);
        sum += w.v;
        dsum_ell += w.d_ell;
        dsum_alpha += w.d_alpha;
    }
    if (sum <= 1) {
        rule.w0 = {1 - sum, -dsum_ell, -dsum_alpha};
    } else {
        // A grid too coarse for the bump overestimates the mass: scale it back to one.
        for (Smooth& w : rule.w) {
            w.d_ell = (w.d_ell - w.v * dsum_ell / sum) / sum;
            w.d_alpha = (w.d_alpha - w.v * dsum_alpha / sum) / sum;
            w.v /= sum;
        }
        rule.w0 = {};
    }
    return rule;
}

// The columns kept, and the minimum of the quadratic x'G x / 2 - g'x on them (zero elsewhere).
std::vector<int> kept_columns(const std::vector<bool>& kept)
{
    std::vector<int> set;
    for (int j = 0; j < static_cast<int>(kept.size()); ++j)
        if (kept[j]) set.push_back(j);
    return set;
}

Eigen::VectorXd minimum_on(const Eigen::MatrixXd& G, const Eigen::VectorXd& g,
                           const std::vector<int>& set)
{
    const int k = static_cast<int>(set.size());
    Eigen::MatrixXd Gs(k, k);
    Eigen::VectorXd gs(k);
    for (int a = 0; a < k; ++a) {
        gs(a) = g(set[a]);
        for (int c = 0; c < k; ++c) Gs(a, c) = G(set[a], set[c]);
    }
    return Gs.ldlt().solve(gs);
}

// Moves x (positive on `kept`, zero elsewhere) towards the minimum of the quadratic on the
// columns kept, dropping those that reach zero on the way, until the minimum on what is left is
// feasible.
void feasible_minimum(const Eigen::MatrixXd& G, const Eigen::VectorXd& g, std::vector<bool>& kept,
                      Eigen::VectorXd& x)
{
    const int n = static_cast<int>(g.size());
    for (int inner = 0; inner < 3 * n; ++inner) {
        const std::vector<int> set = kept_columns(kept);
        const int k = static_cast<int>(set.size());
        const Eigen::VectorXd z = minimum_on(G, g, set);
        double step = 1;
        for (int a = 0; a < k; ++a)
            if (!(z(a) > 0)) step = std::min(step, x(set[a]) / (x(set[a]) - z(a)));
        for (int a = 0; a < k; ++a) x(set[a]) += step * (z(a) - x(set[a]));
        if (step == 1) break;
        for (int a = 0; a < k; ++a)
            if (x(set[a]) <= 0) {
                kept[set[a]] = false;
                x(set[a]) = 0;
            }
    }
}

// The nonnegative x minimising |A x - b| (Lawson and Hanson), on the normal equations G = A'A,
// g = A'b: the columns it keeps are few and far apart, so their Gram matrix stays well posed.
std::vector<int> nonnegative_support(const Eigen::MatrixXd& G, const Eigen::VectorXd& g)
{
    const int n = static_cast<int>(g.size());
    Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    std::vector<bool> kept(n, false);
    const double tiny = 1e-14 * g.cwiseAbs().maxCoeff();
    for (int round = 0; round < 3 * n; ++round) {
        const Eigen::VectorXd gradient = g - G * x;
        int enter = -1;
        double steepest = tiny;
        for (int j = 0; j < n; ++j)
            if (!kept[j] && gradient(j) > steepest) {
                steepest = gradient(j);
                enter = j;
            }
        if (enter < 0) break;
        kept[enter] = true;
        feasible_minimum(G, g, kept, x);
    }
    std::vector<int> support;
    for (int j = 0; j < n; ++j)
        if (kept[j] && x(j) > 0) support.push_back(j);
    return support;
}

// The least-squares fit of a mixture's weights to the kernel: columns of B are the components'
// kernels on the fitting lags (0, the constant, first), y the kernel there, and dB, dy their
// derivatives in (ell, alpha).
struct WeightFit {
    Eigen::MatrixXd B, dB[2];
    Eigen::VectorXd y, dy[2];
    bool derivatives = true;  // dB and dy filled, and the weights' derivatives wanted
};

// The weights summing to one on `support` that fit best, with their derivatives: w_p = 1 - the
// others' sum at the pivot p (the first: any gives the same fit), the others an unconstrained
// least-squares fit, differentiated through its normal equations. False where a weight is not
// positive.
bool constrained_fit(const WeightFit& f, const std::vector<int>& support, double ridge,
                     std::vector<Smooth>& w)
{
    const int k = static_cast<int>(support.size());
    const int lags = static_cast<int>(f.y.size());
    // The ridge's rows below the lags': ridge w_a for each weight, the pivot's as ridge (1 -
    // the others' sum).
    const int N = lags + k;
    for (Smooth& v : w) v = {};
    if (k == 1) {
        w[support[0]].v = 1;
        return true;
    }
    const int pivot = support[0];
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(N, k - 1);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(N);
    for (int a = 1; a < k; ++a) {
        C.col(a - 1).head(lags) = f.B.col(support[a]) - f.B.col(pivot);
        C(lags + a - 1, a - 1) = ridge;
        C(N - 1, a - 1) = ridge;
    }
    g.head(lags) = f.y - f.B.col(pivot);
    g(N - 1) = ridge;
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(C);
    if (qr.rank() < k - 1) return false;
    const Eigen::VectorXd others = qr.solve(g);
    const Eigen::VectorXd residual = g - C * others;
    const auto R = qr.matrixR().topLeftCorner(k - 1, k - 1).triangularView<Eigen::Upper>();
    double rest = 1;
    for (int a = 1; a < k; ++a) {
        w[support[a]].v = others(a - 1);
        rest -= others(a - 1);
    }
    w[pivot].v = rest;
    for (int a = 0; a < k; ++a)
        if (!(w[support[a]].v > 0)) return false;
    if (!f.derivatives) return true;
    Eigen::MatrixXd dC[2] = {Eigen::MatrixXd::Zero(N, k - 1), Eigen::MatrixXd::Zero(N, k - 1)};
    for (int a = 1; a < k; ++a)
        for (int p = 0; p < 2; ++p)
            dC[p].col(a - 1).head(lags) = f.dB[p].col(support[a]) - f.dB[p].col(pivot);
    for (int p = 0; p < 2; ++p) {
        // d others = (C'C)^-1 (dC' residual) + C^+ (dg - dC others), C'C = P R'R P'.
        Eigen::VectorXd dg = Eigen::VectorXd::Zero(N);
        dg.head(lags) = f.dy[p] - f.dB[p].col(pivot);
        Eigen::VectorXd u = qr.colsPermutation().transpose() * (dC[p].transpose() * residual);
        R.transpose().solveInPlace(u);
        R.solveInPlace(u);
        const Eigen::VectorXd d =
            qr.colsPermutation() * u + qr.solve(Eigen::VectorXd(dg - dC[p] * others));
        double drest = 0;
        for (int a = 1; a < k; ++a) {
            (p == 0 ? w[support[a]].d_ell : w[support[a]].d_alpha) = d(a - 1);
            drest -= d(a - 1);
        }
        (p == 0 ? w[pivot].d_ell : w[pivot].d_alpha) = drest;
    }
    return true;
}

// The nonnegative weights summing to one nearest the kernel in least squares, with their
// derivatives where their support stays (almost everywhere: the kernel is smooth but where a
// weight enters or leaves). The sum is held by a heavy row at lag 0 while the support is found,
// exactly after.
std::vector<Smooth> fitted_weights(const WeightFit& f)
{
    const int n = static_cast<int>(f.B.cols());
    const int N = static_cast<int>(f.y.size());
    // Weighs as much as a quarter of the lags: enough to hold the sum near one while the support
    // is found, not so much that the normal equations lose the fit in its rounding.
    constexpr double kSumRow = 10;
    // A ridge, as if each weight of one were an error of kRidge at every lag: it leaves the fit
    // alone but for weights that near-equal components would otherwise trade at random, and
    // makes the fit unique, so that it moves continuously with (ell, alpha).
    constexpr double kRidge = 1e-8;
    const double ridge = kRidge * std::sqrt(static_cast<double>(N));
    Eigen::MatrixXd G = f.B.transpose() * f.B;
    G.array() += kSumRow * kSumRow;
    G.diagonal().array() += ridge * ridge;
    Eigen::VectorXd g = f.B.transpose() * f.y;
    g.array() += kSumRow * kSumRow;
    std::vector<int> support = nonnegative_support(G, g);
    std::vector<Smooth> w(n);
    while (!support.empty()) {
        if (constrained_fit(f, support, ridge, w)) return w;
        // Rounding may leave a weight at the edge of the support not positive: drop the lightest.
        int lightest = 0;
        for (int a = 1; a < static_cast<int>(support.size()); ++a)
            if (w[support[a]].v < w[support[lightest]].v) lightest = a;
        support.erase(support.begin() + lightest);
    }
    w.assign(n, {});
    w[0].v = 1;
    return w;
}

class RationalQuadratic final : public Leaf {
public:
    explicit RationalQuadratic(const Structure& s) : RationalQuadratic(s, true) { update_rule(); }

    // A leaf only for its kernel error at the hyperparameters and span given (the automatic
    // choice tries many): no derivatives, and no fit before those are known.
    static double error_of(const Structure& s, const double* theta, double span)
    {
        RationalQuadratic leaf(s, false);
        leaf.set_span(span);
        leaf.set_params(theta);
        return leaf.approximation_error();
    }

    const char* name() const override { return "ratquad"; }
    int param_count() const override { return 3; }
    const char* param_name(int j) const override
    {
        static const char* const names[] = {"length-scale", "variance", "alpha"};
        return names[j];
    }
    int block_count() const override { return M_ + 1; }
    int block_dim(int b) const override { return b == 0 ? 1 : units_[b - 1]->order(); }
    bool stationary() const override { return true; }

    void set_span(double span) override { span_ = std::isfinite(span) && span > 0 ? span : 0; }

    void set_params(const double* theta) override
    {
        if (!(theta[0] > 0)) throw ModelError("ratquad: the length-scale must be positive");
        if (!(theta[1] >= 0)) throw ModelError("ratquad: the variance must not be negative");
        if (!(theta[2] > 0)) throw ModelError("ratquad: the shape alpha must be positive");
        ell_ = theta[0];
        s2_ = theta[1];
        alpha_ = theta[2];
        update_rule();
    }

    void initial(int b, RowVector& H, Matrix& P0, Matrix* dP0) const override
    {
        const Smooth& w = weight(b);
        H.setZero();
        H(0) = 1;
        P0.setIdentity();
        P0 *= s2_ * w.v;
        if (dP0) {
            for (int j = 0; j < 3; ++j) dP0[j].setIdentity();
            dP0[0] *= s2_ * w.d_ell;
            dP0[1] *= w.v;
            dP0[2] *= s2_ * w.d_alpha;
        }
    }

    void step(int b, double dt, Matrix& A, Matrix& Q, Matrix* dA, Matrix* dQ) const override
    {
        if (b == 0) {
            A.setOnes();
            Q.setZero();
            for (int j = 0; dA && j < 3; ++j) dA[j].setZero();
            for (int j = 0; dQ && j < 3; ++j) dQ[j].setZero();
            return;
        }
        // Block b is a squared exponential of length-scale ell e^(-t/2): s = dt e^(t/2) / ell.
        // Its time runs at c_b / its length-scale, with c_b the time scale fitted over the span
        // in its own length-scales (squared_exponential.hpp), which moves with ell and alpha.
        const Smooth& t = rule_.t[b - 1];
        const Smooth& w = rule_.w[b - 1];
        const TimeScale& c = scales_[b - 1];
        const double s = dt * c.rate;
        units_[b - 1]->propagate(s, A, Q, dA, dQ);
        // Zero where the step saturates (dt infinite).
        const bool finite = std::isfinite(s);
        const double ds_dell = finite ? s * (1 + c.gamma) * (t.d_ell / 2 - 1 / ell_) : 0;
        const double ds_dalpha = finite ? s * (1 + c.gamma) * t.d_alpha / 2 : 0;
        if (dA) {
            dA[2] = dA[0] * ds_dalpha;
            dA[0] *= ds_dell;
            dA[1].setZero();
        }
        if (dQ) {
            // dQ[0] holds dQ1/ds of the unit-variance noise Q1 = Q until here.
            dQ[2] = s2_ * (w.d_alpha * Q + (w.v * ds_dalpha) * dQ[0]);
            dQ[0] = s2_ * (w.d_ell * Q + (w.v * ds_dell) * dQ[0]);
            dQ[1] = w.v * Q;
        }
        Q *= s2_ * w.v;
    }

    void drift(int b, Matrix& F) const override
    {
        if (b == 0) {
            F.setZero();
            return;
        }
        F = units_[b - 1]->drift() * scales_[b - 1].rate;
    }

    double approximation_error() const override
    {
        const double span = span_ > 0 ? span_ : kDefaultSpanInLengthScales * ell_;
        return max_kernel_error(span);
    }

private:
    RationalQuadratic(const Structure& s, bool derivatives) : M_(s.terms), margin_(s.margin())
    {
        for (int j = 0; j < M_; ++j) {
            units_.push_back(&detail::UnitSquaredExponential::shared(s.order_of(j)));
            unit_kernels_.push_back(&detail::unit_kernel_table(s.order_of(j)));
        }
        fit_.derivatives = derivatives;
        fit_.B.resize(kFitLags, M_ + 1);
        fit_.y.resize(kFitLags);
        if (derivatives) {
            for (auto& d : fit_.dB) d.setZero(kFitLags, M_ + 1);
            for (auto& d : fit_.dy) d.resize(kFitLags);
        }
    }

    const Smooth& weight(int b) const { return b == 0 ? rule_.w0 : rule_.w[b - 1]; }

    void update_rule()
    {
        rule_ = trapezoid_rule(M_, ell_, alpha_, span_, margin_);
        scales_.resize(M_);
        for (int j = 0; j < M_; ++j) {
            // Term j's length-scale is ell e^(-t_j / 2).
            const double inverse_length = std::exp(rule_.t[j].v / 2) / ell_;
            const double c =
                unit_kernels_[j]->time_scale(span_ * inverse_length, &scales_[j].gamma);
            scales_[j].rate = c * inverse_length;
            scales_[j].rho = c * std::exp(rule_.t[j].v / 2);
        }
        fit_weights();
    }

    // The mixture's weights fitted to the kernel over the span (not the quadrature's): they take
    // up the terms' own errors and the grid's, which no rule of the mixing density sees. On lags
    // spaced evenly in log tau, in length-scales r = tau / ell from 2e-4 R / (1 + R) (below the
    // shortest terms' length-scales but at the smallest alpha) to the span R = span / ell; the
    // terms' kernels there are k_n(rho_j r), rho_j = c_j e^(t_j / 2).
    static constexpr int kFitLags = 400;

    void fit_weights()
    {
        constexpr double kFirstFitLag = 2e-4;  // in length-scales, for a span of many
        const bool spanned = span_ > 0;
        const double R = spanned ? span_ / ell_ : kDefaultSpanInLengthScales;
        const double dlogR_dell = spanned ? -1 / ell_ : 0;
        const double r_low = kFirstFitLag * R / (1 + R);
        const double dlog_low = 1 / (1 + R);  // d log r_low / d log R
        WeightFit& f = fit_;
        std::vector<double> rho(M_), drho_dell(M_), drho_dalpha(M_);
        for (int j = 0; j < M_; ++j) {
            rho[j] = scales_[j].rho;
            const double g = scales_[j].gamma;
            drho_dell[j] = rho[j] * ((1 + g) * rule_.t[j].d_ell / 2 + g * dlogR_dell);
            drho_dalpha[j] = rho[j] * (1 + g) * rule_.t[j].d_alpha / 2;
        }
        lag_.resize(kFitLags);
        dlag_dell_.resize(kFitLags);
        for (int i = 0; i < kFitLags; ++i) {
            const double at = static_cast<double>(i) / (kFitLags - 1);
            const double r = r_low * std::exp(at * std::log(R / r_low));
            const double dr_dell = r * ((1 - at) * dlog_low + at) * dlogR_dell;
            lag_[i] = r;
            dlag_dell_[i] = dr_dell;
            const double z = r * r / (2 * alpha_);
            const double k = std::exp(-alpha_ * std::log1p(z));
            f.y(i) = k;
            f.B(i, 0) = 1;
            if (!f.derivatives) continue;
            f.dy[0](i) = -k * r / (1 + z) * dr_dell;
            f.dy[1](i) = k * (z / (1 + z) - std::log1p(z));
        }
        // Term by term, each sweeping its table in order of the lags (the tables are far larger
        // than the cache: across the terms at one lag every read missed it).
        for (int j = 0; j < M_; ++j) {
            const detail::UnitKernelTable& unit = *unit_kernels_[j];
            for (int i = 0; i < kFitLags; ++i) {
                const double r = lag_[i], s = rho[j] * r;
                f.B(i, j + 1) = unit(s);
                if (!f.derivatives) continue;
                const double slope = unit.slope(s);
                f.dB[0](i, j + 1) = slope * (r * drho_dell[j] + rho[j] * dlag_dell_[i]);
                f.dB[1](i, j + 1) = slope * r * drho_dalpha[j];
            }
        }
        const std::vector<Smooth> w = fitted_weights(f);
        rule_.w0 = w[0];
        for (int j = 0; j < M_; ++j) rule_.w[j] = w[j + 1];
    }

    // On lags spaced evenly in log tau from far below the shortest term's length-scale to the
    // span, and evenly in tau beyond the longest, dense enough for each term's error profile.
    double max_kernel_error(double span) const
    {
        constexpr int kPerFactorE = 24;
        const double shortest = ell_ * std::exp(-rule_.t.back().v / 2);
        const double first = std::min(span, 0.05 * shortest);
        const int count = 1 + static_cast<int>(std::ceil(kPerFactorE * std::log(span / first)));
        std::vector<double> tau(count + 1), sum(count + 1, rule_.w0.v);
        for (int i = 0; i <= count; ++i)
            tau[i] = first * std::exp(std::log(span / first) * i / count);
        // Term by term, as the implied kernel adds them, so that each table is swept in order.
        for (int j = 0; j < M_; ++j) {
            const detail::UnitKernelTable& unit = *unit_kernels_[j];
            for (int i = 0; i <= count; ++i)
                sum[i] += rule_.w[j].v * unit(tau[i] * scales_[j].rate);
        }
        double worst = 0;
        for (int i = 0; i <= count; ++i) {
            const double x = tau[i] * tau[i] / (2 * ell_ * ell_);
            const double exact = std::exp(-alpha_ * std::log1p(x / alpha_));
            worst = std::max(worst, std::abs(sum[i] - exact));
        }
        return worst;
    }

    int M_;
    double margin_;  // the grid's fixed margins, 0 for those that widen with M
    // Each term's model and its unit kernel (for the error scan), shared by the leaves of its
    // order.
    std::vector<const detail::UnitSquaredExponential*> units_;
    std::vector<const detail::UnitKernelTable*> unit_kernels_;
    double ell_ = 1, s2_ = 1, alpha_ = 1, span_ = 0;
    MixtureRule rule_;
    // The fit's lags (in length-scales, with their derivatives in ell) and columns, kept between
    // calls.
    std::vector<double> lag_, dlag_dell_;
    WeightFit fit_;
    // Each term's time rate c_j / ell_j, the same in length-scales rho_j = c_j ell / ell_j (apart,
    // so that the fit without a span is the same at every ell to the last bit), and gamma_j =
    // d log c_j / d log(span / ell_j).
    struct TimeScale {
        double rate = 0, rho = 0, gamma = 0;
    };
    std::vector<TimeScale> scales_;
};

}  // namespace

std::unique_ptr<Leaf> make_rational_quadratic(int option)
{
    return std::make_unique<RationalQuadratic>(decode(option));
}

namespace {

// The largest state the automatic choice takes: beside the rest of a composed model (the classic
// CO2 model holds about 150 other states) it stays within the engine's 256, and a step costs
// the square of the state.
constexpr int kMostAutomaticStates = 100;

double error_of(const Structure& s, const double* theta, double span)
{
    return RationalQuadratic::error_of(s, theta, span);
}

// The graded structure of M terms whose orders follow the terms' weights at theta, with the
// order n at the heaviest: each term needs about as many orders fewer as its weight is smaller
// by factors of the error's fall per order (about 2.1), and the slopes take the first fall on
// either side of the terms within one order of the heaviest (the fall grows further out, where
// the order then exceeds the need).
Structure graded_by_weight(int M, int order, const double* theta, double span)
{
    constexpr double kLogFallPerOrder = 0.742;  // log 2.1
    Structure s;
    s.graded = true;
    s.order = order;
    const MixtureRule rule = trapezoid_rule(M, theta[0], theta[2], span, s.margin());
    double heaviest = 0;
    for (const Smooth& w : rule.w) heaviest = std::max(heaviest, w.v);
    std::vector<double> fewer(M);
    for (int j = 0; j < M; ++j)
        fewer[j] = std::log(heaviest / std::max(rule.w[j].v, 1e-300)) / kLogFallPerOrder;
    int first = 0;
    while (fewer[first] > 1) ++first;
    int last = M - 1;
    while (fewer[last] > 1) --last;
    s.terms = M;
    s.first = first;
    s.count = last - first + 1;
    const auto slope = [](double fall) {
        return std::clamp(static_cast<int>(std::floor(fall)), 0, kMaxSlope);
    };
    s.slope_left = first > 0 ? slope(fewer[first - 1]) : 0;
    s.slope_right = last + 1 < M ? slope(fewer[last + 1]) : 0;
    return s;
}

}  // namespace

std::string rational_quadratic_option_text(int option)
{
    const Structure s = decode(option);
    const std::string terms = std::to_string(s.terms) + " terms";
    if (s.state_dim() == 1 + s.terms * s.order)
        return terms + " of order " + std::to_string(s.order);
    int lowest = s.order;
    for (int j = 0; j < s.terms; ++j) lowest = std::min(lowest, s.order_of(j));
    return terms + " of orders " + std::to_string(lowest) + " to " + std::to_string(s.order) +
           " (" + std::to_string(s.state_dim()) + " states)";
}

namespace {

// What the automatic choice has found: the structure of fewest states meeting the tolerance,
// else the most accurate.
struct Choice {
    double tol;
    Structure best;
    double least = std::numeric_limits<double>::infinity();
    int fewest = 0;  // states of the best meeting tol, 0 while none does

    void offer(const Structure& s, double error)
    {
        if (error <= tol) {
            if (fewest == 0 || s.state_dim() < fewest) {
                fewest = s.state_dim();
                best = s;
            }
        } else if (fewest == 0 && error < least) {
            least = error;
            best = s;
        }
    }
};

// Single orders (100 n + M) by state dimension 1 + n M: small alpha spreads the mixture over
// decades of length-scales and needs terms, large alpha concentrates it near one length-scale
// and needs order.
void offer_single_orders(Choice& choice, const double* theta, double span)
{
    static const int kLadder[] = {404,  604, 606, 804,  1004, 608,  806, 1204, 1404, 610, 1006,
                                  1604, 612, 809, 1206, 1804, 1008, 616, 1407, 812,  1606};
    for (int option : kLadder) {
        const Structure s = decode(option);
        if (choice.fewest > 0 && s.state_dim() >= choice.fewest) continue;
        choice.offer(s, error_of(s, theta, span));
    }
}

// Over grids of M terms graded by weight, the smallest order at the heaviest terms that meets
// the tolerance (the error falls with it: bisection), or the largest the budget allows. A
// larger M shortens the step but spreads the order over more terms; past the first M that
// meets the tolerance, two more are tried.
void offer_graded(Choice& choice, const double* theta, double span)
{
    static const int kTerms[] = {3,  4,  5,  6,  7,  8,  9,  10, 12, 14,
                                 16, 18, 20, 23, 26, 30, 34, 38, 43, 49};
    const int low = detail::kMinSquaredExponentialOrder;
    int since_met = -1;  // terms tried since the first that met the tolerance
    for (const int M : kTerms) {
        if (since_met >= 0 && ++since_met > 2) break;
        int cap = detail::kMaxSquaredExponentialOrder;
        Structure s = graded_by_weight(M, cap, theta, span);
        while (cap > low && s.state_dim() > kMostAutomaticStates)
            s = graded_by_weight(M, --cap, theta, span);
        if (s.state_dim() > kMostAutomaticStates) break;
        const double error = error_of(s, theta, span);
        if (error > choice.tol) {
            choice.offer(s, error);
            continue;
        }
        since_met = std::max(since_met, 0);
        // The states of each order the search may still reach: once none is below the fewest
        // that already meet the tolerance, its outcome could not be taken.
        std::vector<int> states(cap + 1);
        for (int order = low; order <= cap; ++order)
            states[order] = graded_by_weight(M, order, theta, span).state_dim();
        const auto none_fewer = [&](int from, int to) {
            return choice.fewest > 0 && *std::min_element(states.begin() + from,
                                                          states.begin() + to + 1) >= choice.fewest;
        };
        int lo = low, hi = cap;
        double met = error;
        while (lo < hi && !none_fewer(lo, hi)) {
            const int mid = (lo + hi) / 2;
            const double e = error_of(graded_by_weight(M, mid, theta, span), theta, span);
            if (e <= choice.tol) {
                hi = mid;
                met = e;
            } else {
                lo = mid + 1;
            }
        }
        choice.offer(graded_by_weight(M, hi, theta, span), met);
    }
}

// Many terms of one low order, beyond the single orders' 20 terms: the fitted weights take up
// the terms' own errors where many terms share the mixture (small alpha, long spans).
void offer_many_low_order_terms(Choice& choice, const double* theta, double span)
{
    static const int kTerms[] = {16, 20, 24, 28, 33, 38, 44, 49};
    for (int order = detail::kMinSquaredExponentialOrder; order <= 4; ++order)
        for (const int M : kTerms) {
            Structure s;
            s.graded = true;
            s.order = order;
            s.terms = s.count = M;
            s.first = 0;
            if (s.state_dim() > kMostAutomaticStates) break;
            if (choice.fewest > 0 && s.state_dim() >= choice.fewest) break;
            choice.offer(s, error_of(s, theta, span));
        }
}

}  // namespace

// The smallest structure meeting tol, or the most accurate within the budget.
static int search_required_option(const double* theta, double span, double tol)
{
    // Within kMostAutomaticStates, single orders and orders graded by the terms' weights; the
    // first serve large tolerances in few states, the second reach further where the mixture's
    // weights differ widely.
    Choice choice{tol, decode(404)};
    offer_single_orders(choice, theta, span);
    offer_graded(choice, theta, span);
    offer_many_low_order_terms(choice, theta, span);
    const Structure& s = choice.best;
    return s.graded ? encode(s) : s.order * kOrderBase + s.terms;
}

int rational_quadratic_required_option(const double* theta, double span, double tol)
{
    // The search fits the weights of some fifty to a hundred structures (milliseconds): a call
    // at the values of the last one (the report after an evaluation, a prediction after a fit)
    // takes its answer.
    thread_local std::array<double, 5> last_key{};
    thread_local int last_option = -1;
    const std::array<double, 5> key{theta[0], theta[1], theta[2], span, tol};
    if (last_option >= 0 && key == last_key) return last_option;
    last_option = search_required_option(theta, span, tol);
    last_key = key;
    return last_option;
}

}  // namespace markovgp::model
