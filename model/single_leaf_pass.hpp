// The evidence filter of a model that is one leaf alone, compiled for that leaf: its step is
// inlined on compile-time sizes (a Matern's from one exponential), the filter's moments live in
// registers between the step, the prediction and the update, and repeated gaps reuse the step.
// The gradient carries the moments' derivatives forward in the same pass, as the general
// sensitivity filter does (model/sensitivity_evidence.cpp). The arithmetic is the general
// filter's, in the same order, so both give the same values to rounding.
//
// A leaf serves these passes by providing state_dim and hyperparameters (compile-time
// constants) and step_into (its step on any matrix storage); its single_leaf_pass() returns
// single_leaf_evidence<ItsType>, instantiated in a unit of its family (model/sizes/single_*.cpp).
#pragma once

#include "model/composed_model.hpp"
#include "model/filter_step.hpp"
#include "model/model_evidence.hpp"
#include "model/observation_model.hpp"

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <limits>

namespace markovgp::model {

namespace single {

template <class LeafT>
class SingleLeafFilter {
    static constexpr int D = LeafT::state_dim;
    static constexpr int KL = LeafT::hyperparameters;
    // The leaf's hyperparameters and the sites' noise variance, whose derivative is carried
    // whether or not the sites have one (it is not reported where they have none).
    static constexpr int K = KL + 1;
    using Vec = VectorN<D>;
    using Mat = MatrixN<D>;

public:
    // The model takes theta before its observation row and prior are read.
    SingleLeafFilter(ComposedModel& model, const double* theta, const ObservationModel& sites)
        : sites_(sites), H_((model.set_params(theta), model.observation()))
    {
        work_in_variance_unit(model, sites_);
        leaf_ = static_cast<const LeafT*>(model.single_leaf());
        const TermValues& init = model.initial(0);
        P0_ = init.P;
        for (int j = 0; j < KL; ++j) dP0_[j] = init.dP[j];
        dP0_[KL].setZero();
        inv_unit_ = 1 / model.variance_unit();
    }

    // -log p(y); +Inf where an innovation variance is not positive and finite.
    double evidence() const
    {
        const Observations& data = sites_.data();
        EvidenceSum sum(sites_.step_constant());
        Vec m = Vec::Zero();
        Mat P = P0_, A = Mat::Zero(), Q = Mat::Zero();
        double last_dt = std::numeric_limits<double>::quiet_NaN();
        for (std::int64_t k = 0; k < data.count; ++k) {
            if (k > 0) {
                const double dt = data.x[k] - data.x[k - 1];
                if (!(dt == last_dt)) {
                    step(dt, A, Q, nullptr, nullptr);
                    last_dt = dt;
                }
                const Mat W = A * P;
                m = A * m;
                P = Q;
                P.noalias() += W * A.transpose();
            }
            if (!sites_.observed(k)) continue;
            Vec u;
            const Innovation in = innovate(H_, sites_.site(k), m, P, u);
            if (!in.valid()) return std::numeric_limits<double>::infinity();
            sum.add(in);
            condition(in, u, m, P);
        }
        const double nle = sum.value();
        return std::isnan(nle) ? std::numeric_limits<double>::infinity() : nle;
    }

    // The same with its gradient (KL + sites' param_count() entries) by forward sensitivities:
    // dmp = dA m + A dm, dPp = dA W' + W dA' + A dP A' + dQ with W = A P, and their update.
    double evidence_and_gradient(double* gradient) const
    {
        const Observations& data = sites_.data();
        EvidenceSum sum(sites_.step_constant());
        double g[K] = {};
        Vec m = Vec::Zero(), dm[K];
        Mat P = P0_, A = Mat::Zero(), Q = Mat::Zero(), dA[K], dQ[K], dP[K];
        for (int j = 0; j < K; ++j) {
            dm[j].setZero();
            dA[j].setZero();
            dQ[j].setZero();
            dP[j] = dP0_[j];
        }
        double last_dt = std::numeric_limits<double>::quiet_NaN();
        for (std::int64_t k = 0; k < data.count; ++k) {
            if (k > 0) {
                const double dt = data.x[k] - data.x[k - 1];
                if (!(dt == last_dt)) {
                    step(dt, A, Q, dA, dQ);
                    last_dt = dt;
                }
                predict_with_derivatives(A, Q, dA, dQ, m, P, dm, dP);
            }
            if (!sites_.observed(k)) continue;
            Vec u;
            const Innovation in = innovate(H_, sites_.site(k), m, P, u);
            if (!in.valid()) return fail(gradient);
            sum.add(in);
            update_derivatives(in, u, g, dm, dP);
            condition(in, u, m, P);
        }
        const double nle = sum.value();
        if (std::isnan(nle)) return fail(gradient);
        for (int j = 0; j < KL; ++j) gradient[j] = g[j];
        if (sites_.param_count() > 0) gradient[KL] = sites_.from_unit(g[KL], 0);
        return nle;
    }

private:
    // The leaf's step, its process noise in the variance unit as ComposedModel::step reports it.
    void step(double dt, Mat& A, Mat& Q, Mat* dA, Mat* dQ) const
    {
        leaf_->step_into(dt, A, Q, dA, dQ);
        if (inv_unit_ == 1) return;
        Q *= inv_unit_;
        if (dQ != nullptr)
            for (int j = 0; j < KL; ++j) dQ[j] *= inv_unit_;
    }

    static void predict_with_derivatives(const Mat& A, const Mat& Q, const Mat* dA, const Mat* dQ,
                                         Vec& m, Mat& P, Vec* dm, Mat* dP)
    {
        const Mat W = A * P;
        for (int j = 0; j < K; ++j) {
            Vec dmp = A * dm[j];
            const Mat X = A * dP[j];
            Mat dPp = X * A.transpose();
            if (j < KL) {
                dmp.noalias() += dA[j] * m;
                const Mat Y = dA[j] * W.transpose();
                dPp += Y + Y.transpose() + dQ[j];
            }
            dm[j] = dmp;
            dP[j] = dPp;
        }
        m = A * m;
        P = Q;
        P.noalias() += W * A.transpose();
    }

    // The derivatives of the step's -log density into g and of the filtered moments into (dm,
    // dP), from the predicted ones there; the site's variance depends on the last entry alone.
    void update_derivatives(const Innovation& in, const Vec& u, double* g, Vec* dm, Mat* dP) const
    {
        const double S = in.S, v = in.v;
        const auto& H = H_.dense();
        for (int j = 0; j < K; ++j) {
            const Vec du = dP[j] * H.transpose();
            const double dr = j < KL ? 0.0 : 1.0;
            const double dS = H.dot(du) + dr;
            const double dv = -H.dot(dm[j]);
            g[j] += 0.5 * dS / S + v * dv / S - 0.5 * v * v * dS / (S * S);
            dm[j] += (du * v + u * dv) / S - u * (v * dS / (S * S));
            dP[j] -= (du * u.transpose() + u * du.transpose()) / S;
            dP[j].noalias() += (u * (dS / (S * S))) * u.transpose();
        }
    }

    double fail(double* gradient) const
    {
        for (int j = 0; j < KL + sites_.param_count(); ++j)
            gradient[j] = std::numeric_limits<double>::quiet_NaN();
        return std::numeric_limits<double>::infinity();
    }

    ObservationModel sites_;
    ObservationRow<D> H_;
    const LeafT* leaf_ = nullptr;
    Mat P0_, dP0_[K];
    double inv_unit_ = 1;
};

}  // namespace single

template <class LeafT>
double single_leaf_evidence(ComposedModel& model, const double* theta,
                            const ObservationModel& sites, double* gradient)
{
    const single::SingleLeafFilter<LeafT> filter(model, theta, sites);
    return gradient == nullptr ? filter.evidence() : filter.evidence_and_gradient(gradient);
}

}  // namespace markovgp::model
