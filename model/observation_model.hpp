// How the filter sees the data: at each input a Gaussian site, y_k ~ N(f(x_k), r_k), with a
// target y_k and a variance r_k. For the Gaussian likelihood the sites are the data themselves:
// r_k is the noise variance, plus the point's own variance where one is given, and the noise
// variance is the one hyperparameter of theta the sites depend on. A likelihood that is not
// Gaussian is approximated by sites (a Laplace or EP iteration supplies each point's mean and
// variance), which every pass over the model then takes in place of y and the noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace markovgp::model {

// The observations: x sorted (non-decreasing) and finite; y with NaN where a target is missing
// (left out of the evidence exactly); point_noise (optional, may be null) the per-point noise
// variances added to the model's noise variance. Each has `count` entries.
struct Observations {
    const double* x = nullptr;
    const double* y = nullptr;
    const double* point_noise = nullptr;
    std::int64_t count = 0;
};

// One point's site: the target and the variance the filter's update takes.
struct Site {
    double target = 0;
    double variance = 0;
};

class ObservationModel {
public:
    // y_k ~ N(f(x_k), noise + point_noise_k): the noise variance is a hyperparameter.
    static ObservationModel gaussian(const Observations& data, double noise)
    {
        return ObservationModel(data, noise, true);
    }
    // Given sites: data.y holds their targets, data.point_noise their variances; the sites
    // depend on no hyperparameter.
    static ObservationModel sites(const Observations& data)
    {
        return ObservationModel(data, 0, false);
    }
    // Given sites whose variances may have either sign (expectation propagation's sites for
    // outliers are negative): the evidence's filter then gives -log |Z| with log |det(K + R)|,
    // refusing only an innovation variance that cancels to within rounding of its parts; the
    // posterior's and the sampler's passes take innovation variances of either sign and check
    // instead that the posterior they smooth is proper.
    static ObservationModel signed_sites(const Observations& data)
    {
        return ObservationModel(data, 0, false).with_signed_variances();
    }
    // The same observations read as such sites.
    ObservationModel with_signed_variances() const
    {
        ObservationModel signed_model(*this);
        signed_model.signed_variances_ = true;
        return signed_model;
    }
    bool signed_variances() const { return signed_variances_; }

    const Observations& data() const { return data_; }
    // The entries of theta (after the kernel's) and of the gradient the sites depend on.
    int param_count() const { return has_noise_ ? 1 : 0; }
    // The variance every site shares (the noise variance; 0 for given sites).
    double shared_variance() const { return noise_; }
    // The smallest site variance, in the data's units (infinite for per-point variances of no
    // points).
    double least_variance() const
    {
        if (data_.point_noise == nullptr) return noise_;
        double least = INFINITY;
        for (std::int64_t k = 0; k < data_.count; ++k)
            least = std::min(least, data_.point_noise[k]);
        return noise_ + least;
    }

    // Reports targets divided by sqrt(unit) and variances divided by unit (a power of 4, so
    // that both are exact) until the next call: a filter whose model reports in the same unit
    // (ComposedModel::set_variance_unit) works with variances near 1.
    void set_variance_unit(double unit)
    {
        noise_in_unit_ = noise_ / unit;
        inv_unit_ = 1 / unit;
        inv_root_unit_ = 1 / std::sqrt(unit);
        step_constant_ = 0.5 * std::log(6.283185307179586) + 0.5 * std::log(unit);
    }
    // An observed site's constant log(2 pi unit) / 2 of -log p.
    double step_constant() const { return step_constant_; }

    bool observed(std::int64_t k) const { return !std::isnan(data_.y[k]); }
    Site site(std::int64_t k) const
    {
        return {data_.y[k] * inv_root_unit_, data_.point_noise != nullptr
                                                 ? noise_in_unit_ + data_.point_noise[k] * inv_unit_
                                                 : noise_in_unit_};
    }
    // d r_k / d (its hyperparameter j), both in the unit: the noise variance enters every
    // site's variance alike.
    double variance_derivative(std::int64_t /*k*/, int /*j*/) const { return 1; }
    // A derivative of -log p in hyperparameter j, taken in the unit, in the caller's units.
    double from_unit(double derivative, int /*j*/) const { return derivative * inv_unit_; }

private:
    ObservationModel(const Observations& data, double noise, bool has_noise)
        : data_(data), noise_(noise), has_noise_(has_noise)
    {
        set_variance_unit(1);
    }

    Observations data_;
    double noise_ = 0;
    bool has_noise_ = true;
    bool signed_variances_ = false;
    double noise_in_unit_ = 0, inv_unit_ = 1, inv_root_unit_ = 1, step_constant_ = 0;
};

}  // namespace markovgp::model
