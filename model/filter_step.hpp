// One step of the Kalman filter over a composed model, which every pass shares (the evidence and
// its reverse pass, the forward sensitivities, the posterior's and the sampler's read chain): the
// step's transition A and process noise Q as the filter applies them, the prediction through
// them, and the update by one observed site. At a compile-time state size N, A and Q are dense
// matrices assembled once per evaluation of the model (repeated gaps reuse it); at run-time sizes
// they are applied term by term, on the terms' compile-time block sizes where they have one.
#pragma once

#include "model/block_size.hpp"
#include "model/composed_model.hpp"
#include "model/observation_model.hpp"

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <vector>

namespace markovgp::model {

template <int N>
using VectorN = Eigen::Matrix<double, N, 1>;
template <int N>
using MatrixN = Eigen::Matrix<double, N, N>;
template <int N>
using RowVectorN = Eigen::Matrix<double, 1, N>;

// dst = lhs rhs (or dst += alpha lhs rhs): coefficient-based on compile-time block sizes, which
// are small, and the blocked matrix product on run-time ones, several times faster there.
template <int B, class Dst, class Lhs, class Rhs>
void assign_product(Dst&& dst, const Lhs& lhs, const Rhs& rhs)
{
    if constexpr (B == Eigen::Dynamic)
        dst.noalias() = lhs * rhs;
    else
        dst.noalias() = lhs.lazyProduct(rhs);
}
template <int B, class Dst, class Lhs, class Rhs>
void add_product(Dst&& dst, double alpha, const Lhs& lhs, const Rhs& rhs)
{
    if constexpr (B == Eigen::Dynamic)
        dst.noalias() += alpha * (lhs * rhs);
    else
        dst.noalias() += alpha * lhs.lazyProduct(rhs);
}

// M's strict lower triangle from its upper one.
template <class M>
void mirror_upper(M& m)
{
    const Eigen::Index n = m.rows();
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j + 1; i < n; ++i) m(i, j) = m(j, i);
}

// The observation row H: dense at compile-time sizes, through its nonzeros at run-time ones (a
// row has one or a few per term: a Matern observes its first state only).
template <int N>
class ObservationRow {
public:
    explicit ObservationRow(const RowVector& H) : dense_(H)
    {
        for (int i = 0; i < static_cast<int>(H.size()); ++i)
            if (H[i] != 0) {
                index_.push_back(i);
                value_.push_back(H[i]);
            }
    }

    const RowVectorN<N>& dense() const { return dense_; }
    const std::vector<int>& nonzero_index() const { return index_; }
    const std::vector<double>& nonzero_value() const { return value_; }

    // out = M H'.
    void columns(const MatrixN<N>& M, VectorN<N>& out) const
    {
        if constexpr (N != Eigen::Dynamic) {
            out.noalias() = M * dense_.transpose();
        } else {
            out.setZero();
            for (std::size_t j = 0; j < index_.size(); ++j) out += value_[j] * M.col(index_[j]);
        }
    }
    // H v.
    double dot(const VectorN<N>& v) const
    {
        if constexpr (N != Eigen::Dynamic) {
            return dense_.dot(v);
        } else {
            double sum = 0;
            for (std::size_t j = 0; j < index_.size(); ++j) sum += value_[j] * v[index_[j]];
            return sum;
        }
    }

private:
    RowVectorN<N> dense_;
    std::vector<int> index_;
    std::vector<double> value_;
};

// An observed step's innovation variance S = H Pp H' + r and residual v = target - H mp.
struct Innovation {
    double S = 0;
    double v = 0;
    bool valid() const { return S > 0 && std::isfinite(S); }
    // For sites of either sign (K + R indefinite): S of either sign, but not one that cancels
    // to within rounding of its parts H Pp H' and r, where K + R is as good as singular.
    bool valid_signed(double site_variance) const
    {
        const double parts = std::abs(S - site_variance) + std::abs(site_variance);
        return std::abs(S) > 1e-12 * parts && std::isfinite(S) && std::isfinite(v);
    }
    // The step's -log N(v; 0, S) beyond the site's constant.
    double negative_log_density(double constant) const
    {
        return constant + 0.5 * std::log(S) + 0.5 * v * v / S;
    }
};

// The sum of -log N(v; 0, S) over the observed steps, with the logarithm of the innovation
// variances taken once per batch of their product: a log costs as much as a small model's
// whole update. The product stays in [2^-600, 2^600] (a factor outside [2^-400, 2^400] is
// logged on its own), so it neither under- nor overflows.
class EvidenceSum {
public:
    explicit EvidenceSum(double step_constant) : step_constant_(step_constant) {}

    void add(const Innovation& in) { add(in, in.v * in.v / in.S); }
    // The same with the step's v^2 / S given (v times the gain v / S, which a filter may have).
    void add(const Innovation& in, double quadratic)
    {
        quad_ += quadratic;
        ++count_;
        if (!(in.S > 0x1p-400 && in.S < 0x1p400)) {
            log_det_ += std::log(in.S);
            return;
        }
        product_ *= in.S;
        if (++batched_ == batch || !(product_ > 0x1p-200 && product_ < 0x1p200)) flush();
    }
    double value()
    {
        flush();
        return static_cast<double>(count_) * step_constant_ + 0.5 * (log_det_ + quad_);
    }

private:
    static constexpr int batch = 8;
    void flush()
    {
        if (batched_ == 0) return;
        log_det_ += std::log(product_);
        product_ = 1;
        batched_ = 0;
    }

    double step_constant_;
    double quad_ = 0, log_det_ = 0, product_ = 1;
    std::int64_t count_ = 0;
    int batched_ = 0;
};

// The innovation of the site (target, r) from the predicted moments (mp, Pp); u = Pp H'.
template <int N>
Innovation innovate(const ObservationRow<N>& H, const Site& site, const VectorN<N>& mp,
                    const MatrixN<N>& Pp, VectorN<N>& u)
{
    H.columns(Pp, u);
    const double S = H.dot(u) + site.variance;
    return {S, site.target - H.dot(mp)};
}

// The filtered moments in place of the predicted ones: m += u v / S, P -= u u' / S.
template <int N>
void condition(const Innovation& in, const VectorN<N>& u, VectorN<N>& m, MatrixN<N>& P)
{
    m += u * (in.v / in.S);
    P.noalias() -= (u / in.S) * u.transpose();
}

// The model's current step (ComposedModel::step) as the filter applies it.
template <int N>
class FilterStep {
public:
    using Vec = VectorN<N>;
    using Mat = MatrixN<N>;

    // With dense_derivatives (compile-time sizes only), dA(j) and dQ(j) hold the step's
    // derivatives in theta_j as dense matrices, for the hyperparameters some term depends on.
    explicit FilterStep(ComposedModel& model, bool dense_derivatives = false)
        : model_(model), dense_derivatives_(dense_derivatives)
    {
        if constexpr (N != Eigen::Dynamic) {
            A_.setZero();
            Q_.setZero();
            if (dense_derivatives_) {
                dA_.resize(static_cast<std::size_t>(model.param_count()));
                dQ_.resize(static_cast<std::size_t>(model.param_count()));
            }
        }
    }

    // Evaluates the model over the gap dt, with its derivatives when asked.
    void over(double dt, bool derivatives)
    {
        model_.step(dt, derivatives);
        if constexpr (N != Eigen::Dynamic) assemble();
    }
    // The same with the derivatives that ComposedModel::add_step_gradient reads.
    void over_for_reverse(double dt)
    {
        model_.step_for_reverse(dt);
        if constexpr (N != Eigen::Dynamic) assemble();
    }

    // The prior at the first input: mean 0, the terms' initial covariances block-diagonal.
    void start(Vec& m, Mat& P) const
    {
        m.setZero();
        P.setZero();
        for (std::size_t t = 0; t < model_.terms().size(); ++t) {
            const Term& term = model_.terms()[t];
            P.block(term.offset, term.offset, term.dim, term.dim) =
                model_.initial(static_cast<int>(t)).P;
        }
    }

    // mp = A m, AP = A P and Pp = A P A' + Q.
    void predict(const Vec& m, const Mat& P, Vec& mp, Mat& AP, Mat& Pp) const
    {
        if constexpr (N != Eigen::Dynamic) {
            mp.noalias() = A_ * m;
            AP.noalias() = A_ * P;
            Pp = Q_;
            Pp.noalias() += AP * A_.transpose();
        } else {
            predict_by_blocks(m, P, mp, AP, Pp);
        }
    }

    // The dense step at compile-time sizes, after over().
    const Mat& A() const { return A_; }
    const Mat& Q() const { return Q_; }
    const Mat& dA(int j) const { return dA_[static_cast<std::size_t>(j)]; }
    const Mat& dQ(int j) const { return dQ_[static_cast<std::size_t>(j)]; }

private:
    void assemble()
    {
        if (assembled_ == model_.version()) return;
        assembled_ = model_.version();
        const auto& terms = model_.terms();
        if (terms.size() == 1) {  // the common single block: fixed-size copies
            const TermValues& v = model_.values(0);
            A_ = Eigen::Map<const Mat>(v.A.data());
            Q_ = Eigen::Map<const Mat>(v.Q.data());
            if (dense_derivatives_)
                for (std::size_t j = 0; j < terms[0].params.size(); ++j) {
                    dA_[terms[0].params[j]] = Eigen::Map<const Mat>(v.dA[j].data());
                    dQ_[terms[0].params[j]] = Eigen::Map<const Mat>(v.dQ[j].data());
                }
            return;
        }
        if (dense_derivatives_)
            for (std::size_t j = 0; j < dA_.size(); ++j) {
                dA_[j].setZero();
                dQ_[j].setZero();
            }
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const Term& term = terms[t];
            const TermValues& v = model_.values(static_cast<int>(t));
            const int o = term.offset, d = term.dim;
            with_block_size(d, [&](auto size) {
                constexpr int B = decltype(size)::value;
                if constexpr (B == Eigen::Dynamic || B <= N) {  // else never d
                    A_.template block<B, B>(o, o, d, d) = fixed_block<B>(v.A);
                    Q_.template block<B, B>(o, o, d, d) = fixed_block<B>(v.Q);
                }
            });
            if (dense_derivatives_)
                for (std::size_t j = 0; j < term.params.size(); ++j) {
                    dA_[term.params[j]].block(o, o, d, d) = v.dA[j];
                    dQ_[term.params[j]].block(o, o, d, d) = v.dQ[j];
                }
        }
    }

    // The prediction term by term, for run-time sizes (model/sizes/step_dynamic.cpp: compiled
    // once rather than in each pass's unit).
    void predict_by_blocks(const Vec& m, const Mat& P, Vec& mp, Mat& AP, Mat& Pp) const;

    ComposedModel& model_;
    bool dense_derivatives_ = false;
    Mat A_, Q_;  // compile-time sizes only
    std::vector<Mat> dA_, dQ_;
    std::uint64_t assembled_ = ~std::uint64_t{0};
};

template <>
void FilterStep<Eigen::Dynamic>::predict_by_blocks(const Vec& m, const Mat& P, Vec& mp, Mat& AP,
                                                   Mat& Pp) const;

}  // namespace markovgp::model
