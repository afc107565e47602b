#include "model/sensitivity_evidence.hpp"

#include "model/filter_step.hpp"
#include "model/size_passes.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace markovgp::model {

namespace {

// The filter with the derivatives of its moments in every hyperparameter carried along: one
// pass, no storage beyond the current step. The kernel's hyperparameters come first; the sites'
// (the noise variance) enter only the innovation variance.
template <int N>
class SensitivityFilter {
public:
    using Vec = VectorN<N>;
    using Mat = MatrixN<N>;

    // The model takes theta before its observation row is read. With `second` (targets at the
    // same inputs, with the same variances and missing targets), the quadratic term is the
    // bilinear t' (K + R)^-1 t2 of the two targets' innovations.
    // With signed_sites, site variances of either sign (smooth_signed_sites): the value is
    // -log |Z| and the gradient its own, the derivative of log |S| being dS / S alike.
    SensitivityFilter(ComposedModel& model, const double* theta, const ObservationModel& sites,
                      const ObservationModel* second = nullptr, bool signed_sites = false)
        : model_(model),
          sites_(sites),
          second_(second != nullptr ? *second : sites),
          bilinear_(second != nullptr),
          signed_(signed_sites),
          P_count_(model.param_count()),
          K_(model.param_count() + sites.param_count()),
          H_((model_.set_params(theta), model_.observation())),
          step_(model_, true),
          dm_(K_),
          dm2_(bilinear_ ? K_ : 0),
          dP_(K_)
    {
        work_in_variance_unit(model_, sites_);
        second_.set_variance_unit(model_.variance_unit());
        uses_.assign(P_count_, false);
        for (const Term& t : model_.terms())
            for (const int p : t.params) uses_[p] = true;
    }

    double run(double* gradient)
    {
        std::fill(gradient, gradient + K_, 0.0);
        const Observations& data = sites_.data();
        EvidenceSum sum(sites_.step_constant());
        double signed_sum = 0;
        for (std::int64_t k = 0; k < data.count; ++k) {
            if (k == 0)
                start();
            else
                predict(data.x[k] - data.x[k - 1]);
            m_ = mp_;
            P_ = Pp_;
            if (bilinear_) m2_ = mp2_;
            if (!sites_.observed(k)) continue;
            const Innovation in = update(k, gradient);
            if (!accepts(in, k)) return std::numeric_limits<double>::quiet_NaN();
            if (signed_)
                signed_sum += sites_.step_constant() + 0.5 * std::log(std::abs(in.S)) +
                              0.5 * in.v * in.v / in.S;
            else
                sum.add(in);
        }
        const double nle = signed_ ? signed_sum : sum.value();
        for (int j = P_count_; j < K_; ++j)
            gradient[j] = sites_.from_unit(gradient[j], j - P_count_);
        return nle;
    }

private:
    bool accepts(const Innovation& in, std::int64_t k) const
    {
        return signed_ ? in.valid_signed(sites_.site(k).variance) : in.valid();
    }

    void start()
    {
        step_.start(mp_, Pp_);
        for (int j = 0; j < K_; ++j) {
            dm_[j].setZero();
            dP_[j].setZero();
        }
        mp2_.setZero();
        for (Vec& dm : dm2_) dm.setZero();
        for (std::size_t t = 0; t < model_.terms().size(); ++t) {
            const Term& term = model_.terms()[t];
            const TermValues& init = model_.initial(static_cast<int>(t));
            for (std::size_t j = 0; j < term.params.size(); ++j)
                dP_[term.params[j]].block(term.offset, term.offset, term.dim, term.dim) =
                    init.dP[j];
        }
    }

    // mp = A m, Pp = A P A' + Q, and for each hyperparameter
    // dmp = dA m + A dm, dPp = S + S' + A dP A' + dQ with S = dA P A' = dA W', W = A P.
    void predict(double dt)
    {
        step_.over(dt, true);
        step_.predict(m_, P_, mp_, W_, Pp_);
        const Mat& A = step_.A();
        for (int j = 0; j < K_; ++j) {
            Vec& dm = dm_[j];
            Mat& dP = dP_[j];
            Vec dmp = A * dm;
            X_.noalias() = A * dP;
            Mat dPp = X_ * A.transpose();
            if (j < P_count_ && uses_[j]) {
                dmp.noalias() += step_.dA(j) * m_;
                X_.noalias() = step_.dA(j) * W_.transpose();
                dPp += X_ + X_.transpose() + step_.dQ(j);
            }
            dm = dmp;
            dP = dPp;
        }
        if (!bilinear_) return;
        mp2_.noalias() = A * m2_;
        for (int j = 0; j < K_; ++j) {
            Vec dmp = A * dm2_[j];
            if (j < P_count_ && uses_[j]) dmp.noalias() += step_.dA(j) * m2_;
            dm2_[j] = dmp;
        }
    }

    // The update by site k, from the moments and derivatives of the prediction (in m_, P_,
    // dm_, dP_ on entry); returns the step's innovation, not valid() where S is not positive.
    Innovation update(std::int64_t k, double* gradient)
    {
        Vec u;
        const Innovation in = innovate(H_, sites_.site(k), mp_, Pp_, u);
        const double S = in.S, v = in.v;
        if (!accepts(in, k)) return in;
        const auto& H = H_.dense();
        // The second target's innovation (v itself without one).
        const double v2 = bilinear_ ? second_.site(k).target - H.dot(mp2_) : v;
        for (int j = 0; j < K_; ++j) {
            const Vec du = dP_[j] * H.transpose();
            const double dr = j < P_count_ ? 0.0 : sites_.variance_derivative(k, j - P_count_);
            const double dS = H.dot(du) + dr;
            const double dv = -H.dot(dm_[j]);
            if (bilinear_) {
                const double dv2 = -H.dot(dm2_[j]);
                gradient[j] +=
                    0.5 * dS / S + 0.5 * (dv * v2 + v * dv2) / S - 0.5 * v * v2 * dS / (S * S);
                dm2_[j] += (du * v2 + u * dv2) / S - u * (v2 * dS / (S * S));
            } else {
                gradient[j] += 0.5 * dS / S + v * dv / S - 0.5 * v * v * dS / (S * S);
            }
            dm_[j] += (du * v + u * dv) / S - u * (v * dS / (S * S));
            dP_[j] -= (du * u.transpose() + u * du.transpose()) / S;
            dP_[j].noalias() += (u * (dS / (S * S))) * u.transpose();
        }
        if (bilinear_) m2_ = mp2_ + u * (v2 / S);
        condition(in, u, m_, P_);
        return in;
    }

    ComposedModel& model_;
    ObservationModel sites_;
    ObservationModel second_;  // the bilinear form's second targets
    bool bilinear_;
    bool signed_;
    int P_count_;  // the kernel's hyperparameters
    int K_;        // and the sites'
    ObservationRow<N> H_;
    FilterStep<N> step_;
    Vec m_, mp_, m2_, mp2_;  // m2_, mp2_: the second target's means
    Mat P_, Pp_, W_, X_;
    std::vector<Vec> dm_, dm2_;
    std::vector<Mat> dP_;
    std::vector<bool> uses_;
};

template <int N>
double run(ComposedModel& model, const double* theta, const ObservationModel& sites,
           double* gradient, const ObservationModel* second, bool signed_sites = false)
{
    SensitivityFilter<N> filter(model, theta, sites, second, signed_sites);
    const double nle = filter.run(gradient);
    if (std::isnan(nle)) {
        std::fill(gradient, gradient + model.param_count() + sites.param_count(),
                  std::numeric_limits<double>::quiet_NaN());
        return std::numeric_limits<double>::infinity();
    }
    return nle;
}

}  // namespace

double sensitivity_evidence(ComposedModel& model, const double* theta,
                            const ObservationModel& sites, double* gradient,
                            const ObservationModel* second)
{
    return with_state_size(model.dim(), [&](auto size) -> double {
        constexpr int N = decltype(size)::value;
        if constexpr (N == Eigen::Dynamic)
            throw std::logic_error("sensitivity_evidence: state too large");
        else
            return run<N>(model, theta, sites, gradient, second);
    });
}

double signed_sensitivity_evidence(ComposedModel& model, const double* theta,
                                   const ObservationModel& sites, double* gradient)
{
    return with_state_size(model.dim(), [&](auto size) -> double {
        constexpr int N = decltype(size)::value;
        if constexpr (N == Eigen::Dynamic)
            throw std::logic_error("signed_sensitivity_evidence: state too large");
        else
            return run<N>(model, theta, sites, gradient, nullptr, true);
    });
}

}  // namespace markovgp::model
