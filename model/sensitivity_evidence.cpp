#include "model/sensitivity_evidence.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace markovgp::model {

namespace {

template <int N>
using Vec = Eigen::Matrix<double, N, 1>;
template <int N>
using Mat = Eigen::Matrix<double, N, N>;

// The filter with the derivatives of its moments in every hyperparameter carried along: one
// pass, no storage beyond the current step. Parameter K-1 is the noise variance, which enters
// only the innovation variance.
template <int N>
class SensitivityFilter {
public:
    SensitivityFilter(ComposedModel& model, const double* theta, const Observations& data)
        : model_(model),
          data_(data),
          K_(model.param_count() + 1),
          dm_(K_),
          dP_(K_),
          dA_(K_ - 1),
          dQ_(K_ - 1)
    {
        model_.set_params(theta);
        unit_ = work_in_variance_unit(model_, theta[model.param_count()]);
        H_ = Eigen::Map<const Eigen::Matrix<double, 1, N>>(model_.observation().data());
        uses_.assign(K_ - 1, false);
        for (const Term& t : model_.terms())
            for (const int p : t.params) uses_[p] = true;
    }

    double run(double* gradient)
    {
        std::fill(gradient, gradient + K_, 0.0);
        double nle = 0;
        for (std::int64_t k = 0; k < data_.count; ++k) {
            if (k == 0)
                start();
            else
                predict(data_.x[k] - data_.x[k - 1]);
            if (std::isnan(data_.y[k])) {
                m_ = mp_;
                P_ = Pp_;
                continue;
            }
            const double step = update(unit_.target(data_, k), unit_.noise_at(data_, k), gradient);
            if (std::isnan(step)) return std::numeric_limits<double>::quiet_NaN();
            nle += step;
        }
        // The filter's noise is the noise variance over the unit.
        gradient[K_ - 1] *= unit_.inv_unit;
        return nle;
    }

private:
    void start()
    {
        mp_.setZero();
        Pp_.setZero();
        for (int j = 0; j < K_; ++j) {
            dm_[j].setZero();
            dP_[j].setZero();
        }
        for (std::size_t t = 0; t < model_.terms().size(); ++t) {
            const Term& term = model_.terms()[t];
            const TermValues& init = model_.initial(static_cast<int>(t));
            Pp_.block(term.offset, term.offset, term.dim, term.dim) = init.P;
            for (std::size_t j = 0; j < term.params.size(); ++j)
                dP_[term.params[j]].block(term.offset, term.offset, term.dim, term.dim) =
                    init.dP[j];
        }
    }

    // The dense step and its derivatives, remade only when the model evaluated anew.
    void assemble()
    {
        if (assembled_ == model_.version()) return;
        assembled_ = model_.version();
        if (model_.terms().size() == 1) {  // one block: fixed-size copies
            const Term& term = model_.terms()[0];
            const TermValues& v = model_.values(0);
            A_ = Eigen::Map<const Mat<N>>(v.A.data());
            Q_ = Eigen::Map<const Mat<N>>(v.Q.data());
            for (std::size_t j = 0; j < term.params.size(); ++j) {
                dA_[term.params[j]] = Eigen::Map<const Mat<N>>(v.dA[j].data());
                dQ_[term.params[j]] = Eigen::Map<const Mat<N>>(v.dQ[j].data());
            }
            return;
        }
        A_.setZero();
        Q_.setZero();
        for (int j = 0; j + 1 < K_; ++j) {
            dA_[j].setZero();
            dQ_[j].setZero();
        }
        for (std::size_t t = 0; t < model_.terms().size(); ++t) {
            const Term& term = model_.terms()[t];
            const TermValues& v = model_.values(static_cast<int>(t));
            const int o = term.offset, d = term.dim;
            A_.block(o, o, d, d) = v.A;
            Q_.block(o, o, d, d) = v.Q;
            for (std::size_t j = 0; j < term.params.size(); ++j) {
                dA_[term.params[j]].block(o, o, d, d) = v.dA[j];
                dQ_[term.params[j]].block(o, o, d, d) = v.dQ[j];
            }
        }
    }

    // mp = A m, Pp = A P A' + Q, and for each hyperparameter
    // dmp = dA m + A dm, dPp = S + S' + A dP A' + dQ with S = dA P A' = dA W', W = A P.
    void predict(double dt)
    {
        model_.step(dt, true);
        assemble();
        mp_.noalias() = A_ * m_;
        W_.noalias() = A_ * P_;
        Pp_ = Q_;
        Pp_.noalias() += W_ * A_.transpose();
        for (int j = 0; j < K_; ++j) {
            Vec<N>& dm = dm_[j];
            Mat<N>& dP = dP_[j];
            Vec<N> dmp = A_ * dm;
            X_.noalias() = A_ * dP;
            Mat<N> dPp = X_ * A_.transpose();
            if (j + 1 < K_ && uses_[j]) {
                dmp.noalias() += dA_[j] * m_;
                X_.noalias() = dA_[j] * W_.transpose();
                dPp += X_ + X_.transpose() + dQ_[j];
            }
            dm = dmp;
            dP = dPp;
        }
    }

    double update(double y, double r, double* gradient)
    {
        const Vec<N> u = Pp_ * H_.transpose();
        const double S = H_.dot(u) + r;
        const double v = y - H_.dot(mp_);
        if (!(S > 0) || !std::isfinite(S)) return std::numeric_limits<double>::quiet_NaN();
        for (int j = 0; j < K_; ++j) {
            // dm_, dP_ hold the derivatives of mp, Pp here.
            const Vec<N> du = dP_[j] * H_.transpose();
            const double dS = H_.dot(du) + (j + 1 == K_ ? 1.0 : 0.0);
            const double dv = -H_.dot(dm_[j]);
            gradient[j] += 0.5 * dS / S + v * dv / S - 0.5 * v * v * dS / (S * S);
            dm_[j] += (du * v + u * dv) / S - u * (v * dS / (S * S));
            dP_[j] -= (du * u.transpose() + u * du.transpose()) / S;
            dP_[j].noalias() += (u * (dS / (S * S))) * u.transpose();
        }
        m_ = mp_ + u * (v / S);
        P_ = Pp_;
        P_.noalias() -= (u / S) * u.transpose();
        return unit_.step_constant + 0.5 * std::log(S) + 0.5 * v * v / S;
    }

    ComposedModel& model_;
    const Observations& data_;
    VarianceUnit unit_;
    int K_;
    Eigen::Matrix<double, 1, N> H_;
    Vec<N> m_, mp_;
    Mat<N> P_, Pp_, W_, X_, A_, Q_;
    std::vector<Vec<N>> dm_;
    std::vector<Mat<N>> dP_, dA_, dQ_;
    std::vector<bool> uses_;
    std::uint64_t assembled_ = ~std::uint64_t{0};
};

template <int N>
double run(ComposedModel& model, const double* theta, const Observations& data, double* gradient)
{
    SensitivityFilter<N> filter(model, theta, data);
    const double nle = filter.run(gradient);
    if (std::isnan(nle)) {
        std::fill(gradient, gradient + model.param_count() + 1,
                  std::numeric_limits<double>::quiet_NaN());
        return std::numeric_limits<double>::infinity();
    }
    return nle;
}

template <int... Ns>
double dispatch(int D, std::integer_sequence<int, Ns...>, ComposedModel& model, const double* theta,
                const Observations& data, double* gradient)
{
    double nle = 0;
    const bool done =
        ((D == Ns + 1 ? (nle = run<Ns + 1>(model, theta, data, gradient), true) : false) || ...);
    if (!done) throw std::logic_error("sensitivity_evidence: state too large");
    return nle;
}

}  // namespace

double sensitivity_evidence(ComposedModel& model, const double* theta, const Observations& data,
                            double* gradient)
{
    return dispatch(model.dim(), std::make_integer_sequence<int, max_sensitivity_dim>(), model,
                    theta, data, gradient);
}

}  // namespace markovgp::model
