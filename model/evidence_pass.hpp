// The evidence filter at one state size N (a compile-time size, or Eigen::Dynamic): the forward
// pass and, for the gradient, the reverse pass from checkpoints. Included only by the size units
// in model/sizes/.
#pragma once

#include "model/filter_step.hpp"
#include "model/size_passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace markovgp::model::filter {

// Segments of the reverse pass keep at most about this many doubles of filtered moments.
constexpr std::int64_t segment_doubles = std::int64_t{8} << 20;

// The filter's moments of one step: predicted (mp, Pp) and filtered (m, P).
template <int N>
struct Moments {
    VectorN<N> mp, m;     // D
    MatrixN<N> Pp, P, W;  // D x D; W = A P of the previous step, which the reverse pass reuses
    void resize(int D)
    {
        mp.setZero(D);
        m.setZero(D);
        Pp.setZero(D, D);
        P.setZero(D, D);
        W.setZero(D, D);
    }
};

template <int N>
class Filter {
public:
    using Vec = VectorN<N>;
    using Mat = MatrixN<N>;
    using Moments = typename markovgp::model::filter::Moments<N>;

    // The model takes theta before its observation row is read.
    Filter(ComposedModel& model, const double* theta, const ObservationModel& sites)
        : model_(model),
          sites_(sites),
          x_(sites.data().x),
          noise_gradient_(model.param_count()),
          H_((model_.set_params(theta), model_.observation())),
          step_(model_)
    {
        work_in_variance_unit(model_, sites_);
        const int D = model.dim();
        W_.resize(D, D);
        u_.resize(D);
        Pu_.resize(D);
        ub_.resize(D);
    }

    // The sites' derivatives from theirs in the variance unit.
    void finish_gradient(double* gradient) const
    {
        for (int j = 0; j < sites_.param_count(); ++j)
            gradient[noise_gradient_ + j] = sites_.from_unit(gradient[noise_gradient_ + j], j);
    }

    // Step k from the filtered moments (m, P) of step k-1 (ignored for k = 0) into `out`;
    // returns the step's contribution to -log p(y), NaN where S is not positive.
    double advance(std::int64_t k, const Vec& m, const Mat& P, Moments& out)
    {
        if (k == 0) {
            step_.start(out.mp, out.Pp);
        } else {
            step_.over(x_[k] - x_[k - 1], false);
            step_.predict(m, P, out.mp, out.W, out.Pp);
        }
        out.m = out.mp;
        out.P = out.Pp;
        if (!sites_.observed(k)) return 0;
        const Innovation in = innovate(H_, sites_.site(k), out.mp, out.Pp, u_);
        if (!in.valid()) return std::numeric_limits<double>::quiet_NaN();
        condition(in, u_, out.m, out.P);
        return in.negative_log_density(sites_.step_constant());
    }

    // The reverse of advance for step k: from the adjoints (mb, Pb) of the filtered moments of
    // step k, accumulates the gradient and leaves in (mb, Pb) the adjoints of step k-1's.
    void reverse(std::int64_t k, const Vec& m_prev, const Moments& at, Vec& mb, Mat& Pb,
                 double* gradient)
    {
        if (sites_.observed(k)) reverse_update(k, at, mb, Pb, gradient);
        if (k == 0) {
            reverse_start(Pb, gradient);
            return;
        }
        reverse_predict(x_[k] - x_[k - 1], m_prev, at.W, mb, Pb, gradient);
    }

private:
    void reverse_update(std::int64_t k, const Moments& at, Vec& mb, Mat& Pb, double* gradient)
    {
        const Site site = sites_.site(k);
        const Innovation in = innovate(H_, site, at.mp, at.Pp, u_);
        const double S = in.S, v = in.v;
        const double a = mb.dot(u_);
        Pu_.noalias() = Pb * u_;
        const double Sb = 0.5 / S - 0.5 * v * v / (S * S) - a * v / (S * S) + u_.dot(Pu_) / (S * S);
        const double vb = (v + a) / S;
        // ub = mb v / S - 2 Pb u / S + H' Sb; mb -= H' vb; Pb += (ub H + H' ub') / 2.
        ub_ = mb * (v / S) - Pu_ * (2 / S);
        if constexpr (N != Eigen::Dynamic) {
            const RowVectorN<N>& H = H_.dense();
            ub_ += H.transpose() * Sb;
            mb -= H.transpose() * vb;
            Pb.noalias() += 0.5 * (ub_ * H + H.transpose() * ub_.transpose());
        } else {
            const std::vector<int>& index = H_.nonzero_index();
            const std::vector<double>& value = H_.nonzero_value();
            for (std::size_t j = 0; j < index.size(); ++j) ub_[index[j]] += value[j] * Sb;
            for (std::size_t j = 0; j < index.size(); ++j) {
                const int i = index[j];
                const double h = 0.5 * value[j];
                mb[i] -= value[j] * vb;
                Pb.col(i) += h * ub_;
                Pb.row(i) += h * ub_.transpose();
            }
        }
        // Sb is the adjoint of the site's variance r.
        for (int j = 0; j < sites_.param_count(); ++j)
            gradient[noise_gradient_ + j] += Sb * sites_.variance_derivative(k, j);
    }

    void reverse_start(const Mat& Pb, double* gradient)
    {
        for (std::size_t t = 0; t < model_.terms().size(); ++t) {
            const Term& term = model_.terms()[t];
            const TermValues& init = model_.initial(t);
            const auto Pb_t = Pb.block(term.offset, term.offset, term.dim, term.dim);
            for (std::size_t j = 0; j < term.params.size(); ++j)
                gradient[term.params[j]] += Pb_t.cwiseProduct(init.dP[j]).sum();
        }
    }

    // Given the adjoints (mb, Pb) of mp and Pp: Ab = mb m' + 2 Pb A P, Qb = Pb, contracted with
    // the terms' derivatives; then mb <- A' mb, Pb <- A' Pb A. AP: A P as the forward step made it.
    void reverse_predict(double dt, const Vec& m, const Mat& AP, Vec& mb, Mat& Pb, double* gradient)
    {
        step_.over(dt, true);
        const auto& terms = model_.terms();
        if constexpr (N != Eigen::Dynamic) {
            Mat Ab;
            Ab.noalias() = mb * m.transpose();
            Ab.noalias() += 2.0 * Pb * AP;
            if (terms.size() == 1)
                contract(terms[0], model_.values(0), Ab, Pb, gradient);
            else
                for (std::size_t t = 0; t < terms.size(); ++t)
                    contract(terms[t], model_.values(t),
                             Ab.block(terms[t].offset, terms[t].offset, terms[t].dim, terms[t].dim),
                             Pb.block(terms[t].offset, terms[t].offset, terms[t].dim, terms[t].dim),
                             gradient);
            const Mat& A = step_.A();
            mb = A.transpose() * mb;
            W_.noalias() = A.transpose() * Pb;
            Pb.noalias() = W_ * A;
        } else {
            reverse_predict_by_blocks(m, AP, mb, Pb, gradient);
        }
    }

    void reverse_predict_by_blocks(const Vec& m, const Mat& AP, Vec& mb, Mat& Pb, double* gradient)
    {
        const auto& terms = model_.terms();
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const int o = terms[t].offset, d = terms[t].dim;
            with_block_size(d, [&](auto size) {
                constexpr int B = decltype(size)::value;
                Eigen::Matrix<double, B, B> Ab;
                Ab.noalias() =
                    mb.template segment<B>(o, d) * m.template segment<B>(o, d).transpose();
                add_product<B>(Ab, 2.0, Pb.template middleRows<B>(o, d),
                               AP.template middleCols<B>(o, d));
                contract(terms[t], model_.values(t), Ab, Pb.template block<B, B>(o, o, d, d),
                         gradient);
            });
        }
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const int o = terms[t].offset, d = terms[t].dim;
            with_block_size(d, [&](auto size) {
                constexpr int B = decltype(size)::value;
                const auto A = fixed_block<B>(model_.values(t).A);
                mb.template segment<B>(o, d) = A.transpose() * mb.template segment<B>(o, d);
                assign_product<B>(W_.template middleRows<B>(o, d), A.transpose(),
                                  Pb.template middleRows<B>(o, d));
            });
        }
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const int o = terms[t].offset, d = terms[t].dim;
            with_block_size(d, [&](auto size) {
                constexpr int B = decltype(size)::value;
                assign_product<B>(Pb.template middleCols<B>(o, d).topRows(o + d),
                                  W_.template middleCols<B>(o, d).topRows(o + d),
                                  fixed_block<B>(model_.values(t).A));
            });
        }
        mirror_upper(Pb);
    }

    // gradient[params[j]] += <Ab, dA_j> + <Qb, dQ_j> over the term's hyperparameters.
    template <class AbBlock, class QbBlock>
    static void contract(const Term& term, const TermValues& tv, const AbBlock& Ab,
                         const QbBlock& Qb, double* gradient)
    {
        using Block = Eigen::Matrix<double, AbBlock::RowsAtCompileTime, AbBlock::ColsAtCompileTime>;
        for (std::size_t j = 0; j < term.params.size(); ++j)
            gradient[term.params[j]] +=
                Ab.cwiseProduct(Eigen::Map<const Block>(tv.dA[j].data(), term.dim, term.dim))
                    .sum() +
                Qb.cwiseProduct(Eigen::Map<const Block>(tv.dQ[j].data(), term.dim, term.dim)).sum();
    }

    ComposedModel& model_;
    ObservationModel sites_;
    const double* x_;
    int noise_gradient_;  // the sites' first entry of the gradient
    ObservationRow<N> H_;
    FilterStep<N> step_;
    Mat W_;
    Vec u_, Pu_, ub_;
};

inline double nan_gradient(double* gradient, int count)
{
    if (gradient != nullptr)
        std::fill(gradient, gradient + count, std::numeric_limits<double>::quiet_NaN());
    return std::numeric_limits<double>::infinity();
}

template <int N>
double EvidencePass<N>::run(ComposedModel& model, const double* theta,
                            const ObservationModel& sites, double* gradient)
{
    const int D = model.dim();
    const int K = model.param_count() + sites.param_count();
    const std::int64_t T = sites.data().count;
    Filter<N> filter(model, theta, sites);
    if (gradient != nullptr) std::fill(gradient, gradient + K, 0.0);
    if (T == 0) return 0;

    // Forward pass: the evidence, and the filtered moments before each segment.
    const std::int64_t per_step = 2 * std::int64_t{D} * D + 2 * D;
    const std::int64_t by_memory = std::max<std::int64_t>(1, segment_doubles / per_step);
    const std::int64_t B = std::max<std::int64_t>(
        1, std::min({by_memory, T, static_cast<std::int64_t>(std::ceil(std::sqrt(double(T))))}));
    const std::int64_t segments = (T + B - 1) / B;
    std::vector<VectorN<N>> check_m;
    std::vector<MatrixN<N>> check_P;
    if (gradient != nullptr) {
        check_m.resize(segments);
        check_P.resize(segments);
    }
    Moments<N> cur, next;
    cur.resize(D);
    next.resize(D);
    double nle = 0;
    for (std::int64_t k = 0; k < T; ++k) {
        if (gradient != nullptr && k % B == 0) {
            check_m[k / B] = cur.m;
            check_P[k / B] = cur.P;
        }
        nle += filter.advance(k, cur.m, cur.P, next);
        if (std::isnan(nle)) return nan_gradient(gradient, K);
        std::swap(cur, next);
    }
    if (gradient == nullptr) return nle;

    // Reverse pass, a segment at a time from the last: recompute its moments, then run back.
    std::vector<Moments<N>> seg(static_cast<std::size_t>(B));
    for (Moments<N>& s : seg) s.resize(D);
    VectorN<N> mb = VectorN<N>::Zero(D);
    MatrixN<N> Pb = MatrixN<N>::Zero(D, D);
    for (std::int64_t s = segments - 1; s >= 0; --s) {
        const std::int64_t first = s * B, last = std::min(T, first + B);
        for (std::int64_t k = first; k < last; ++k) {
            const VectorN<N>& m_prev = k == first ? check_m[s] : seg[k - first - 1].m;
            const MatrixN<N>& P_prev = k == first ? check_P[s] : seg[k - first - 1].P;
            filter.advance(k, m_prev, P_prev, seg[k - first]);
        }
        for (std::int64_t k = last - 1; k >= first; --k) {
            const VectorN<N>& m_prev = k == first ? check_m[s] : seg[k - first - 1].m;
            filter.reverse(k, m_prev, seg[k - first], mb, Pb, gradient);
        }
    }
    filter.finish_gradient(gradient);
    return nle;
}

}  // namespace markovgp::model::filter
