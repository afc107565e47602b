#include "model/likelihoods/ep.hpp"

#include "model/leaf.hpp"
#include "model/likelihoods/special.hpp"
#include "model/sensitivity_evidence.hpp"
#include "model/site_smoother.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

namespace markovgp::model {

namespace {

constexpr int gauss_points = 20;

// Gauss-Legendre nodes and weights on [-1, 1], by Newton's iteration on the Legendre
// polynomial from the Chebyshev guesses.
struct GaussLegendre {
    std::array<double, gauss_points> node{}, weight{};
    GaussLegendre()
    {
        const int n = gauss_points;
        for (int i = 0; i < n; ++i) {
            double z = std::cos(M_PI * (i + 0.75) / (n + 0.5)), dp = 0;
            for (int it = 0; it < 100; ++it) {
                double p0 = 1, p1 = z;
                for (int j = 2; j <= n; ++j) {
                    const double p2 = ((2 * j - 1) * z * p1 - (j - 1) * p0) / j;
                    p0 = p1;
                    p1 = p2;
                }
                dp = n * (z * p1 - p0) / (z * z - 1);
                const double step = p1 / dp;
                z -= step;
                if (std::abs(step) < 1e-16) break;
            }
            node[i] = z;
            weight[i] = 2 / ((1 - z * z) * dp * dp);
        }
    }
};

const GaussLegendre& gauss_legendre()
{
    static const GaussLegendre rule;
    return rule;
}

// The panels' ends: the cavity's +-10 sd in steps of 2.5 sd (a Gaussian is then resolved to
// rounding), and around y widths growing from sigma by doubling, which follow the Student-t's
// peak and its algebraic tails (a pole at y +- i sqrt(nu) sigma keeps each panel's rule
// converging alike).
std::vector<double> panel_ends(double y, double mc, double sd, double sigma)
{
    const double lo = mc - 10 * sd, hi = mc + 10 * sd;
    std::vector<double> ends;
    for (int i = 0; i <= 8; ++i) ends.push_back(lo + i * 2.5 * sd);
    if (y > lo && y < hi) ends.push_back(y);
    for (double w = sigma; w < hi - lo + std::abs(y - mc); w *= 2)
        for (const double e : {y - w, y + w})
            if (e > lo && e < hi) ends.push_back(e);
    std::sort(ends.begin(), ends.end());
    return ends;
}

}  // namespace

TiltedMoments student_t_tilted(double y, double mc, double vc, double sigma, double nu)
{
    const GaussLegendre& rule = gauss_legendre();
    const double sd = std::sqrt(vc), a = nu * sigma * sigma, m = nu + 1;
    const std::vector<double> ends = panel_ends(y, mc, sd, sigma);
    thread_local std::vector<double> f, lg;
    f.clear();
    lg.clear();
    double top = -INFINITY;
    for (std::size_t p = 0; p + 1 < ends.size(); ++p) {
        const double c = 0.5 * (ends[p] + ends[p + 1]), h = 0.5 * (ends[p + 1] - ends[p]);
        if (!(h > 0)) continue;
        for (int i = 0; i < gauss_points; ++i) {
            const double x = c + h * rule.node[i], d = x - mc, e = y - x;
            f.push_back(x);
            lg.push_back(-0.5 * d * d / vc - 0.5 * m * std::log1p(e * e / a) +
                         std::log(h * rule.weight[i]));
            top = std::max(top, lg.back());
        }
    }
    double z = 0, first = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        lg[i] = std::exp(lg[i] - top);
        z += lg[i];
        first += lg[i] * (f[i] - mc);
    }
    TiltedMoments t;
    const double shift = first / z;
    t.mean = mc + shift;
    double second = 0, ds = 0, dn = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const double d = f[i] - t.mean, e = y - f[i], e2 = e * e, D = a + e2;
        second += lg[i] * d * d;
        ds += lg[i] * (m * e2 / (sigma * D));
        dn += lg[i] * (-0.5 * std::log1p(e2 / a) + 0.5 * m * e2 / (nu * D));
    }
    t.variance = second / z;
    const special::GammaHalfStep half = special::gamma_half_step(0.5 * nu);
    t.log_z = std::log(z) + top + half.value - 0.5 * std::log(nu * M_PI) - std::log(sigma) -
              0.5 * std::log(2 * M_PI * vc);
    t.d_sigma = -1 / sigma + ds / z;
    t.d_nu = 0.5 * half.slope_excess + dn / z;
    return t;
}

namespace {

constexpr double min_damping = 1.0 / 64;

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

[[noreturn]] void not_converged(const std::string& why)
{
    throw ModelError(
        "likelihood",
        "expectation propagation for the studentt likelihood did not converge: " + why);
}

class StudentTEp {
public:
    StudentTEp(ComposedModel& model, const double* theta, const Likelihood& lik,
               const LikelihoodData& data)
        : model_(model),
          theta_(theta),
          data_(data),
          n_(data.count),
          sigma_(lik.params[0]),
          nu_(lik.params[1])
    {
        tau_.assign(n_, 0.0);
        shift_.assign(n_, 0.0);
        target_.resize(n_);
        site_variance_.resize(n_);
        mean_.resize(n_);
        var_.resize(n_);
    }

    bool observed(std::int64_t k) const { return !std::isnan(data_.y[k]); }

    // The posterior's marginals given the sites; false where it is not proper.
    bool smooth()
    {
        for (std::int64_t k = 0; k < n_; ++k) {
            const bool site = observed(k) && tau_[k] != 0;
            target_[k] = site ? shift_[k] / tau_[k] : NAN;
            site_variance_[k] = site ? 1 / tau_[k] : 1;
        }
        SmoothedSites out;
        out.mean = mean_.data();
        out.variance = var_.data();
        neg_log_abs_z_ = smooth_signed_sites(model_, theta_, data_.x, target_.data(),
                                             site_variance_.data(), n_, out, &workspace_)
                             .neg_log_abs_z;
        if (!std::isfinite(neg_log_abs_z_)) return false;
        for (std::int64_t k = 0; k < n_; ++k)
            if (!(var_[k] > 0 && std::isfinite(var_[k]) && std::isfinite(mean_[k]))) return false;
        return true;
    }

    // Site k's cavity (precision, shift) from the current marginals; false where improper.
    bool cavity(std::int64_t k, double& tau_c, double& shift_c) const
    {
        tau_c = 1 / var_[k] - tau_[k];
        shift_c = mean_[k] / var_[k] - shift_[k];
        return tau_c > 0 && std::isfinite(tau_c);
    }

    // One parallel sweep, a share `damping` of each new site taken; the largest gap between a
    // site and its new one (undamped, so that a strong damping does not pass for convergence).
    double update(double damping)
    {
        double change = 0;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            double tau_c, shift_c;
            if (!cavity(k, tau_c, shift_c)) continue;  // kept until the posterior allows it
            const TiltedMoments t =
                student_t_tilted(data_.y[k], shift_c / tau_c, 1 / tau_c, sigma_, nu_);
            const double tau_new = 1 / t.variance - tau_c;
            const double shift_new = t.mean / t.variance - shift_c;
            const double d_tau = tau_new - tau_[k], d_shift = shift_new - shift_[k];
            tau_[k] += damping * d_tau;
            shift_[k] += damping * d_shift;
            change = std::max(
                {change, std::abs(d_tau) * var_[k], std::abs(d_shift) * std::sqrt(var_[k])});
        }
        return change;
    }

    EpResult finish(int sweeps, bool gradient)
    {
        EpResult r;
        r.log_evidence = -neg_log_abs_z_;
        const int P = model_.param_count();
        if (gradient) r.gradient = kernel_gradient();
        // The likelihood's entries follow the kernel's (no pointer into an empty gradient).
        double* likelihood_gradient = gradient ? r.gradient.data() + P : nullptr;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            double tau_c, shift_c;
            if (!cavity(k, tau_c, shift_c))
                not_converged("a cavity variance is not positive at the fixed point");
            const TiltedMoments t =
                student_t_tilted(data_.y[k], shift_c / tau_c, 1 / tau_c, sigma_, nu_);
            r.log_evidence += t.log_z + site_scale(tau_[k], shift_[k], tau_c, shift_c);
            if (gradient) {
                likelihood_gradient[0] += t.d_sigma;
                likelihood_gradient[1] += t.d_nu;
            }
        }
        r.mean = mean_;
        r.variance = var_;
        r.site_precision = tau_;
        r.site_shift = shift_;
        r.sweeps = sweeps;
        return r;
    }

    std::vector<double> tau_, shift_;

private:
    // d log N(t; 0, K + R) in the kernel's hyperparameters with the sites held (the fixed point
    // is stationary in them), by the forward sensitivities of the signed filter for small states
    // and the evidence's reverse pass over the signed sites for larger ones, then room for sigma
    // and nu.
    std::vector<double> kernel_gradient()
    {
        const int P = model_.param_count();
        Observations o;
        o.x = data_.x;
        o.y = target_.data();
        o.point_noise = site_variance_.data();
        o.count = n_;
        std::vector<double> g(P + 2, 0.0);
        const ObservationModel sites = ObservationModel::signed_sites(o);
        const double nle = model_.dim() <= max_sensitivity_dim
                               ? signed_sensitivity_evidence(model_, theta_, sites, g.data())
                               : model_evidence(model_, theta_, sites, g.data());
        if (!std::isfinite(nle))
            not_converged("the sites' evidence has no gradient at the fixed point");
        for (int j = 0; j < P; ++j) g[j] = -g[j];
        return g;
    }

    // log(2 pi |v_c + r|) / 2 + (t - m_c)^2 / (2 (v_c + r)) in the natural parameters, where
    // v_c + r = (tau + tau_c) / (tau tau_c) and t - m_c = (shift tau_c - shift_c tau) / (tau
    // tau_c). A site of no precision contributes nothing (its Z_k is the whole term).
    static double site_scale(double tau, double shift, double tau_c, double shift_c)
    {
        if (tau == 0) return 0;
        const double total = tau + tau_c, gap = shift * tau_c - shift_c * tau;
        return 0.5 * (std::log(2 * M_PI) + std::log(std::abs(total)) - std::log(std::abs(tau)) -
                      std::log(tau_c)) +
               0.5 * gap * gap / (tau * tau_c * total);
    }

    ComposedModel& model_;
    const double* theta_;
    LikelihoodData data_;
    std::int64_t n_;
    double sigma_, nu_;
    std::vector<double> target_, site_variance_, mean_, var_;
    SmootherWorkspace workspace_;
    double neg_log_abs_z_ = 0;
};

}  // namespace

EpResult student_t_ep(ComposedModel& model, const double* theta, const Likelihood& likelihood,
                      const LikelihoodData& data, const EpOptions& options)
{
    const LikelihoodRow& row = *likelihood.row;
    check_likelihood_params(row, likelihood.params);
    if (row.code != kStudentT)
        throw ModelError("likelihood",
                         std::string("expectation propagation here is for the studentt "
                                     "likelihood, not the ") +
                             row.name + " likelihood");
    StudentTEp ep(model, theta, likelihood, data);
    if (!ep.smooth()) not_converged("the prior's smoother pass failed at these hyperparameters");
    double damping = options.damping, change = INFINITY, last = INFINITY;
    for (int sweep = 1; sweep <= options.max_sweeps; ++sweep) {
        const std::vector<double> tau = ep.tau_, shift = ep.shift_;
        // Parallel sweeps overshoot where the sites pull against each other (outliers near
        // each other, heavy tails): the damping falls where a sweep's change grows and rises
        // back while it shrinks.
        if (sweep > 1)
            damping = change > last ? std::max(min_damping, 0.5 * damping)
                                    : std::min(1.0, 1.25 * damping);
        last = change;
        change = ep.update(damping);
        // A sweep that leaves the posterior improper is taken again, more damped.
        while (!ep.smooth()) {
            damping *= 0.5;
            if (damping < 1e-3 * min_damping)
                not_converged("no damping of the site updates keeps the posterior proper");
            ep.tau_ = tau;
            ep.shift_ = shift;
            ep.smooth();
            change = ep.update(damping);
        }
        if (change <= options.tolerance) return ep.finish(sweep, options.gradient);
    }
    not_converged("the sites did not settle in " + std::to_string(options.max_sweeps) +
                  " sweeps (the last changed them by " + number(change) + ")");
}

}  // namespace markovgp::model
