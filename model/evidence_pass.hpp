// The evidence filter at one state size N (a compile-time size, or Eigen::Dynamic): the forward
// pass and, for the gradient, the reverse pass from what the forward pass kept of each step and,
// beyond the memory for that, from checkpoints. Included only by the size units
// in model/sizes/.
#pragma once

#include "model/filter_step.hpp"
#include "model/size_passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

// The block sizes of the terms' adjoints of A at run-time state sizes: the common ones and a
// harmonic times a squared exponential (2 x 6), whose product on run-time sizes went through
// the blocked matrix product, packing its operands at every step. (Pb's own products keep the
// common sizes: the gradient's entries that cancel, a large model's variances, move with the
// order in which Pb is summed.)
template <class F>
void with_adjoint_block_size(int d, F&& f)
{
    with_size<1, 2, 3, 4, 6, 12>(d, static_cast<F&&>(f));
}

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

    // Step k from the filtered moments (m, P) of step k-1 (ignored for k = 0) into `out`; returns
    // the step's innovation (S = 0 for a missing target; not valid() where S is not positive).
    // innovation_direction() then holds its u = Pp H'.
    Innovation advance(std::int64_t k, const Vec& m, const Mat& P, Moments& out)
    {
        if (k == 0) {
            step_.start(out.mp, out.Pp);
        } else {
            step_.over(x_[k] - x_[k - 1], false);
            step_.predict(m, P, out.mp, out.W, out.Pp);
        }
        out.m = out.mp;
        out.P = out.Pp;
        if (!sites_.observed(k)) return {};
        const Innovation in = innovate(H_, sites_.site(k), out.mp, out.Pp, u_);
        if (accepts(k, in)) condition(in, u_, out.m, out.P);
        return in;
    }
    // Whether step k's innovation can be conditioned on: S positive, or for signed sites any S
    // that does not cancel to within rounding.
    bool accepts(std::int64_t k, const Innovation& in) const
    {
        return sites_.signed_variances() ? in.valid_signed(sites_.site(k).variance) : in.valid();
    }
    const Vec& innovation_direction() const { return u_; }
    double step_constant() const { return sites_.step_constant(); }

    // The reverse of advance for step k: from the adjoints (mb, Pb) of the filtered moments of
    // step k, accumulates the gradient and leaves in (mb, Pb) the adjoints of step k-1's.
    void reverse(std::int64_t k, const Vec& m_prev, const Moments& at, Vec& mb, Mat& Pb,
                 double* gradient)
    {
        if (sites_.observed(k)) {
            const Innovation in = innovate(H_, sites_.site(k), at.mp, at.Pp, u_);
            reverse_update(k, in, u_, mb, Pb, gradient);
        }
        reverse_prior(k, m_prev, at.W, mb, Pb, gradient);
    }
    // The same from what the forward pass kept of step k: the filtered mean of step k-1, W, and
    // step k's innovation with its u.
    template <class MPrev, class WMat, class UVec>
    void reverse(std::int64_t k, const MPrev& m_prev, const WMat& W, const Innovation& in,
                 const UVec& u, Vec& mb, Mat& Pb, double* gradient)
    {
        if (sites_.observed(k)) reverse_update(k, in, u, mb, Pb, gradient);
        reverse_prior(k, m_prev, W, mb, Pb, gradient);
    }

private:
    template <class MPrev, class WMat>
    void reverse_prior(std::int64_t k, const MPrev& m_prev, const WMat& W, Vec& mb, Mat& Pb,
                       double* gradient)
    {
        if (k == 0) {
            reverse_start(Pb, gradient);
            return;
        }
        step_.over_for_reverse(x_[k] - x_[k - 1]);
        reverse_predict(m_prev, W, mb, Pb, gradient);
    }

    template <class UVec>
    void reverse_update(std::int64_t k, const Innovation& in, const UVec& u, Vec& mb, Mat& Pb,
                        double* gradient)
    {
        const double S = in.S, v = in.v;
        const double a = mb.dot(u);
        Pu_.noalias() = Pb * u;
        const double Sb = 0.5 / S - 0.5 * v * v / (S * S) - a * v / (S * S) + u.dot(Pu_) / (S * S);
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
    // The step is the model's current one (over_for_reverse).
    template <class MPrev, class WMat>
    void reverse_predict(const MPrev& m, const WMat& AP, Vec& mb, Mat& Pb, double* gradient)
    {
        const auto& terms = model_.terms();
        if constexpr (N != Eigen::Dynamic) {
            Mat Ab;
            Ab.noalias() = mb * m.transpose();
            Ab.noalias() += 2.0 * Pb * AP;
            if (terms.size() == 1) contract(0, Ab, Pb, gradient);
            for (std::size_t t = 0; t < terms.size() && terms.size() > 1; ++t) {
                const int o = terms[t].offset, d = terms[t].dim;
                with_block_size(d, [&](auto size) {
                    constexpr int B = decltype(size)::value;
                    if constexpr (B == Eigen::Dynamic || B <= N)  // else never d
                        contract(static_cast<int>(t), Ab.template block<B, B>(o, o, d, d),
                                 Pb.template block<B, B>(o, o, d, d), gradient);
                });
            }
            const Mat& A = step_.A();
            mb = A.transpose() * mb;
            W_.noalias() = A.transpose() * Pb;
            Pb.noalias() = W_ * A;
        } else {
            reverse_predict_by_blocks(m, AP, mb, Pb, gradient);
        }
    }

    // Pb[o:o+B, :] AP[:, o:o+B] as a sum of outer products: a column of Pb's row block (B
    // contiguous values) times a row of AP's column block, in packets of the block's size where
    // a dot product per entry would sum D values with a reduction at each.
    template <int B, class WMat>
    static Eigen::Matrix<double, B, B> block_row_times_column(const Mat& Pb, const WMat& AP, int o)
    {
        Eigen::Matrix<double, B, B> sum = Eigen::Matrix<double, B, B>::Zero();
        for (Eigen::Index k = 0; k < Pb.cols(); ++k) {
            const Eigen::Matrix<double, B, 1> p = Pb.col(k).template segment<B>(o);
            for (int j = 0; j < B; ++j) sum.col(j) += p * AP(k, o + j);
        }
        return sum;
    }

    template <class MPrev, class WMat>
    void reverse_predict_by_blocks(const MPrev& m, const WMat& AP, Vec& mb, Mat& Pb,
                                   double* gradient)
    {
        const auto& terms = model_.terms();
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const int o = terms[t].offset, d = terms[t].dim;
            with_adjoint_block_size(d, [&](auto size) {
                constexpr int B = decltype(size)::value;
                Eigen::Matrix<double, B, B> Ab;
                if constexpr (B == Eigen::Dynamic) {
                    Ab.noalias() = Pb.middleRows(o, d) * AP.middleCols(o, d);
                } else {
                    Ab = block_row_times_column<B>(Pb, AP, o);
                }
                Ab = mb.template segment<B>(o, d) * m.template segment<B>(o, d).transpose() +
                     2.0 * Ab;
                contract(static_cast<int>(t), Ab, Pb.template block<B, B>(o, o, d, d), gradient);
            });
        }
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const int o = terms[t].offset, d = terms[t].dim;
            with_block_size(d, [&](auto size) {
                constexpr int B = decltype(size)::value;
                const auto A = fixed_block<B>(model_.values(t).A);
                mb.template segment<B>(o, d) = A.transpose() * mb.template segment<B>(o, d);
                // W = A' Pb on and above the diagonal blocks: Pb A reads no more of it.
                const Eigen::Index right = Pb.cols() - o;
                assign_product<B>(W_.template middleRows<B>(o, d).rightCols(right), A.transpose(),
                                  Pb.template middleRows<B>(o, d).rightCols(right));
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

    // gradient[params[j]] += <Ab, dA_j> + <Qb, dQ_j> over term t's hyperparameters: here for a
    // leaf block's term, whose derivatives the leaf formed, else by the model through the
    // factors' derivatives.
    template <class AbBlock, class QbBlock>
    void contract(int t, const AbBlock& Ab, const QbBlock& Qb, double* gradient)
    {
        const Term& term = model_.terms()[static_cast<std::size_t>(t)];
        if (!model_.is_leaf_block(t)) {
            model_.add_step_gradient(t, Ab.data(), static_cast<int>(Ab.outerStride()), Qb.data(),
                                     static_cast<int>(Qb.outerStride()), gradient);
            return;
        }
        const TermValues& tv = model_.values(t);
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

// The records' memory outlives a call: a fit asks for the gradient hundreds of times, and the
// system zeroes fresh pages at each (a large model fills the whole budget, 256 MB, and on a
// virtual machine the first touch of fresh memory costs more still). One buffer is kept, the
// largest asked for (at most the budget), until the process ends; a call that finds it in use
// (another thread's) gets memory of its own.
class RecordMemory {
public:
    static double* acquire(std::int64_t doubles)
    {
        const std::size_t bytes = static_cast<std::size_t>(doubles) * sizeof(double);
        Kept& kept = the_kept();
        const std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.in_use) return allocate(bytes);
        if (kept.bytes < bytes) {
            std::free(kept.data);
            kept.data = allocate(bytes);
            kept.bytes = kept.data == nullptr ? 0 : bytes;
        }
        kept.in_use = kept.data != nullptr;
        return kept.data;
    }
    static void release(double* p)
    {
        Kept& kept = the_kept();
        const std::lock_guard<std::mutex> lock(kept.mutex);
        if (p != kept.data) {
            std::free(p);
            return;
        }
        kept.in_use = false;
    }

private:
    struct Kept {
        std::mutex mutex;
        double* data = nullptr;
        std::size_t bytes = 0;
        bool in_use = false;
        ~Kept() { std::free(data); }
    };
    static Kept& the_kept()
    {
        static Kept kept;
        return kept;
    }
    // On huge pages where the system has them, which fault in 512 times fewer pieces.
    static double* allocate(std::size_t bytes)
    {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        constexpr std::size_t huge = std::size_t{2} << 20;
        if (bytes >= huge) {
            void* p = std::aligned_alloc(huge, (bytes + huge - 1) / huge * huge);
            if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);
            return static_cast<double*>(p);
        }
#endif
        return static_cast<double*>(std::malloc(bytes));
    }
};

// What the reverse pass needs of each step that the forward pass keeps, in one array: step k's
// record holds the filtered mean of step k-1, u = Pp H', W = A P of step k-1's filtered
// covariance, and the innovation's S and v.
template <int N>
class ReverseRecords {
public:
    static std::int64_t bytes_per_step(int D)
    {
        return static_cast<std::int64_t>(sizeof(double)) * doubles_per_step(D);
    }

    // No records (empty()) where the memory for them cannot be had.
    ReverseRecords(int D, std::int64_t count)
        : D_(D),
          size_(doubles_per_step(D)),
          data_(count > 0 ? RecordMemory::acquire(count * size_) : nullptr),
          count_(data_ == nullptr ? 0 : count)
    {
    }
    bool empty() const { return data_ == nullptr; }
    std::int64_t count() const { return count_; }

    void store(std::int64_t i, const VectorN<N>& m_prev, const VectorN<N>& u, const MatrixN<N>& W,
               const Innovation& in)
    {
        double* r = data_.get() + i * size_;
        Eigen::Map<VectorN<N>>(r, D_) = m_prev;
        Eigen::Map<VectorN<N>>(r + D_, D_) = u;
        Eigen::Map<MatrixN<N>>(r + 2 * D_, D_, D_) = W;
        r[size_ - 2] = in.S;
        r[size_ - 1] = in.v;
    }
    // Record i in place.
    struct View {
        Eigen::Map<const VectorN<N>> m_prev, u;
        Eigen::Map<const MatrixN<N>> W;
        Innovation in;
    };
    View load(std::int64_t i) const
    {
        const double* r = data_.get() + i * size_;
        return {Eigen::Map<const VectorN<N>>(r, D_),
                Eigen::Map<const VectorN<N>>(r + D_, D_),
                Eigen::Map<const MatrixN<N>>(r + 2 * D_, D_, D_),
                {r[size_ - 2], r[size_ - 1]}};
    }

private:
    static std::int64_t doubles_per_step(int D) { return std::int64_t{D} * D + 2 * D + 2; }

    struct Release {
        void operator()(double* p) const { RecordMemory::release(p); }
    };

    int D_;
    std::int64_t size_;
    std::unique_ptr<double, Release> data_;
    std::int64_t count_;
};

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

    // The last `kept` steps keep their records; the `first` before them are recomputed, a
    // segment of B steps at a time from the filtered moments checkpointed before each segment.
    ReverseRecords<N> records(
        D, gradient == nullptr
               ? 0
               : std::min(T, reverse_record_budget / ReverseRecords<N>::bytes_per_step(D)));
    const std::int64_t kept = records.count();  // 0 where the memory could not be had
    const std::int64_t first = T - kept;
    const std::int64_t per_step = 2 * std::int64_t{D} * D + 2 * D;
    const std::int64_t by_memory = std::max<std::int64_t>(1, segment_doubles / per_step);
    const std::int64_t B = std::max<std::int64_t>(
        1, std::min(
               {by_memory, first, static_cast<std::int64_t>(std::ceil(std::sqrt(double(first))))}));
    const std::int64_t segments = (first + B - 1) / B;
    std::vector<VectorN<N>> check_m;
    std::vector<MatrixN<N>> check_P;
    if (gradient != nullptr) {
        check_m.resize(segments);
        check_P.resize(segments);
    }

    // Forward pass: the evidence, the checkpoints and the records.
    // The two moments take turns as step k-1's and step k's, rather than being swapped (a copy
    // of each at compile-time sizes).
    Moments<N> moments[2];
    moments[0].resize(D);
    moments[1].resize(D);
    EvidenceSum sum(filter.step_constant());
    // Signed sites sum log |S| step by step (a batched product would change sign).
    const bool signed_sites = sites.signed_variances();
    double signed_sum = 0;
    for (std::int64_t k = 0; k < T; ++k) {
        const Moments<N>& cur = moments[k & 1];
        Moments<N>& next = moments[(k + 1) & 1];
        if (gradient != nullptr && k < first && k % B == 0) {
            check_m[k / B] = cur.m;
            check_P[k / B] = cur.P;
        }
        const Innovation in = filter.advance(k, cur.m, cur.P, next);
        if (sites.observed(k)) {
            if (!filter.accepts(k, in)) return nan_gradient(gradient, K);
            if (signed_sites)
                signed_sum += filter.step_constant() + 0.5 * std::log(std::abs(in.S)) +
                              0.5 * in.v * in.v / in.S;
            else
                sum.add(in);
        }
        if (k >= first) records.store(k - first, cur.m, filter.innovation_direction(), next.W, in);
    }
    const double nle = signed_sites ? signed_sum : sum.value();
    if (std::isnan(nle)) return nan_gradient(gradient, K);
    if (gradient == nullptr) return nle;

    VectorN<N> mb = VectorN<N>::Zero(D);
    MatrixN<N> Pb = MatrixN<N>::Zero(D, D);
    for (std::int64_t k = T - 1; k >= first; --k) {
        const auto r = records.load(k - first);
        filter.reverse(k, r.m_prev, r.W, r.in, r.u, mb, Pb, gradient);
    }

    // The steps before the records, a segment at a time from the last: recompute its moments,
    // then run back.
    std::vector<Moments<N>> seg(static_cast<std::size_t>(segments > 0 ? B : 0));
    for (Moments<N>& s : seg) s.resize(D);
    for (std::int64_t s = segments - 1; s >= 0; --s) {
        const std::int64_t begin = s * B, end = std::min(first, begin + B);
        for (std::int64_t k = begin; k < end; ++k) {
            const VectorN<N>& m_prev = k == begin ? check_m[s] : seg[k - begin - 1].m;
            const MatrixN<N>& P_prev = k == begin ? check_P[s] : seg[k - begin - 1].P;
            filter.advance(k, m_prev, P_prev, seg[k - begin]);
        }
        for (std::int64_t k = end - 1; k >= begin; --k) {
            const VectorN<N>& m_prev = k == begin ? check_m[s] : seg[k - begin - 1].m;
            filter.reverse(k, m_prev, seg[k - begin], mb, Pb, gradient);
        }
    }
    filter.finish_gradient(gradient);
    return nle;
}

}  // namespace markovgp::model::filter
