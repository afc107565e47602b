// The evidence filter at one state size N (a compile-time size, or Eigen::Dynamic): the forward
// pass and, for the gradient, the reverse pass from checkpoints. Included only by the size units
// in model/sizes/.
#pragma once

#include "model/block_size.hpp"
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

// One observed step's innovation: u = Pp H', S = H u + r, v = y - H mp.
struct Innovation {
    double S = 0;
    double v = 0;
};

template <int N>
using VectorN = Eigen::Matrix<double, N, 1>;
template <int N>
using MatrixN = Eigen::Matrix<double, N, N>;
template <int N>
using RowVectorN = Eigen::Matrix<double, 1, N>;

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

template <int N>
class Filter {
public:
    using Vec = VectorN<N>;
    using Mat = MatrixN<N>;
    using Moments = typename markovgp::model::filter::Moments<N>;

    Filter(ComposedModel& model, const double* theta, const Observations& data)
        : model_(model), data_(data), D_(model.dim())
    {
        model_.set_params(theta);
        unit_ = work_in_variance_unit(model_, theta[model.param_count()]);
        W_.resize(D_, D_);
        u_.resize(D_);
        Pu_.resize(D_);
        ub_.resize(D_);
        H_ = model_.observation();
        for (int i = 0; i < D_; ++i)
            if (H_[i] != 0) {
                h_index_.push_back(i);
                h_value_.push_back(H_[i]);
            }
        if constexpr (N != Eigen::Dynamic) {
            A_.setZero();
            Q_.setZero();
        }
    }

    // out = M H' and H v, through H's nonzeros for run-time sizes: an observation row has one
    // or a few per term (a Matern observes its first state only).
    void observe_columns(const Mat& M, Vec& out) const
    {
        if constexpr (N != Eigen::Dynamic) {
            out.noalias() = M * H_.transpose();
        } else {
            out.setZero();
            for (std::size_t j = 0; j < h_index_.size(); ++j)
                out += h_value_[j] * M.col(h_index_[j]);
        }
    }
    double observe(const Vec& v) const
    {
        if constexpr (N != Eigen::Dynamic) {
            return H_.dot(v);
        } else {
            double sum = 0;
            for (std::size_t j = 0; j < h_index_.size(); ++j) sum += h_value_[j] * v[h_index_[j]];
            return sum;
        }
    }

    // The noise variance and target of step k in the filter's variance unit.
    double noise_at(std::int64_t k) const { return unit_.noise_at(data_, k); }
    double target(std::int64_t k) const { return unit_.target(data_, k); }
    // d nle / d noise from its derivative in the variance unit.
    double noise_derivative(double in_unit) const { return in_unit * unit_.inv_unit; }
    bool observed(std::int64_t k) const { return !std::isnan(data_.y[k]); }

    // Step k from the filtered moments (m, P) of step k-1 (ignored for k = 0) into `out`;
    // returns the step's contribution to -log p(y), NaN where S is not positive.
    double advance(std::int64_t k, const Vec& m, const Mat& P, Moments& out)
    {
        if (k == 0)
            start(out);
        else
            predict(data_.x[k] - data_.x[k - 1], m, P, out);
        if (!observed(k)) {
            out.m = out.mp;
            out.P = out.Pp;
            return 0;
        }
        observe_columns(out.Pp, u_);
        const double S = observe(u_) + noise_at(k);
        const double v = target(k) - observe(out.mp);
        if (!(S > 0) || !std::isfinite(S)) return std::numeric_limits<double>::quiet_NaN();
        out.m = out.mp + u_ * (v / S);
        out.P = out.Pp;
        out.P.noalias() -= (u_ / S) * u_.transpose();
        return unit_.step_constant + 0.5 * std::log(S) + 0.5 * v * v / S;
    }

    // The reverse of advance for step k: from the adjoints (mb, Pb) of the filtered moments of
    // step k, accumulates the gradient and leaves in (mb, Pb) the adjoints of step k-1's.
    void reverse(std::int64_t k, const Vec& m_prev, const Moments& at, Vec& mb, Mat& Pb,
                 double* gradient)
    {
        if (observed(k)) reverse_update(k, at, mb, Pb, gradient);
        if (k == 0) {
            reverse_start(Pb, gradient);
            return;
        }
        reverse_predict(data_.x[k] - data_.x[k - 1], m_prev, at.W, mb, Pb, gradient);
    }

private:
    void start(Moments& out)
    {
        out.mp.setZero();
        out.Pp.setZero();
        for (std::size_t t = 0; t < model_.terms().size(); ++t) {
            const Term& term = model_.terms()[t];
            out.Pp.block(term.offset, term.offset, term.dim, term.dim) = model_.initial(t).P;
        }
    }

    // The dense A and Q of the current step, for compile-time sizes.
    void assemble()
    {
        if (assembled_ == model_.version()) return;
        assembled_ = model_.version();
        if (model_.terms().size() == 1) {  // the common single block: fixed-size copies
            A_ = Eigen::Map<const Mat>(model_.values(0).A.data());
            Q_ = Eigen::Map<const Mat>(model_.values(0).Q.data());
            return;
        }
        for (std::size_t t = 0; t < model_.terms().size(); ++t) {
            const Term& term = model_.terms()[t];
            A_.block(term.offset, term.offset, term.dim, term.dim) = model_.values(t).A;
            Q_.block(term.offset, term.offset, term.dim, term.dim) = model_.values(t).Q;
        }
    }

    // mp = A m, Pp = A P A' + Q with A and Q block-diagonal, one block per term.
    void predict(double dt, const Vec& m, const Mat& P, Moments& out)
    {
        model_.step(dt, false);
        if constexpr (N != Eigen::Dynamic) {
            assemble();
            out.mp.noalias() = A_ * m;
            out.W.noalias() = A_ * P;
            out.Pp = Q_;
            out.Pp.noalias() += out.W * A_.transpose();
        } else {
            predict_by_blocks(m, P, out);
        }
    }

    // The same block by block, for run-time sizes (a member of its own, so that the
    // compile-time sizes do not instantiate it).
    void predict_by_blocks(const Vec& m, const Mat& P, Moments& out)
    {
        const auto& terms = model_.terms();
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const int o = terms[t].offset, d = terms[t].dim;
            with_block_size(d, [&](auto size) {
                constexpr int B = decltype(size)::value;
                const auto A = fixed_block<B>(model_.values(t).A);
                out.mp.template segment<B>(o, d).noalias() = A * m.template segment<B>(o, d);
                assign_product<B>(out.W.template middleRows<B>(o, d), A,
                                  P.template middleRows<B>(o, d));
            });
        }
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const int o = terms[t].offset, d = terms[t].dim;
            with_block_size(d, [&](auto size) {
                constexpr int B = decltype(size)::value;
                // Pp is symmetric: the blocks on and above the diagonal, then a mirror.
                assign_product<B>(out.Pp.template middleCols<B>(o, d).topRows(o + d),
                                  out.W.template middleCols<B>(o, d).topRows(o + d),
                                  fixed_block<B>(model_.values(t).A).transpose());
                out.Pp.template block<B, B>(o, o, d, d) += fixed_block<B>(model_.values(t).Q);
            });
        }
        mirror_upper(out.Pp);
    }

    // M's strict lower triangle from its upper one.
    static void mirror_upper(Mat& M)
    {
        const Eigen::Index n = M.rows();
        for (Eigen::Index j = 0; j < n; ++j)
            for (Eigen::Index i = j + 1; i < n; ++i) M(i, j) = M(j, i);
    }

    void reverse_update(std::int64_t k, const Moments& at, Vec& mb, Mat& Pb, double* gradient)
    {
        observe_columns(at.Pp, u_);
        const double S = observe(u_) + noise_at(k);
        const double v = target(k) - observe(at.mp);
        const double a = mb.dot(u_);
        Pu_.noalias() = Pb * u_;
        const double Sb = 0.5 / S - 0.5 * v * v / (S * S) - a * v / (S * S) + u_.dot(Pu_) / (S * S);
        const double vb = (v + a) / S;
        // ub = mb v / S - 2 Pb u / S + H' Sb; mb -= H' vb; Pb += (ub H + H' ub') / 2.
        ub_ = mb * (v / S) - Pu_ * (2 / S);
        if constexpr (N != Eigen::Dynamic) {
            ub_ += H_.transpose() * Sb;
            mb -= H_.transpose() * vb;
            Pb.noalias() += 0.5 * (ub_ * H_ + H_.transpose() * ub_.transpose());
        } else {
            for (std::size_t j = 0; j < h_index_.size(); ++j) ub_[h_index_[j]] += h_value_[j] * Sb;
            for (std::size_t j = 0; j < h_index_.size(); ++j) {
                const int i = h_index_[j];
                const double h = 0.5 * h_value_[j];
                mb[i] -= h_value_[j] * vb;
                Pb.col(i) += h * ub_;
                Pb.row(i) += h * ub_.transpose();
            }
        }
        gradient[model_.param_count()] += Sb;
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
        model_.step(dt, true);
        const auto& terms = model_.terms();
        if constexpr (N != Eigen::Dynamic) {
            assemble();
            Mat Ab;
            Ab.noalias() = mb * m.transpose();
            Ab.noalias() += 2.0 * Pb * AP;
            if (terms.size() == 1)
                contract_fixed(terms[0], model_.values(0), Ab, Pb, gradient);
            else
                for (std::size_t t = 0; t < terms.size(); ++t)
                    contract(terms[t], model_.values(t),
                             Ab.block(terms[t].offset, terms[t].offset, terms[t].dim, terms[t].dim),
                             Pb.block(terms[t].offset, terms[t].offset, terms[t].dim, terms[t].dim),
                             gradient);
            mb = A_.transpose() * mb;
            W_.noalias() = A_.transpose() * Pb;
            Pb.noalias() = W_ * A_;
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

    // The same for a single term that fills the whole compile-time state.
    static void contract_fixed(const Term& term, const TermValues& tv, const Mat& Ab, const Mat& Qb,
                               double* gradient)
    {
        for (std::size_t j = 0; j < term.params.size(); ++j)
            gradient[term.params[j]] +=
                Ab.cwiseProduct(Eigen::Map<const Mat>(tv.dA[j].data())).sum() +
                Qb.cwiseProduct(Eigen::Map<const Mat>(tv.dQ[j].data())).sum();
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
    const Observations& data_;
    VarianceUnit unit_;
    int D_;
    RowVectorN<N> H_;
    std::vector<int> h_index_;  // H's nonzeros
    std::vector<double> h_value_;
    Mat W_, A_, Q_;  // A_, Q_: the dense step, compile-time sizes only
    Matrix Ab_;
    Vec u_, Pu_, ub_;
    std::uint64_t assembled_ = ~std::uint64_t{0};
};

inline double nan_gradient(double* gradient, int count)
{
    if (gradient != nullptr)
        std::fill(gradient, gradient + count, std::numeric_limits<double>::quiet_NaN());
    return std::numeric_limits<double>::infinity();
}

template <int N>
double EvidencePass<N>::run(ComposedModel& model, const double* theta, const Observations& data,
                            double* gradient)
{
    const int D = model.dim();
    const int K = model.param_count() + 1;
    const std::int64_t T = data.count;
    Filter<N> filter(model, theta, data);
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
    gradient[K - 1] = filter.noise_derivative(gradient[K - 1]);
    return nle;
}

}  // namespace markovgp::model::filter
