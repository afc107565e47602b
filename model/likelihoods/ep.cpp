#include "model/likelihoods/ep.hpp"
#include "model/likelihoods/gauss_hermite.hpp"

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
    std::array<double, gauss_points> node{}, weight{}, log_weight{};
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
            log_weight[i] = std::log(weight[i]);
        }
    }
};

const GaussLegendre& gauss_legendre()
{
    static const GaussLegendre rule;
    return rule;
}

// The Student-t (sigma, nu) and what its log density's constant and nu-derivative take, made
// once for every point of an EP.
struct StudentT {
    double sigma, nu, a, m;  // a = nu sigma^2, m = nu + 1
    double log_norm;   // log Gamma((nu + 1) / 2) - log Gamma(nu / 2) - log(nu pi) / 2 - log sigma
    double d_nu_norm;  // its derivative in nu beyond the integral's
    StudentT(double sigma_, double nu_)
        : sigma(sigma_), nu(nu_), a(nu_ * sigma_ * sigma_), m(nu_ + 1)
    {
        const special::GammaHalfStep half = special::gamma_half_step(0.5 * nu);
        log_norm = half.value - 0.5 * std::log(nu * M_PI) - std::log(sigma);
        d_nu_norm = 0.5 * half.slope_excess;
    }
};

// The panels' ends: in steps of 2.5 sd (a Gaussian is then resolved to rounding) over the
// tilted density's range, and around y widths growing from sigma, which follow the Student-t's
// peak and its algebraic tails (a pole at y +- i sqrt(nu) sigma keeps each panel's
// rule converging alike). The range: a mode of the tilted density is where (f - mc) / vc is the
// t's score, at most m / (2 sqrt(a)) in size and of y's side, so every mode lies between mc and
// mc + reach towards y (reach = min(vc m / (2 sqrt(a)), |y - mc|)), and beyond them the density
// falls at least as fast as the cavity's: 10 sd past them leaves below e^-50 of it.
void panel_ends(double y, double mc, double vc, const StudentT& t, std::vector<double>& ends)
{
    const double sd = std::sqrt(vc);
    const double reach = std::min(0.5 * vc * t.m / std::sqrt(t.a), std::abs(y - mc));
    const double lo = (y < mc ? mc - reach : mc) - 10 * sd;
    const double hi = (y < mc ? mc : mc + reach) + 10 * sd;
    ends.clear();
    const int steps = static_cast<int>(std::ceil((hi - lo) / (2.5 * sd)));
    for (int i = 0; i <= steps; ++i) ends.push_back(lo + (hi - lo) * i / steps);
    if (y > lo && y < hi) ends.push_back(y);
    // Within sqrt(a) of y a t of many degrees of freedom is as good as a Gaussian of sd
    // sqrt(a / m): steps of 2.5 of those there, doubling beyond.
    const double root_a = std::sqrt(t.a), near_step = 2.5 * std::sqrt(t.a / t.m);
    for (double w = t.sigma; w < hi - lo + std::abs(y - mc);
         w += w < root_a ? std::min(w, near_step) : w)
        for (const double e : {y - w, y + w})
            if (e > lo && e < hi) ends.push_back(e);
    std::sort(ends.begin(), ends.end());
}

// The tilted integrand in the cavity's standardised variable z, (1 + (y - mc - sd z)^2 / a)^-(nu
// + 1) / 2, is analytic but for branch points at imaginary distance b = sqrt(nu) sigma / sd from
// the real line, and the n-point rule's error falls as about exp(-2 b sqrt(n)). For large nu the
// t's slope (nu + 1) / (2 b) in z limits it too (the tilted mass moves off the cavity's). Each
// row: the least b at which the rule's log normaliser (relative to 1 + |log Z|), mean (in the
// tilted sd) and variance (relative) were within 1e-12 of a brute-force integral, for y from
// the cavity's mean out to 100 sqrt(nu) sigma, at nu of the columns
// (bench/student_t_hermite_table.cpp); a nu between two columns takes the larger's (the least b
// grows with nu), one above the last no fixed rule.
constexpr std::array<double, 9> hermite_nu = {0.05, 0.3, 1, 2, 4, 10, 30, 100, 1000};
struct HermiteTier {
    int points;
    std::array<double, 9> least_b;
};
constexpr std::array<HermiteTier, 12> hermite_tiers = {{
    {8, {13.5, 14.1, 15.1, 16.6, 18.6, 24, 38.9, 129, 1290}},
    {10, {9.33, 9.55, 10.2, 11.2, 12.6, 15.5, 22.9, 72.4, 708}},
    {12, {7.41, 7.59, 7.94, 8.51, 9.55, 11.7, 17, 47.9, 479}},
    {14, {6.17, 6.31, 6.76, 7.24, 7.94, 9.77, 13.8, 35.5, 355}},
    {16, {5.37, 5.5, 5.89, 6.17, 6.92, 8.32, 11.7, 28.2, 282}},
    {20, {4.37, 4.47, 4.79, 5.01, 5.5, 6.76, 9.33, 20, 204}},
    {24, {3.8, 3.89, 4.07, 4.37, 4.79, 5.75, 7.94, 15.1, 158}},
    {32, {3.09, 3.16, 3.31, 3.47, 3.8, 4.57, 6.31, 11, 112}},
    {48, {2.34, 2.4, 2.51, 2.69, 2.95, 3.47, 4.79, 7.59, 74.1}},
    {64, {1.95, 2, 2.09, 2.24, 2.45, 2.95, 3.98, 6.31, 57.5}},
    {96, {1.55, 1.58, 1.66, 1.74, 1.91, 2.29, 3.16, 5.01, 40.7}},
    {128, {1.29, 1.32, 1.41, 1.48, 1.62, 1.95, 2.69, 4.27, 33.1}},
}};
// The rows were measured on a grid of y: a margin for the ys between.
constexpr double hermite_margin = 1.15;

// The fewest-point rule that meets 1e-12 for this cavity, or null where the t is too sharp
// beside it (the panels then).
const GaussHermite* hermite_rule(double b, double nu)
{
    static const std::array<GaussHermite, hermite_tiers.size()> rules = [] {
        std::array<GaussHermite, hermite_tiers.size()> made;
        for (std::size_t t = 0; t < made.size(); ++t)
            made[t] = GaussHermite(hermite_tiers[t].points);
        return made;
    }();
    const auto column = std::lower_bound(hermite_nu.begin(), hermite_nu.end(), nu);
    if (column == hermite_nu.end()) return nullptr;
    const std::size_t c = static_cast<std::size_t>(column - hermite_nu.begin());
    for (std::size_t t = 0; t < hermite_tiers.size(); ++t)
        if (b >= hermite_margin * hermite_tiers[t].least_b[c]) return &rules[t];
    return nullptr;
}

// The tilted moments with the normaliser as z exp(log_scale) beside them: its logarithm is
// wanted only at the fixed point (TiltedMoments::log_z unset).
struct Tilted {
    TiltedMoments moments;
    double z = 0, log_scale = 0;
    double log_z() const { return std::log(z) + log_scale; }
};

// The moments from the rule's nodes f_i (offsets d_i = f_i - mc) and log weights lg_i (the
// cavity's density, the rule's weight and the t's kernel), overwritten by the shifted weights.
Tilted moments_from_nodes(double y, double mc, const StudentT& t, const double* d, double* lg,
                          std::size_t count, double log_offset, bool derivatives)
{
    double top = -INFINITY;
    for (std::size_t i = 0; i < count; ++i) top = std::max(top, lg[i]);
    double z = 0, first = 0;
    for (std::size_t i = 0; i < count; ++i) {
        lg[i] = std::exp(lg[i] - top);
        z += lg[i];
        first += lg[i] * d[i];
    }
    Tilted result;
    TiltedMoments& r = result.moments;
    const double shift = first / z;
    r.mean = mc + shift;
    double second = 0, ds = 0, dn = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double c = d[i] - shift;
        second += lg[i] * c * c;
    }
    if (derivatives)
        for (std::size_t i = 0; i < count; ++i) {
            const double e = y - mc - d[i], e2 = e * e, D = t.a + e2;
            ds += lg[i] * (t.m * e2 / (t.sigma * D));
            dn += lg[i] * (-0.5 * std::log1p(e2 / t.a) + 0.5 * t.m * e2 / (t.nu * D));
        }
    r.variance = second / z;
    result.z = z;
    result.log_scale = top + t.log_norm + log_offset;
    if (derivatives) {
        r.d_sigma = -1 / t.sigma + ds / z;
        r.d_nu = t.d_nu_norm + dn / z;
    }
    return result;
}

Tilted hermite_tilted(const GaussHermite& rule, double y, double mc, double sd, const StudentT& t,
                      bool derivatives)
{
    const std::size_t n = rule.node.size();
    thread_local std::vector<double> d, lg;
    d.resize(n);
    lg.resize(n);
    // log(1 + q) rather than log1p(q), which costs half again as much: the rounding of 1 + q
    // errs by 1e-16 in the logarithm, m / 2 times that in the weight, far below the rules' 1e-12.
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = sd * rule.node[i];
        const double e = y - mc - d[i];
        lg[i] = -0.5 * t.m * std::log(1 + e * e / t.a) + rule.log_weight[i];
    }
    return moments_from_nodes(y, mc, t, d.data(), lg.data(), n, 0, derivatives);
}

Tilted panel_tilted(double y, double mc, double vc, const StudentT& t, bool derivatives)
{
    const GaussLegendre& rule = gauss_legendre();
    thread_local std::vector<double> ends, d, lg;
    panel_ends(y, mc, vc, t, ends);
    d.clear();
    lg.clear();
    for (std::size_t p = 0; p + 1 < ends.size(); ++p) {
        const double c = 0.5 * (ends[p] + ends[p + 1]), h = 0.5 * (ends[p + 1] - ends[p]);
        if (!(h > 0)) continue;
        const double log_h = std::log(h);
        for (int i = 0; i < gauss_points; ++i) {
            const double x = c + h * rule.node[i], e = y - x;
            d.push_back(x - mc);
            lg.push_back(-0.5 * d.back() * d.back() / vc - 0.5 * t.m * std::log1p(e * e / t.a) +
                         log_h + rule.log_weight[i]);
        }
    }
    return moments_from_nodes(y, mc, t, d.data(), lg.data(), d.size(),
                              -0.5 * std::log(2 * M_PI * vc), derivatives);
}

// A Gauss-Hermite rule in the cavity's standardised variable where the t is smooth beside the
// cavity (its tilted density then nearly Gaussian), the panels where it is sharp.
Tilted tilted(double y, double mc, double vc, const StudentT& t, bool derivatives)
{
    const double sd = std::sqrt(vc);
    if (const GaussHermite* rule = hermite_rule(std::sqrt(t.a) / sd, t.nu))
        return hermite_tilted(*rule, y, mc, sd, t, derivatives);
    return panel_tilted(y, mc, vc, t, derivatives);
}

}  // namespace

TiltedMoments student_t_tilted(double y, double mc, double vc, double sigma, double nu)
{
    const Tilted t = tilted(y, mc, vc, StudentT(sigma, nu), true);
    TiltedMoments r = t.moments;
    r.log_z = t.log_z();
    return r;
}

namespace {

constexpr double min_damping = 1.0 / 64;

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

// Sites to start from: one finite value per point.
void check_start(const std::vector<double>& values, std::int64_t count, const char* what)
{
    if (static_cast<std::int64_t>(values.size()) != count)
        throw ModelError("likelihood", std::string("expectation propagation's starting site ") +
                                           what + " must have one value per point (" +
                                           std::to_string(count) + "), not " +
                                           std::to_string(values.size()));
    for (const double v : values)
        if (!std::isfinite(v))
            throw ModelError("likelihood", std::string("expectation propagation's starting "
                                                       "site ") +
                                               what + " must be finite");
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
          student_(lik.params[0], lik.params[1])
    {
        // The sites start as the t's Fisher information at y: the first cavities are then about
        // as narrow as the last (a Gauss-Hermite rule's, not the prior's wide ones beside a
        // sharp t), and only the outliers' sites have far to go.
        double fisher = (student_.nu + 1) / ((student_.nu + 3) * student_.sigma * student_.sigma);
        if (!std::isfinite(fisher)) fisher = 0;  // a sigma too small to square: the prior
        tau_.assign(n_, 0.0);
        shift_.assign(n_, 0.0);
        for (std::int64_t k = 0; k < n_; ++k)
            if (observed(k)) {
                tau_[k] = fisher;
                shift_[k] = fisher * data_.y[k];
            }
        tau_new_.assign(n_, 0.0);
        shift_new_.assign(n_, 0.0);
        z_.assign(n_, 1.0);
        log_scale_.assign(n_, 0.0);
        target_.resize(n_);
        site_variance_.resize(n_);
        mean_.resize(n_);
        var_.resize(n_);
    }

    bool observed(std::int64_t k) const { return !std::isnan(data_.y[k]); }

    // Sites given to start from, a missing target's taken as none.
    void start_from(const std::vector<double>& precision, const std::vector<double>& shift)
    {
        for (std::int64_t k = 0; k < n_; ++k) {
            tau_[k] = observed(k) ? precision[k] : 0;
            shift_[k] = observed(k) ? shift[k] : 0;
        }
    }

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

    // What one sweep's tilted moments at the current marginals give: the largest gap between a
    // site and its update (undamped, so that a strong damping does not pass for convergence)
    // and with `derivatives` the likelihood's gradient.
    struct Sweep {
        double change = 0, d_sigma = 0, d_nu = 0;
        bool proper = true;  // every cavity variance positive
        bool derivatives = false;
    };

    // The moments of every site at the current marginals, each site's update kept for step()
    // and its tilted normaliser for the evidence.
    Sweep moments(bool derivatives)
    {
        Sweep w;
        w.derivatives = derivatives;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            double tau_c, shift_c;
            if (!cavity(k, tau_c, shift_c)) {  // kept until the posterior allows it
                tau_new_[k] = tau_[k];
                shift_new_[k] = shift_[k];
                w.proper = false;
                continue;
            }
            const Tilted tilted_k =
                tilted(data_.y[k], shift_c / tau_c, 1 / tau_c, student_, derivatives);
            const TiltedMoments& t = tilted_k.moments;
            z_[k] = tilted_k.z;
            log_scale_[k] = tilted_k.log_scale;
            tau_new_[k] = 1 / t.variance - tau_c;
            shift_new_[k] = t.mean / t.variance - shift_c;
            w.change = std::max({w.change, std::abs(tau_new_[k] - tau_[k]) * var_[k],
                                 std::abs(shift_new_[k] - shift_[k]) * std::sqrt(var_[k])});
            w.d_sigma += t.d_sigma;
            w.d_nu += t.d_nu;
        }
        return w;
    }

    // The sites a share `damping` of the way from `from` (the sites the moments were taken at)
    // to their updates.
    void step(const std::vector<double>& tau_from, const std::vector<double>& shift_from,
              double damping)
    {
        for (std::int64_t k = 0; k < n_; ++k) {
            tau_[k] = tau_from[k] + damping * (tau_new_[k] - tau_from[k]);
            shift_[k] = shift_from[k] + damping * (shift_new_[k] - shift_from[k]);
        }
    }

    // The result at the sites the sweep `w` found settled.
    EpResult finish(int sweeps, Sweep w, bool gradient)
    {
        if (!w.proper) not_converged("a cavity variance is not positive at the fixed point");
        if (gradient && !w.derivatives) w = moments(true);
        EpResult r;
        r.log_evidence = -neg_log_abs_z_ + sites_log_z();
        if (gradient) {
            r.gradient = kernel_gradient();
            const std::size_t P = static_cast<std::size_t>(model_.param_count());
            r.gradient[P] = w.d_sigma;
            r.gradient[P + 1] = w.d_nu;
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
    // The sites' share of log Z_EP at the last moments' marginals.
    double sites_log_z() const
    {
        double sum = 0;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            double tau_c, shift_c;
            cavity(k, tau_c, shift_c);
            sum += std::log(z_[k]) + log_scale_[k] + site_scale(tau_[k], shift_[k], tau_c, shift_c);
        }
        return sum;
    }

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
    StudentT student_;
    std::vector<double> tau_new_, shift_new_;  // the sites' updates of the last moments
    std::vector<double> z_, log_scale_;        // their tilted normalisers, z exp(log_scale)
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
    if (!options.start_precision.empty() || !options.start_shift.empty()) {
        check_start(options.start_precision, data.count, "precisions");
        check_start(options.start_shift, data.count, "shifts");
        ep.start_from(options.start_precision, options.start_shift);
    }
    if (!ep.smooth())
        not_converged("the smoother pass failed at the starting sites at these hyperparameters");
    double damping = options.damping, change = INFINITY, last = INFINITY;
    std::vector<double> tau, shift;
    for (int sweep = 1; sweep <= options.max_sweeps; ++sweep) {
        // The likelihood's derivatives are taken along where this sweep is predicted to settle
        // (the change falls geometrically), else once more at the end.
        const double predicted = change < last ? change * (change / last) : INFINITY;
        const StudentTEp::Sweep w = ep.moments(options.gradient && predicted <= options.tolerance);
        last = change;
        change = w.change;
        if (change <= options.tolerance) return ep.finish(sweep, w, options.gradient);
        if (sweep == options.max_sweeps) break;
        // Parallel sweeps overshoot where the sites pull against each other (outliers near
        // each other, heavy tails): the damping falls where a sweep's change grows and rises
        // back while it shrinks.
        if (sweep > 1)
            damping = change > last ? std::max(min_damping, 0.5 * damping)
                                    : std::min(1.0, 1.25 * damping);
        tau = ep.tau_;
        shift = ep.shift_;
        ep.step(tau, shift, damping);
        // A step that leaves the posterior improper is taken again, shorter.
        while (!ep.smooth()) {
            damping *= 0.5;
            if (damping < 1e-3 * min_damping)
                not_converged("no damping of the site updates keeps the posterior proper");
            ep.step(tau, shift, damping);
        }
    }
    not_converged("the sites did not settle in " + std::to_string(options.max_sweeps) +
                  " sweeps (the last changed them by " + number(change) + ")");
}

}  // namespace markovgp::model
