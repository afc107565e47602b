#include "model/likelihoods/variational.hpp"

#include "model/leaf.hpp"
#include "model/likelihoods/special.hpp"
#include "model/model_evidence.hpp"
#include "model/site_smoother.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace markovgp::model {

namespace {

[[noreturn]] void not_converged(const std::string& why)
{
    throw ModelError("likelihood",
                     "the variational approximation for the studentt likelihood did not "
                     "converge: " +
                         why);
}

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

class ScaleMixture {
public:
    ScaleMixture(ComposedModel& model, const double* theta, const Likelihood& lik,
                 const LikelihoodData& data, const double* start)
        : model_(model),
          theta_(theta),
          data_(data),
          n_(data.count),
          sigma_(lik.params[0]),
          nu_(lik.params[1])
    {
        weight_.assign(n_, 1.0);
        variance_.assign(n_, sigma_ * sigma_);
        mean_.assign(n_, 0.0);
        var_.assign(n_, 0.0);
        if (start != nullptr)
            for (std::int64_t k = 0; k < n_; ++k)
                if (start[k] > 0 && std::isfinite(start[k]))
                    weight_[k] = sigma_ * sigma_ / start[k];
    }

    bool observed(std::int64_t k) const { return !std::isnan(data_.y[k]); }

    ObservationModel sites() const
    {
        Observations o;
        o.x = data_.x;
        o.y = data_.y;
        o.point_noise = variance_.data();
        o.count = n_;
        return ObservationModel::sites(o);
    }

    // The sites from the weights, then the marginals given them.
    void smooth()
    {
        for (std::int64_t k = 0; k < n_; ++k) variance_[k] = sigma_ * sigma_ / weight_[k];
        SmoothedSites out;
        out.mean = mean_.data();
        out.variance = var_.data();
        smooth_sites(model_, theta_, sites(), out, &workspace_);
        for (std::int64_t k = 0; k < n_; ++k)
            if (!(std::isfinite(mean_[k]) && var_[k] >= 0 && std::isfinite(var_[k])))
                not_converged("the smoother's pass failed at these hyperparameters");
    }

    const std::vector<double>& weights() const { return weight_; }
    void set_weights(const std::vector<double>& w) { weight_ = w; }

    // From w0 and its two steps w1, w2: u = log w moved to u0 - 2 a r + a^2 v, r = u1 - u0,
    // v = u2 - 2 u1 + u0, a = -|r| / |v| (at most -1, the plain step, and at least -64).
    // False where the steps no longer move.
    bool extrapolate(const std::vector<double>& w0, const std::vector<double>& w1,
                     const std::vector<double>& w2)
    {
        double rr = 0, vv = 0;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            const double u0 = std::log(w0[k]), u1 = std::log(w1[k]), u2 = std::log(w2[k]);
            const double r = u1 - u0, v = u2 - 2 * u1 + u0;
            rr += r * r;
            vv += v * v;
        }
        if (!(vv > 0)) return false;
        const double a = std::max(std::min(-std::sqrt(rr / vv), -1.0), -64.0);
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            const double u0 = std::log(w0[k]), u1 = std::log(w1[k]), u2 = std::log(w2[k]);
            const double r = u1 - u0, v = u2 - 2 * u1 + u0;
            // Within what a step can give, (0, (nu + 1) / nu], and not far below its start.
            const double w = std::exp(u0 - 2 * a * r + a * a * v);
            weight_[k] = std::clamp(w, 1e-3 * std::min(w0[k], w2[k]), (nu_ + 1) / nu_);
        }
        return true;
    }

    // u_k = E[(y_k - f_k)^2] / (nu sigma^2) at the current marginals.
    double spread(std::int64_t k) const
    {
        const double d = data_.y[k] - mean_[k];
        return (d * d + var_[k]) / (nu_ * sigma_ * sigma_);
    }

    // The weights E[l_k] = a / b_k from the marginals; their largest relative change.
    double update()
    {
        double largest = 0;
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            const double w = (nu_ + 1) / (nu_ * (1 + spread(k)));
            largest = std::max(largest, std::abs(w - weight_[k]) / w);
            weight_[k] = w;
        }
        return largest;
    }

    // -ELBO at the weights held (see variational.hpp), q(f) the posterior given their sites.
    double neg_bound()
    {
        for (std::int64_t k = 0; k < n_; ++k) variance_[k] = sigma_ * sigma_ / weight_[k];
        double bound = -model_evidence(model_, theta_, sites(), nullptr);
        const double a = 0.5 * (nu_ + 1);
        const double per_site = special::gamma_half_step(0.5 * nu_).value - 0.5 * std::log(a);
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            const double u = held_spread(k);
            bound += per_site - 0.5 * nu_ * std::log1p(u) + a * u / (1 + u);
        }
        if (!std::isfinite(bound)) not_converged("the bound is not finite");
        return -bound;
    }

    // u_k of the weights themselves: w = (nu + 1) / (nu (1 + u)).
    double held_spread(std::int64_t k) const { return (nu_ + 1) / (nu_ * weight_[k]) - 1; }

    // d(-ELBO) in theta's entries, then sigma and nu, q(l) held.
    std::vector<double> gradient()
    {
        const int P = model_.param_count();
        std::vector<double> out(P + 2, 0.0);
        model_evidence(model_, theta_, sites(), out.data());
        const special::GammaHalfStep half = special::gamma_half_step(0.5 * nu_);
        for (std::int64_t k = 0; k < n_; ++k) {
            if (!observed(k)) continue;
            const double r = variance_[k], d = data_.y[k] - mean_[k];
            const double dlogz_dr = (d * d - r + var_[k]) / (2 * r * r);
            out[P] -= dlogz_dr * 2 * r / sigma_;
            // d KL / d nu, with psi(nu/2) - psi(a) = -(slope excess + 1 / nu).
            const double u = held_spread(k), v = nu_ * u;  // v = e / sigma^2
            out[P + 1] +=
                0.5 * (-(half.slope_excess + 1 / nu_) + std::log1p(u) + (1 - v) / (nu_ + v));
        }
        for (double g : out)
            if (!std::isfinite(g)) not_converged("the bound's gradient is not finite");
        return out;
    }

    LaplaceResult finish(int iterations, bool with_gradient)
    {
        smooth();
        LaplaceResult r;
        r.iterations = iterations;
        r.neg_log_evidence = neg_bound();
        r.mean = mean_;
        r.variance = var_;
        r.site_target.assign(data_.y, data_.y + n_);
        r.site_variance = variance_;
        if (with_gradient) r.gradient = gradient();
        return r;
    }

private:
    ComposedModel& model_;
    const double* theta_;
    const LikelihoodData& data_;
    std::int64_t n_;
    double sigma_, nu_;
    std::vector<double> weight_, variance_, mean_, var_;
    SmootherWorkspace workspace_;
};

}  // namespace

LaplaceResult student_t_variational(ComposedModel& model, const double* theta,
                                    const Likelihood& likelihood, const LikelihoodData& data,
                                    const VariationalOptions& options)
{
    const LikelihoodRow& row = *likelihood.row;
    check_likelihood_params(row, likelihood.params);
    if (row.code != kStudentT)
        throw ModelError("likelihood", std::string("the scale-mixture approximation is for the "
                                                   "studentt likelihood, not the ") +
                                           row.name + " likelihood");
    ScaleMixture q(model, theta, likelihood, data, options.start_variance);
    // Coordinate ascent converges linearly, slowly where outliers leave the weights in doubt;
    // each cycle of two steps is extrapolated along them (SQUAREM, in the log weights), kept
    // only where the bound it reaches is no lower than before the cycle.
    double change = INFINITY, best = q.neg_bound();
    for (int passes = 0; passes < options.max_iterations;) {
        const std::vector<double> w0 = q.weights();
        q.smooth();
        change = q.update();
        if (++passes, change <= options.tolerance) return q.finish(passes, options.gradient);
        const std::vector<double> w1 = q.weights();
        q.smooth();
        change = q.update();
        if (++passes, change <= options.tolerance) return q.finish(passes, options.gradient);
        const std::vector<double> w2 = q.weights();
        if (!q.extrapolate(w0, w1, w2)) continue;
        q.smooth();
        q.update();
        ++passes;
        const double bound = q.neg_bound();
        if (bound <= best) {
            best = bound;
        } else {
            q.set_weights(w2);  // the plain steps, which raise the bound
        }
    }
    not_converged("the weights did not settle in " + std::to_string(options.max_iterations) +
                  " smoother passes (the last changed them by " + number(change) + ")");
}

}  // namespace markovgp::model
