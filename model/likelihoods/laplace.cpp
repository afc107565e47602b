#include "model/likelihoods/laplace.hpp"

#include "model/leaf.hpp"
#include "model/model_evidence.hpp"
#include "model/sensitivity_evidence.hpp"
#include "model/site_smoother.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

namespace markovgp::model {

namespace {

constexpr double log_two_pi = 1.8378770664093453;

[[noreturn]] void not_converged(const Likelihood& lik, const std::string& why)
{
    throw ModelError("likelihood", std::string("the Laplace approximation for the ") +
                                       lik.row->name + " likelihood did not converge: " + why);
}

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

// Damped Newton on Psi. At the iterate f the sites (target_, variance_) are the likelihood's
// expansion there; the smoother gives the Newton point m (mean_), whose weights
// w = K^-1 m = (t - m) / V (weight(), at the observed inputs alone, where f enters Psi) follow
// from the sites. Along the line f + s (m - f), K^-1 f moves to K^-1 f + s (w - K^-1 f), so the
// quadratic term of Psi is a polynomial in s of the scalars f'K^-1 f, f'w and m'w: no K^-1 f is
// kept per point.
class Newton {
public:
    Newton(ComposedModel& model, const double* theta, const Likelihood& lik,
           const LikelihoodData& data)
        : model_(model), theta_(theta), lik_(lik), data_(data), n_(data.count)
    {
        f_.assign(n_, 0.0);
        mean_.assign(n_, 0.0);
        target_.assign(n_, std::nan(""));
        variance_.assign(n_, 1.0);
    }

    bool observed(std::int64_t k) const { return !std::isnan(data_.y[k]); }
    double extra(std::int64_t k) const { return data_.extra ? data_.extra[k] : 1.0; }
    PointDensity density(std::int64_t k, double f) const
    {
        return lik_.row->density(data_.y[k], extra(k), f, lik_.params);
    }

    // Starts at the latent values `start` (a previous mode), at each point's own mode
    // (`pointwise`), or at 0. From a start K^-1 f is not known, so the first step is taken
    // whole, and kept only where it reaches an objective above the one at 0. True where the
    // first pass may be the last (a given start).
    bool begin(const double* start, bool pointwise)
    {
        if (start == nullptr && pointwise) {
            warm_ = pointwise_start();
        } else {
            if (start != nullptr) {
                for (std::int64_t k = 0; k < n_; ++k)
                    f_[k] = observed(k) && std::isfinite(start[k]) ? start[k] : 0.0;
                warm_ = true;
            }
            psi_ = expand(0);
        }
        if (!warm_ || flat_ < 0) return warm_ && start != nullptr;
        // A start where the likelihood has no curvature gives no step: begin at 0.
        std::fill(f_.begin(), f_.end(), 0.0);
        warm_ = false;
        psi_ = expand(0);
        return false;
    }

    // Each point's own mode under the prior's marginal N(0, v0) at its input, to a couple of
    // digits by a safeguarded Newton iteration in one variable: the scale of the latent values
    // (log counts, say) without the smoother, where the first Newton step from 0 overshoots it
    // by far (a count y is a target y - 1 there). The sites there and sum log p, and the sum at
    // 0, come with it. False where the prior gives no scale.
    bool pointwise_start()
    {
        model_.set_params(theta_);
        const double v0 = model_.prior_variance();
        if (!(v0 > 0 && std::isfinite(v0))) {
            psi_ = expand(0);
            return false;
        }
        constexpr int iterations = 3;
        flat_ = -1;
        psi_ = at_zero_ = 0;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            double f = 0;
            PointDensity p = density(k, f);
            at_zero_ += p.log_p;
            double value = p.log_p - 0.5 * f * f / v0;
            for (int it = 0; it < iterations; ++it) {
                const double step = -(p.d1 - f / v0) / (p.d2 - 1 / v0);
                double s = 1;
                for (; s > 1e-3; s *= 0.5) {
                    const PointDensity q = density(k, f + s * step);
                    const double v = q.log_p - 0.5 * (f + s * step) * (f + s * step) / v0;
                    if (v >= value) {
                        p = q;
                        value = v;
                        break;
                    }
                }
                if (!(s > 1e-3)) break;
                f += s * step;
                if (std::abs(s * step) < 1e-2 * (1 + std::abs(f))) break;
            }
            if (!std::isfinite(f)) p = density(k, f = 0);
            f_[k] = f;
            psi_ += p.log_p;
            set_site(k, f, p);
        }
        has_at_zero_ = true;
        return true;
    }

    // Site k from the likelihood's expansion p at f; where the curvature vanishes the point is
    // remembered (the first of the expansion), for an iterate there is refused with the reason.
    void set_site(std::int64_t k, double f, const PointDensity& p)
    {
        const double W = -p.d2;
        const double t = f + p.d1 / W;
        if (!(W > 0) || !std::isfinite(t) || !std::isfinite(1 / W)) {
            if (flat_ < 0) {
                flat_ = k;
                flat_value_ = f;
            }
            return;
        }
        target_[k] = t;
        variance_[k] = 1 / W;
    }

    // The likelihood at f_ + s (mean_ - f_) (f_ alone for s = 0): the sites of its expansion
    // written over the current ones, and sum log p returned.
    double expand(double s)
    {
        double log_p = 0;
        flat_ = -1;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            const double f = s == 0 ? f_[k] : f_[k] + s * (mean_[k] - f_[k]);
            const PointDensity p = density(k, f);
            log_p += p.log_p;
            set_site(k, f, p);
        }
        return log_p;
    }

    void refuse_flat() const
    {
        if (flat_ >= 0)
            not_converged(lik_, "the likelihood's curvature vanishes at the latent value " +
                                    number(flat_value_) + " of input " + std::to_string(flat_ + 1) +
                                    " (a kernel variance too large for the data?)");
    }

    // The Newton point's K^-1 m at observed input k, from the sites' residual.
    double weight(std::int64_t k) const { return (target_[k] - mean_[k]) / variance_[k]; }

    ObservationModel sites() const
    {
        Observations o;
        o.x = data_.x;
        o.y = target_.data();
        o.point_noise = variance_.data();
        o.count = n_;
        return ObservationModel::sites(o);
    }

    // The smoother's moments given the current sites (the variance too where not null), and
    // what the step to them is.
    void smooth(double* variance)
    {
        refuse_flat();
        SmoothedSites out;
        out.mean = mean_.data();
        out.variance = variance;
        neg_log_z_ = smooth_sites(model_, theta_, sites(), out, &workspace_);
        if (!(neg_log_z_ < INFINITY))
            not_converged(lik_, "the smoother's pass failed at these hyperparameters");
        slope_g_ = fw_ = mw_ = 0;
        double largest_step = 0, largest_f = 0;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            const double d = mean_[k] - f_[k];
            slope_g_ += (target_[k] - f_[k]) / variance_[k] * d;  // g = (t - f) W
            largest_step = std::max(largest_step, std::abs(d));
            largest_f = std::max(largest_f, std::abs(f_[k]));
            const double w = weight(k);
            fw_ += f_[k] * w;
            mw_ += mean_[k] * w;
        }
        previous_step_ = last_step_;
        last_step_ = largest_step;
        step_scale_ = 1 + largest_f;
    }

    // Whether the pass just made may end the iteration, its sites (at f_) then within a step far
    // below the tolerance of the mode: the step before it was below the tolerance or changed the
    // objective by less than its tolerance (quadratic convergence squares it), or its own step
    // is below final_step_fraction of the tolerance.
    static constexpr double final_step_fraction = 1e-2;
    bool converged(const LaplaceOptions& options) const
    {
        return settled_ || last_step_ <= final_step_fraction * options.step_tolerance * step_scale_;
    }

    // The step from the smoother's pass: a whole one, or damped by a backtracking search on Psi.
    // True where the next pass is likely the last (and should carry the variance): this step
    // was below the tolerance or changed the objective by less than its tolerance, or Newton's
    // quadratic convergence (the next step about this one's square over the previous one's)
    // puts the next step below final_step_fraction of the tolerance.
    bool advance(const LaplaceOptions& options)
    {
        const double psi = psi_, tolerance = options.step_tolerance * step_scale_;
        // f_s' K^-1 f_s = fKf + 2 s (f'w - fKf) + s^2 (m'w - 2 f'w + fKf).
        const double q1 = fw_ - fKf_, q2 = mw_ - 2 * fw_ + fKf_;
        const auto quadratic = [&](double s) { return fKf_ + s * (2 * q1 + s * q2); };
        settled_ = false;
        // Near the mode the objective's change is below its rounding: take the full step.
        if (last_step_ <= tolerance) {
            accept_whole(mw_);
            settled_ = true;
            return true;
        }
        double psi_s = expand(1) - 0.5 * mw_;
        if (warm_) {
            keep_warm_step(psi_s, mw_);
            whole_steps_ = 0;
            return false;
        }
        const double slope = slope_g_ - q1;
        double s = 1;
        // Armijo's condition, with room for the rounding of psi itself near the mode.
        const double slack = 1e-13 * (1 + std::abs(psi));
        for (int halvings = 0; !(psi_s >= psi + 1e-4 * s * slope - slack); ++halvings) {
            if (halvings == 60 || !std::isfinite(psi))
                not_converged(lik_, "a Newton step no longer increases the objective (from " +
                                        number(psi) + ")");
            s *= 0.5;
            psi_s = expand(s) - 0.5 * quadratic(s);
        }
        psi_ = psi_s;
        if (s < 1) {
            for (std::int64_t k = 0; k < n_; ++k) f_[k] += s * (mean_[k] - f_[k]);
            fKf_ = quadratic(s);
            whole_steps_ = 0;
            return false;
        }
        std::swap(f_, mean_);
        fKf_ = mw_;
        ++whole_steps_;
        settled_ = std::abs(psi_s - psi) <= options.objective_tolerance * (1 + std::abs(psi));
        const bool predicted =
            whole_steps_ >= 2 && previous_step_ > 0 &&
            last_step_ * (last_step_ / previous_step_) * (last_step_ / previous_step_) <=
                final_step_fraction * tolerance;
        return settled_ || predicted;
    }

    // The whole step to mean_, whose sites are not yet made.
    void accept_whole(double mw)
    {
        std::swap(f_, mean_);
        fKf_ = mw;
        psi_ = expand(0) - 0.5 * fKf_;
        warm_ = false;
    }

    // The first step from a given start, kept where its objective is above the one at 0 and
    // the likelihood has a curvature there, else the iteration begins anew at 0.
    void keep_warm_step(double psi_s, double mw)
    {
        warm_ = false;
        std::swap(f_, mean_);
        fKf_ = mw;
        psi_ = psi_s;
        if (!has_at_zero_) {
            at_zero_ = 0;
            for (std::int64_t k = 0; k < n_; ++k)
                if (observed(k)) at_zero_ += density(k, 0).log_p;
        }
        if (psi_s >= at_zero_ && flat_ < 0) return;
        std::fill(f_.begin(), f_.end(), 0.0);
        fKf_ = 0;
        psi_ = expand(0);
    }

    // d(-log q) in the kernel's hyperparameters and then the likelihood's, at the mode f_ whose
    // sites and smoothed moments are at hand. With Sigma = (K^-1 + W)^-1 and
    // s_k = Sigma_kk d3_k / 2 (d log q / d f^_k through W), and u = (I + W K)^-1 s, which is
    // (K + V)^-1 (V s), the weights of the sites' targets V s:
    //   kernel:     d log Z(t) / d theta   (the sites held fixed)
    //             + u' dK a                 (the mode's shift, (I + K W)^-1 dK a)
    //   likelihood: sum dh + sum Sigma_kk dhff / 2 + (K u)' dhf.
    // The kernel's part of d(-log q), G0 - u' dK a with G0 = tr((K + V)^-1 dK) / 2 - a' dK a / 2,
    // is the gradient of the bilinear log|K + V| / 2 + t' (K + V)^-1 (t + 2 V s) / 2, which the
    // forward sensitivities give in one pass for a model of one block. Elsewhere, from the sites'
    // evidence gradient at the targets t + c V s (weights a + c u),
    // G(c) = G0 - c u' dK a - c^2 u' dK u / 2, it is -G(-1) / 3 + 4 G(1/2) / 3: two evidence
    // passes. K u is the posterior mean given the targets V s.
    std::vector<double> gradient(const std::vector<double>& sigma)
    {
        const int P = model_.param_count();
        const int L = static_cast<int>(lik_.row->params.size());
        if (L == 0) std::vector<double>().swap(workspace_.steps);
        std::vector<double> out(P + L, 0.0), at_half(P), shift(n_), shifted(n_);
        for (std::int64_t k = 0; k < n_; ++k)
            shift[k] =
                observed(k) ? variance_[k] * 0.5 * sigma[k] * density(k, f_[k]).d3 : std::nan("");
        Observations o;
        o.x = data_.x;
        o.y = shifted.data();
        o.point_noise = variance_.data();
        o.count = n_;
        const ObservationModel shifted_sites = ObservationModel::sites(o);
        if (model_.terms().size() == 1 && model_.dim() <= max_sensitivity_dim) {
            for (std::int64_t k = 0; k < n_; ++k) shifted[k] = target_[k] + 2 * shift[k];
            sensitivity_evidence(model_, theta_, sites(), out.data(), &shifted_sites);
        } else {
            for (std::int64_t k = 0; k < n_; ++k) shifted[k] = target_[k] - shift[k];
            model_evidence(model_, theta_, shifted_sites, out.data());
            for (std::int64_t k = 0; k < n_; ++k) shifted[k] = target_[k] + 0.5 * shift[k];
            model_evidence(model_, theta_, shifted_sites, at_half.data());
            for (int j = 0; j < P; ++j) out[j] = (4 * at_half[j] - out[j]) / 3;
        }
        if (L > 0) {
            Observations so = o;
            so.y = shift.data();
            SmoothedSites Ku;
            Ku.mean = shifted.data();
            smooth_sites(model_, theta_, ObservationModel::sites(so), Ku, &workspace_);
            for (std::int64_t k = 0; k < n_; ++k) {
                if (!observed(k)) continue;
                const PointDensity p = density(k, f_[k]);
                for (int j = 0; j < L; ++j)
                    out[P + j] -= p.dh[j] + 0.5 * sigma[k] * p.dhff[j] + shifted[k] * p.dhf[j];
            }
        }
        for (double g : out)
            if (!std::isfinite(g))
                not_converged(lik_, "the approximate evidence's gradient is not finite");
        return out;
    }

    // The result from the last pass, at the converged f_: its sites, the smoother's moments
    // (the variance in `variance` where the pass made it), log q.
    LaplaceResult finish(int iterations, const LaplaceOptions& options,
                         std::vector<double>&& variance)
    {
        LaplaceResult r;
        r.iterations = iterations;
        r.variance = std::move(variance);
        double log_q = -neg_log_z_;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            const double v = variance_[k], a = weight(k);
            log_q +=
                density(k, mean_[k]).log_p + 0.5 * v * a * a + 0.5 * (log_two_pi + std::log(v));
        }
        if (!std::isfinite(log_q)) not_converged(lik_, "the approximate evidence is not finite");
        r.neg_log_evidence = -log_q;
        r.mean = std::move(mean_);
        if (options.gradient) r.gradient = gradient(r.variance);
        if (!options.variance) std::vector<double>().swap(r.variance);
        r.site_target = std::move(target_);
        r.site_variance = std::move(variance_);
        return r;
    }

    double last_step() const { return last_step_; }

private:
    ComposedModel& model_;
    const double* theta_;
    const Likelihood& lik_;
    const LikelihoodData& data_;
    std::int64_t n_;
    std::vector<double> f_, mean_, target_, variance_;
    SmootherWorkspace workspace_;
    double psi_ = 0, fKf_ = 0;  // Psi(f_) and f_' K^-1 f_
    bool warm_ = false;         // f_ is a given start, whose K^-1 f_ is not known
    double at_zero_ = 0;        // sum log p at f = 0, where has_at_zero_
    bool has_at_zero_ = false;
    std::int64_t flat_ = -1;  // the first point of the last expansion without curvature
    double flat_value_ = 0;
    // Of the last pass: -log Z, g' (m - f), f'w and m'w; its largest step, the one before, and
    // 1 + max |f|.
    double neg_log_z_ = 0, slope_g_ = 0, fw_ = 0, mw_ = 0;
    double last_step_ = 0, previous_step_ = 0, step_scale_ = 1;
    int whole_steps_ = 0;   // whole steps in a row
    bool settled_ = false;  // the last step was below the tolerance or left Psi as it was
};

LaplaceResult iterate(ComposedModel& model, const double* theta, const Likelihood& likelihood,
                      const LikelihoodData& data, const LaplaceOptions& options)
{
    Newton newton(model, theta, likelihood, data);
    // A start from a previous mode may be at the mode already: its first pass carries the
    // variance too, as does every pass that may be the last.
    bool last = newton.begin(options.start, options.pointwise_start);
    const bool with_variance = options.variance || options.gradient;
    std::vector<double> variance;
    for (int it = 1; it <= options.max_iterations; ++it) {
        if (last && with_variance && variance.empty()) variance.assign(data.count, 0.0);
        newton.smooth(last && with_variance ? variance.data() : nullptr);
        if (last && newton.converged(options))
            return newton.finish(it, options, std::move(variance));
        last = newton.advance(options);
    }
    not_converged(likelihood, "Newton's method took more than " +
                                  std::to_string(options.max_iterations) +
                                  " iterations (its last step moved the latent values by " +
                                  number(newton.last_step()) + ")");
}

LaplaceResult gaussian(ComposedModel& model, const double* theta, const Likelihood& lik,
                       const LikelihoodData& data, const LaplaceOptions& options)
{
    Observations o;
    o.x = data.x;
    o.y = data.y;
    o.count = data.count;
    const ObservationModel noise = ObservationModel::gaussian(o, lik.params[0]);
    LaplaceResult r;
    r.neg_log_evidence = model_evidence(model, theta, noise, nullptr);
    if (options.gradient) {
        r.gradient.resize(model.param_count() + 1);
        model_evidence(model, theta, noise, r.gradient.data());
    }
    r.mean.assign(data.count, 0.0);
    if (options.variance) r.variance.assign(data.count, 0.0);
    SmoothedSites out;
    out.mean = r.mean.data();
    out.variance = options.variance ? r.variance.data() : nullptr;
    smooth_sites(model, theta, noise, out);
    r.site_target.assign(data.y, data.y + data.count);
    r.site_variance.assign(data.count, lik.params[0]);
    return r;
}

}  // namespace

LaplaceResult laplace(ComposedModel& model, const double* theta, const Likelihood& likelihood,
                      const LikelihoodData& data, const LaplaceOptions& options)
{
    const LikelihoodRow& row = *likelihood.row;
    check_likelihood_params(row, likelihood.params);
    if (row.code == kGaussian) return gaussian(model, theta, likelihood, data, options);
    if (!row.log_concave)
        throw ModelError("likelihood", std::string("the Laplace approximation needs a likelihood "
                                                   "whose log density is concave, and the ") +
                                           row.name + " likelihood's is not");
    const bool started = options.start != nullptr || options.pointwise_start;
    if (!started) return iterate(model, theta, likelihood, data, options);
    try {
        return iterate(model, theta, likelihood, data, options);
    } catch (const ModelError&) {
        // A start far from the mode can lead where the likelihood or the smoother fails and 0
        // would not: the iteration from 0 decides, with its own reason where it fails too.
        LaplaceOptions from_zero = options;
        from_zero.start = nullptr;
        from_zero.pointwise_start = false;
        return iterate(model, theta, likelihood, data, from_zero);
    }
}

ObservationModel laplace_sites(const LaplaceResult& result, const LikelihoodData& data)
{
    Observations o;
    o.x = data.x;
    o.y = result.site_target.data();
    o.point_noise = result.site_variance.data();
    o.count = data.count;
    return ObservationModel::sites(o);
}

}  // namespace markovgp::model
