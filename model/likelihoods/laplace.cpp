#include "model/likelihoods/laplace.hpp"

#include "model/leaf.hpp"
#include "model/model_evidence.hpp"
#include "model/model_posterior.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace markovgp::model {

namespace {

constexpr double log_two_pi = 1.8378770664093453;

[[noreturn]] void not_converged(const Likelihood& lik, const std::string& why)
{
    throw ModelError("likelihood", std::string("the Laplace approximation for the ") +
                                       lik.row->name + " likelihood did not converge: " + why);
}

// The smoothed mean and variance of f at the count training inputs x themselves, given sites.
void smooth_at_inputs(ComposedModel& model, const double* theta, const double* x,
                      std::int64_t count, const ObservationModel& sites, double* mean,
                      double* variance)
{
    Predictions out;
    out.x = x;
    out.count = count;
    out.mean = mean;
    out.variance = variance;
    model_posterior(model, TermOrigins{model.part_count()}, theta, sites, {}, out);
}

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

class Newton {
public:
    Newton(ComposedModel& model, const double* theta, const Likelihood& lik,
           const LikelihoodData& data)
        : model_(model), theta_(theta), lik_(lik), data_(data), n_(data.count)
    {
        f_.assign(n_, 0.0);
        a_.assign(n_, 0.0);
        target_.assign(n_, std::nan(""));
        variance_.assign(n_, 1.0);
        mean_.assign(n_, 0.0);
        var_.assign(n_, 0.0);
        g_.assign(n_, 0.0);
    }

    bool observed(std::int64_t k) const { return !std::isnan(data_.y[k]); }
    double extra(std::int64_t k) const { return data_.extra ? data_.extra[k] : 1.0; }
    PointDensity density(std::int64_t k, double f) const
    {
        return lik_.row->density(data_.y[k], extra(k), f, lik_.params);
    }

    // Sites from the likelihood's expansion at f_, then the smoother's moments given them.
    void expand_and_smooth()
    {
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            const PointDensity p = density(k, f_[k]);
            const double W = -p.d2;
            const double t = f_[k] + p.d1 / W;
            if (!(W > 0) || !std::isfinite(t) || !std::isfinite(1 / W))
                not_converged(lik_, "the likelihood's curvature vanishes at the latent value " +
                                        number(f_[k]) + " of input " + std::to_string(k + 1) +
                                        " (a kernel variance too large for the data?)");
            g_[k] = p.d1;
            target_[k] = t;
            variance_[k] = 1 / W;
        }
        smooth_at_inputs(model_, theta_, data_.x, n_, sites(), mean_.data(), var_.data());
        for (std::int64_t k = 0; k < n_; ++k)
            if (observed(k) && !std::isfinite(mean_[k]))
                not_converged(lik_, "the smoother's pass failed at these hyperparameters");
    }

    ObservationModel sites() const
    {
        Observations o;
        o.x = data_.x;
        o.y = target_.data();
        o.point_noise = variance_.data();
        o.count = n_;
        return ObservationModel::sites(o);
    }

    // Psi on the line f_ + s (mean_ - f_), with a on its line alike.
    double objective(double s, const std::vector<double>& a_new) const
    {
        double psi = 0;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            const double f = f_[k] + s * (mean_[k] - f_[k]);
            const double a = a_[k] + s * (a_new[k] - a_[k]);
            psi += density(k, f).log_p - 0.5 * f * a;
        }
        return psi;
    }

    // One damped Newton step; true once the step is below the tolerance.
    bool step(double tolerance)
    {
        expand_and_smooth();
        std::vector<double> a_new(n_, 0.0);
        double slope = 0, largest_step = 0, largest_f = 0;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            a_new[k] = (target_[k] - mean_[k]) / variance_[k];
            const double d = mean_[k] - f_[k];
            slope += (g_[k] - a_[k]) * d;
            largest_step = std::max(largest_step, std::abs(d));
            largest_f = std::max(largest_f, std::abs(f_[k]));
        }
        last_step_ = largest_step;
        // So near the mode the objective's change is below its rounding: take the full step.
        const bool small = largest_step <= tolerance * (1 + largest_f);
        const double psi = objective(0, a_new);
        double s = 1;
        if (small) {
            f_ = mean_;
            a_ = a_new;
            return true;
        }
        double psi_s = objective(s, a_new);
        // Armijo's condition, with room for the rounding of psi itself near the mode.
        const double slack = 1e-13 * (1 + std::abs(psi));
        for (int halvings = 0; !(psi_s >= psi + 1e-4 * s * slope - slack); ++halvings) {
            if (halvings == 60 || !std::isfinite(psi))
                not_converged(lik_, "a Newton step no longer increases the objective (from " +
                                        number(psi) + ")");
            s *= 0.5;
            psi_s = objective(s, a_new);
        }
        for (std::int64_t k = 0; k < n_; ++k) {
            f_[k] += s * (mean_[k] - f_[k]);
            a_[k] += s * (a_new[k] - a_[k]);
        }
        return false;
    }

    // d(-log q) in the kernel's hyperparameters and then the likelihood's, at the mode f_ whose
    // sites and smoothed moments are at hand. With Sigma = (K^-1 + W)^-1 and
    // s_k = Sigma_kk d3_k / 2 (d log q / d f^_k through W), and u = (I + W K)^-1 s, which is
    // (K + V)^-1 (V s), the weights of the sites' targets V s:
    //   kernel:     d log Z(t) / d theta   (the sites held fixed)
    //             + u' dK a                 (the mode's shift, (I + K W)^-1 dK a)
    //   likelihood: sum dh + sum Sigma_kk dhff / 2 + (K u)' dhf,
    // where u' dK a is half the difference of the sites' evidence gradients at the targets
    // t + V s and t - V s (whose weights are a + u and a - u), and K u is the posterior mean
    // given the targets V s.
    std::vector<double> gradient()
    {
        const int P = model_.param_count();
        const int L = static_cast<int>(lik_.row->params.size());
        std::vector<double> out(P + L, 0.0), plus(P), minus(P);
        model_evidence(model_, theta_, sites(), out.data());
        const std::vector<double> target = target_;
        std::vector<double> shift(n_, 0.0);
        for (std::int64_t k = 0; k < n_; ++k)
            if (observed(k)) shift[k] = variance_[k] * 0.5 * var_[k] * density(k, f_[k]).d3;
        for (std::int64_t k = 0; k < n_; ++k)
            if (observed(k)) target_[k] = target[k] + shift[k];
        model_evidence(model_, theta_, sites(), plus.data());
        for (std::int64_t k = 0; k < n_; ++k)
            if (observed(k)) target_[k] = target[k] - shift[k];
        model_evidence(model_, theta_, sites(), minus.data());
        for (int j = 0; j < P; ++j) out[j] -= 0.5 * (minus[j] - plus[j]);
        if (L > 0) {
            for (std::int64_t k = 0; k < n_; ++k)
                if (observed(k)) target_[k] = shift[k];
            std::vector<double> Ku(n_), unused(n_);
            smooth_at_inputs(model_, theta_, data_.x, n_, sites(), Ku.data(), unused.data());
            for (std::int64_t k = 0; k < n_; ++k) {
                if (!observed(k)) continue;
                const PointDensity p = density(k, f_[k]);
                for (int j = 0; j < L; ++j)
                    out[P + j] -= p.dh[j] + 0.5 * var_[k] * p.dhff[j] + Ku[k] * p.dhf[j];
            }
        }
        target_ = target;
        for (double g : out)
            if (!std::isfinite(g))
                not_converged(lik_, "the approximate evidence's gradient is not finite");
        return out;
    }

    // The result at the converged f_: its sites, the smoother's moments, log q.
    LaplaceResult finish(int iterations, bool with_gradient)
    {
        expand_and_smooth();
        LaplaceResult r;
        r.iterations = iterations;
        double log_q = -model_evidence(model_, theta_, sites(), nullptr);
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            const double v = variance_[k];
            const double a = (target_[k] - mean_[k]) / v;
            log_q +=
                density(k, mean_[k]).log_p + 0.5 * v * a * a + 0.5 * (log_two_pi + std::log(v));
        }
        if (!std::isfinite(log_q)) not_converged(lik_, "the approximate evidence is not finite");
        r.neg_log_evidence = -log_q;
        r.mean = mean_;
        r.variance = var_;
        r.site_target = target_;
        r.site_variance = variance_;
        if (with_gradient) r.gradient = gradient();
        return r;
    }

    double last_step() const { return last_step_; }

private:
    ComposedModel& model_;
    const double* theta_;
    const Likelihood& lik_;
    const LikelihoodData& data_;
    std::int64_t n_;
    std::vector<double> f_, a_, g_, target_, variance_, mean_, var_;
    double last_step_ = 0;
};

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
    r.mean.assign(data.count, 0.0);
    r.variance.assign(data.count, 0.0);
    smooth_at_inputs(model, theta, data.x, data.count, noise, r.mean.data(), r.variance.data());
    r.site_target.assign(data.y, data.y + data.count);
    r.site_variance.assign(data.count, lik.params[0]);
    if (options.gradient) {
        r.gradient.resize(model.param_count() + 1);
        model_evidence(model, theta, noise, r.gradient.data());
    }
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
    Newton newton(model, theta, likelihood, data);
    for (int it = 1; it <= options.max_iterations; ++it)
        if (newton.step(options.step_tolerance)) return newton.finish(it, options.gradient);
    not_converged(likelihood, "Newton's method took more than " +
                                  std::to_string(options.max_iterations) +
                                  " iterations (its last step moved the latent values by " +
                                  number(newton.last_step()) + ")");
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
