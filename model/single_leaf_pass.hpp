// The evidence filter of a model that is one leaf alone, compiled for that leaf: its step is
// inlined on compile-time sizes (a Matern's from one exponential), the filter's moments live in
// registers between the step, the prediction and the update, and repeated gaps reuse the step.
// The gradient carries the moments' derivatives forward in the same pass, as the general
// sensitivity filter does (model/sensitivity_evidence.cpp), in an equivalent form that costs
// less a hyperparameter. Both agree with the general filter to rounding, and the evidence is
// the same with its gradient and without.
//
// A leaf serves these passes by providing state_dim and hyperparameters (compile-time
// constants), transition_depends_on(j) (constexpr: false where dA_j = 0, whose terms the
// sensitivities then skip) and step_into (its step on any matrix storage); its single_leaf_pass()
// returns single_leaf_evidence<ItsType>, instantiated in a unit of its family
// (model/sizes/single_*.cpp). A leaf may also name what shortens its gradient:
// scale_hyperparameter (a pure scale of P0 and Q, whose entry is then made from the noise's),
// time_scale_hyperparameter with unit_drift and transition_rate_derivative (A = exp(lambda dt G):
// dA from A itself), and step_exponential with step_given (the step's one exponential made apart).
#pragma once

#include "core/inline.hpp"
#include "model/composed_model.hpp"
#include "model/filter_step.hpp"
#include "model/model_evidence.hpp"
#include "model/observation_model.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace markovgp::model {

namespace single {

// An R x C matrix as plain doubles, column-major, with no arithmetic of its own: the passes work
// on entries at compile-time indices, which the compiler keeps in registers. (Eigen's packet
// loads of pairs of entries just stored one by one fail store-to-load forwarding, which cost the
// sensitivities' pass a quarter of its time.) A leaf's step_into writes it through data().
template <int R, int C, class T = double>
struct Plain {
    T entry[R * C];
    T& operator()(int i, int j = 0) { return entry[i + j * R]; }
    T operator()(int i, int j = 0) const { return entry[i + j * R]; }
    T* data() { return entry; }
    static Plain zero()
    {
        Plain z;
        for (T& e : z.entry) e = T{};
        return z;
    }
};

// Two doubles operated on together: the two derivatives of a pass that carries two, side by
// side, which halves the sensitivities' instructions.
#if defined(__GNUC__)
using Lanes = double __attribute__((vector_size(16)));
#else
struct Lanes {
    double lane[2];
    double operator[](int i) const { return lane[i]; }
};
inline Lanes operator+(Lanes x, Lanes y) { return {x.lane[0] + y.lane[0], x.lane[1] + y.lane[1]}; }
inline Lanes operator-(Lanes x, Lanes y) { return {x.lane[0] - y.lane[0], x.lane[1] - y.lane[1]}; }
inline Lanes operator-(Lanes x) { return {-x.lane[0], -x.lane[1]}; }
inline Lanes operator*(Lanes x, Lanes y) { return {x.lane[0] * y.lane[0], x.lane[1] * y.lane[1]}; }
inline Lanes& operator+=(Lanes& x, Lanes y) { return x = x + y; }
#endif
inline Lanes both(double x) { return Lanes{x, x}; }

// The evidence's sums for a pass whose every step's innovation variance is multiplied into a
// batch of 8 and logged once a batch, with one range test a step and no branch on it: a
// variance outside [2^-100, 2^100] (or not positive and finite) only marks its batch, whose
// variances are then logged one by one, so the product of a batch (within 2^-800 .. 2^800)
// neither under- nor overflows. An invalid variance is reported at the end rather than at its
// step; the filter runs on, bounded, and its value is discarded.
class BatchedEvidence {
public:
    explicit BatchedEvidence(double step_constant) : step_constant_(step_constant) {}

    MARKOVGP_ALWAYS_INLINE void add(double S, double quadratic)
    {
        quad_ += quadratic;
        pending_[batched_] = S;
        product_ *= S;
        odd_ |= !(S > 0x1p-100) | !(S < 0x1p100);
        if (++batched_ == batch) flush();
    }
    // The sum of -log N(v; 0, S) over the steps added; NaN where a variance was not positive
    // and finite.
    double value()
    {
        flush();
        if (invalid_) return std::numeric_limits<double>::quiet_NaN();
        return static_cast<double>(count_) * step_constant_ + 0.5 * (log_det_ + quad_);
    }

private:
    static constexpr int batch = 8;
    void flush()
    {
        if (batched_ == 0) return;
        if (!odd_) {
            log_det_ += std::log(product_);
        } else {
            for (int i = 0; i < batched_; ++i) {
                const double S = pending_[i];
                if (!(S > 0 && std::isfinite(S))) invalid_ = true;
                log_det_ += std::log(S);
            }
        }
        count_ += batched_;
        product_ = 1;
        batched_ = 0;
        odd_ = false;
    }

    double step_constant_;
    double quad_ = 0, log_det_ = 0, product_ = 1;
    double pending_[batch] = {};
    std::int64_t count_ = 0;
    int batched_ = 0;
    bool odd_ = false, invalid_ = false;
};

// f(std::integral_constant<int, i>{}) for i = 0 .. N - 1: code on the i-th carried derivative
// that branches on which one it is, with i a constant (a loop's index, folded only where the
// compiler happened to unroll the loop first, left those branches in the sensitivities' loop).
template <class F, int... I>
MARKOVGP_ALWAYS_INLINE inline void for_each_index(F&& f, std::integer_sequence<int, I...>)
{
    (f(std::integral_constant<int, I>{}), ...);
}
template <int N, class F>
MARKOVGP_ALWAYS_INLINE inline void for_each_index(F&& f)
{
    for_each_index(f, std::make_integer_sequence<int, N>{});
}

// The hyperparameter of a leaf that is a pure scale of its covariance (its P0 and Q linear in it,
// its A free of it): LeafT::scale_hyperparameter, or -1 for a leaf that names none.
template <class LeafT, class = void>
struct scale_hyperparameter {
    static constexpr int value = -1;
};
template <class LeafT>
struct scale_hyperparameter<LeafT, std::void_t<decltype(LeafT::scale_hyperparameter)>> {
    static constexpr int value = LeafT::scale_hyperparameter;
};

// The hyperparameter of a leaf whose transition is exp(lambda(theta) dt G) for a fixed unit drift
// G, LeafT::unit_drift (column-major), so that dA = rate G A with rate =
// LeafT::transition_rate_derivative(dt): LeafT::time_scale_hyperparameter, or -1.
template <class LeafT, class = void>
struct time_scale_hyperparameter {
    static constexpr int value = -1;
};
template <class LeafT>
struct time_scale_hyperparameter<LeafT, std::void_t<decltype(LeafT::time_scale_hyperparameter)>> {
    static constexpr int value = LeafT::time_scale_hyperparameter;
};

// Whether a leaf's step takes its one exponential from LeafT::step_exponential(dt), given to
// LeafT::step_given(dt, exponential, ...).
template <class LeafT, class = void>
struct exponential_apart : std::false_type {
};
template <class LeafT>
struct exponential_apart<LeafT,
                         std::void_t<decltype(std::declval<const LeafT&>().step_exponential(0.0))>>
    : std::true_type {
};

template <class LeafT>
class SingleLeafFilter {
    static constexpr int D = LeafT::state_dim;
    static constexpr int KL = LeafT::hyperparameters;
    // The leaf's hyperparameters and the sites' noise variance: the derivatives a gradient pass
    // may carry (it carries those its entries need).
    static constexpr int K = KL + 1;
    using Vec = Plain<D, 1>;
    using Mat = Plain<D, D>;

public:
    // The model takes theta before its observation row and prior are read.
    SingleLeafFilter(ComposedModel& model, const double* theta, const ObservationModel& sites)
        : sites_(sites), H_((model.set_params(theta), model.observation()))
    {
        work_in_variance_unit(model, sites_);
        leaf_ = static_cast<const LeafT*>(model.single_leaf());
        if (!(H_.dense() == RowVectorN<D>::Unit(0)))
            throw std::logic_error("a leaf's own pass takes a leaf that observes its first state");
        const TermValues& init = model.initial(0);
        P0_ = plain(init.P);
        for (int j = 0; j < KL; ++j) dP0_[j] = plain(init.dP[j]);
        dP0_[KL] = Mat::zero();
        inv_unit_ = 1 / model.variance_unit();
        if constexpr (scale >= 0) {
            s2_ = theta[scale];
            // The variance's entry is divided by s2 at the end: a normal number.
            scale_from_noise_ = sites_.param_count() > 0 && sites_.data().point_noise == nullptr &&
                                s2_ >= std::numeric_limits<double>::min() && s2_ < HUGE_VAL;
        }
    }

    // -log p(y); +Inf where an innovation variance is not positive and finite.
    double evidence() const
    {
        const Observations& data = sites_.data();
        BatchedEvidence sum(sites_.step_constant());
        Vec m = Vec::zero();
        Mat P = P0_, A = Mat::zero(), Q = Mat::zero();
        double last_dt = std::numeric_limits<double>::quiet_NaN();
        for (std::int64_t k = 0; k < data.count; ++k) {
            if (k > 0) {
                const double dt = data.x[k] - data.x[k - 1];
                if (!(dt == last_dt)) {
                    step(dt, A, Q, nullptr, nullptr);
                    last_dt = dt;
                }
                predict(A, Q, m, P);
            }
            if (!sites_.observed(k)) continue;
            const Site site = sites_.site(k);
            const Innovation in = innovation(site, m, P);
            const double gain = in.v / in.S;
            sum.add(in.S, in.v * gain);
            Vec u, w;
            for (int i = 0; i < D; ++i) {
                u(i) = P(i, 0);
                w(i) = u(i) / in.S;
            }
            update(gain, site, u, w, m, P);
        }
        const double nle = sum.value();
        return std::isnan(nle) ? std::numeric_limits<double>::infinity() : nle;
    }

    // The same with its gradient (KL + sites' param_count() entries) by forward sensitivities
    // of the predicted moments: with W = A P, w = u / S and L = I - w H the update's
    // (I - u H / S),
    //   dmp = dA m + A dm,  dPp = (A L) dPp (A L)' + dA W' + W dA' + dQ + (A w)(A w)' dr,
    // the filtered dP = L dPp L' + w w' dr never formed: A L is made once a step for every
    // hyperparameter, where the filtered dP cost each of them a congruence's worth.
    //
    // Only the derivatives that a gradient entry needs are carried: given sites have no
    // variance's, and where the leaf's variance s2 is a pure scale and every site has the noise
    // variance r alone, scaling s2 and r together scales every S and leaves every v, so the
    // variance's term of a step is s2 dg = (1 - v^2 / S) (P00 - r dP00_r) / (2 S) - r v dv_r / S
    // from the noise's derivatives. (Summed at the end, N / 2 - quad / 2 - r g_r, the same
    // identity loses digits where the noise's share of it is nearly all: P00 - r dP00_r is
    // s2 dP00_s2, taken a step at a time before it is summed.)
    double evidence_and_gradient(double* gradient) const
    {
        if (sites_.param_count() == 0) return gradient_pass<kernel_only>(gradient);
        if (scale_from_noise_) return gradient_pass<all_but_scale>(gradient);
        return gradient_pass<every>(gradient);
    }

private:
    static constexpr int scale = scale_hyperparameter<LeafT>::value;
    static constexpr unsigned every = (1u << K) - 1, kernel_only = (1u << KL) - 1;
    static constexpr unsigned all_but_scale = scale >= 0 ? every & ~(1u << scale) : every;
    static constexpr int time_scale = time_scale_hyperparameter<LeafT>::value;
    // Whether the sensitivities take hyperparameter j's dA from the leaf's step (a time scale's
    // is rate G A, made from A).
    static constexpr bool transition_from_leaf(int j)
    {
        return j < KL && LeafT::transition_depends_on(j) && j != time_scale;
    }

    // The derivatives a gradient pass carries, bit j for hyperparameter j (j = KL the sites'
    // variance): count of them, the i-th one's hyperparameter, and whether the variance's entry
    // is made from the noise's.
    template <unsigned Bits>
    struct Carried {
        static constexpr int count = [] {
            int n = 0;
            for (int j = 0; j < K; ++j) n += (Bits >> j) & 1;
            return n;
        }();
        // A table, which the unrolled loops over i read at constant places.
        static constexpr std::array<int, K> params = [] {
            std::array<int, K> at{};
            int i = 0;
            for (int j = 0; j < K; ++j)
                if ((Bits >> j) & 1) at[static_cast<std::size_t>(i++)] = j;
            return at;
        }();
        static constexpr int param(int i) { return params[static_cast<std::size_t>(i)]; }
        static constexpr int noise = count - 1;  // where carried: the last
        static constexpr bool scale_derived =
            scale >= 0 && !((Bits >> scale) & 1) && ((Bits >> KL) & 1);
    };

    // The sensitivities run a step behind the filter, from what it kept of each step in a slot
    // of its own: their inputs are then ready when they are issued, where a step's
    // sensitivities waiting on its own division held the next step's filter back.
    template <unsigned Bits>
    double gradient_pass(double* gradient) const
    {
        using Set = Carried<Bits>;
        const Observations& data = sites_.data();
        BatchedEvidence sum(sites_.step_constant());
        Vec m = Vec::zero();
        Mat P = P0_;
        std::conditional_t<Set::count == 2, PairedSensitivities<Bits>, Sensitivities<Bits>> sens;
        sens.start(dP0_);
        sens.r = sites_.data().count > 0 ? sites_.site(0).variance : 0;
        // Three slots: the step last advanced by the sensitivities, the filter's, and (for a leaf
        // whose exponentials are made apart) the next, made a step ahead so that its arithmetic
        // runs beside the filter's chain rather than in front of it.
        Kept<Bits> slots[3];
        for (Kept<Bits>& slot : slots) slot.clear();
        Kept<Bits>*before = &slots[0], *now = &slots[1], *ahead = &slots[2];
        double last_dt = std::numeric_limits<double>::quiet_NaN();
        Exponentials exponentials;
        for (std::int64_t k = 0; k < data.count; ++k) {
            if constexpr (exponential_apart<LeafT>::value) {
                if (k % Exponentials::block == 0) exponentials.fill(*leaf_, data, k);
                if (k + 1 < data.count) {
                    const double dt = data.x[k + 1] - data.x[k];
                    if (!(dt == last_dt)) {
                        step_carried(dt, exponentials.of(k), *ahead);
                        last_dt = dt;
                    } else {
                        ahead->copy_step(*now);
                    }
                }
            } else if (k > 0) {
                // A step that calls its functions in the loop: made where the filter takes it,
                // whose values the call would otherwise send through memory a step longer.
                const double dt = data.x[k] - data.x[k - 1];
                if (!(dt == last_dt)) {
                    step_carried(dt, 0.0, *now);
                    last_dt = dt;
                } else {
                    now->copy_step(*before);
                }
            }
            if (k > 0) {
                const Mat W = times(now->A, P);
                if constexpr (time_scale < 0) {
                    now->m_prev = m;
                    now->W = W;
                }
                m = apply(now->A, m);
                for (int c = 0; c < D; ++c)
                    for (int r = 0; r <= c; ++r) {
                        const double moved = times_transpose(W, now->A, r, c);
                        if constexpr (time_scale >= 0) now->B(r, c) = now->B(c, r) = moved;
                        P(r, c) = P(c, r) = now->Q(r, c) + moved;
                    }
                if constexpr (time_scale >= 0) now->m_pred = m;
            }
            now->observed = sites_.observed(k);
            if (now->observed) {
                const Site site = sites_.site(k);
                const Innovation in = innovation(site, m, P);
                // The filter's own arithmetic is the evidence's alone: the same value.
                now->gain = in.v / in.S;
                now->v = in.v;
                now->inverse = 1 / in.S;
                if constexpr (Set::scale_derived) now->P00 = P(0, 0);
                sum.add(in.S, in.v * now->gain);
                Vec u;
                for (int i = 0; i < D; ++i) {
                    u(i) = P(i, 0);
                    now->w(i) = u(i) / in.S;
                }
                update(now->gain, site, u, now->w, m, P);
            }
            if (k > 0) sens.advance(k - 1 > 0, *before);
            Kept<Bits>* const done = before;
            before = now;
            if constexpr (exponential_apart<LeafT>::value) {
                now = ahead;
                ahead = done;
            } else {  // two slots suffice
                now = done;
            }
        }
        if (data.count > 0) sens.advance(data.count > 1, *before);
        const double nle = sum.value();
        if (std::isnan(nle)) return fail(gradient);
        for (int i = 0; i < Set::count; ++i) {
            const int j = Set::param(i);
            gradient[j] = j < KL ? sens.entry(i) : sites_.from_unit(sens.entry(i), 0);
        }
        if constexpr (Set::scale_derived) gradient[scale] = sens.scale_g / s2_;
        return nle;
    }

    // What the filter keeps of a step for the sensitivities: the step (the derivatives of the
    // carried hyperparameters, the i-th at i), the previous filtered mean and W = A P of the
    // previous filtered covariance (for a time scale, A P A' and the predicted mean with the
    // rate of dA = rate G A in place of both and of its dA), and the site's update with its
    // predicted P00.
    template <unsigned Bits>
    struct Kept {
        using Set = Carried<Bits>;
        Mat A, Q, dA[Set::count], dQ[Set::count], W, B;
        Vec m_prev, m_pred, w;
        double rate, v, gain, inverse, P00;
        bool observed;
        void clear()
        {
            A = Q = W = B = Mat::zero();
            for (int i = 0; i < Set::count; ++i) dA[i] = dQ[i] = Mat::zero();
            m_prev = m_pred = w = Vec::zero();
            rate = v = gain = inverse = P00 = 0;
            observed = false;
        }
        void copy_step(const Kept& other)
        {
            A = other.A;
            Q = other.Q;
            rate = other.rate;
            for_each_index<Set::count>([&](auto index) {
                constexpr int i = decltype(index)::value, j = Set::param(i);
                if constexpr (transition_from_leaf(j)) dA[i] = other.dA[i];
                if constexpr (j < KL) dQ[i] = other.dQ[i];
            });
        }
    };

    // The leaf's step into a slot, with the derivatives of the carried hyperparameters.
    template <unsigned Bits>
    MARKOVGP_ALWAYS_INLINE void step_carried(double dt, double exponential, Kept<Bits>& now) const
    {
        using Set = Carried<Bits>;
        if constexpr (time_scale >= 0) now.rate = leaf_->transition_rate_derivative(dt);
        if constexpr ((Bits & kernel_only) == kernel_only && !exponential_apart<LeafT>::value) {
            // Every hyperparameter's derivative carried, at its own place: the leaf writes them.
            (void)exponential;
            step(dt, now.A, now.Q, now.dA, now.dQ);
            return;
        }
        Mat dA[KL], dQ[KL];
        if constexpr (exponential_apart<LeafT>::value) {
            leaf_->step_given(dt, exponential, now.A, now.Q, dA, dQ);
            to_variance_unit(now.Q, dQ);
        } else {
            step(dt, now.A, now.Q, dA, dQ);
        }
        for_each_index<Set::count>([&](auto index) {
            constexpr int i = decltype(index)::value, j = Set::param(i);
            if constexpr (transition_from_leaf(j)) now.dA[i] = dA[j];
            if constexpr (j < KL) now.dQ[i] = dQ[j];
        });
    }

    // The sensitivities' state: the filtered dm and the predicted dP of the step last advanced
    // to (the carried ones), the gradient so far, and the update of that step's site (its w,
    // where it had one); with the variance's entry times s2 where it is made from the noise's
    // (r the sites' variance).
    template <unsigned Bits>
    struct Sensitivities {
        using Set = Carried<Bits>;
        Vec dm[Set::count];
        Mat dP[Set::count];
        double g[Set::count] = {};
        double scale_g = 0, r = 0;
        Vec w = Vec::zero();
        bool updated = false;

        void start(const Mat* dP0)
        {
            for (int i = 0; i < Set::count; ++i) {
                dm[i] = Vec::zero();
                dP[i] = dP0[Set::param(i)];
            }
        }
        double entry(int i) const { return g[i]; }

        // Step `at` (predicted from the previous one where predict) and its site.
        MARKOVGP_ALWAYS_INLINE void advance(bool predict, const Kept<Bits>& at)
        {
            if (predict) predict_derivatives<Set>(at, updated ? &w : nullptr, dm, dP);
            updated = at.observed;
            if (!updated) return;
            w = at.w;
            if constexpr (Set::scale_derived) {
                const double dv_r = -dm[Set::noise](0);
                scale_g +=
                    0.5 * (1 - at.v * at.gain) * (at.P00 - r * dP[Set::noise](0, 0)) * at.inverse -
                    r * at.v * dv_r * at.inverse;
            }
            update_derivatives<Set>(at.v, at.inverse, at.gain, w, g, dm, dP);
        }
    };

    // The exponentials of the steps from inputs k .. k + block (a leaf's step_exponential), made
    // in a loop of their own: the steps then take them with no call in the filter's loop. A gap
    // equal to the one before takes the exponential made for that one.
    struct Exponentials {
        static constexpr int block = 16;
        double value[block];
        double last_dt = std::numeric_limits<double>::quiet_NaN(), last = 0;
        template <class L>
        void fill(const L& leaf, const Observations& data, std::int64_t k)
        {
            const std::int64_t end = std::min<std::int64_t>(k + block, data.count - 1);
            for (std::int64_t i = k; i < end; ++i) {
                const double dt = data.x[i + 1] - data.x[i];
                if (!(dt == last_dt)) {
                    last = leaf.step_exponential(dt);
                    last_dt = dt;
                }
                value[i - k] = last;
            }
        }
        // The exponential of the step from input k to k + 1.
        double of(std::int64_t k) const { return value[k % block]; }
    };

    // The same for two carried derivatives as the two lanes of each entry (lane i the
    // hyperparameter Set::param(i)): one operation serves both where they share A L, A and the
    // site's update, and only the step's terms differ by lane.
    template <unsigned Bits>
    struct PairedSensitivities {
        using Set = Carried<Bits>;
        using LaneVec = Plain<D, 1, Lanes>;
        using LaneMat = Plain<D, D, Lanes>;
        LaneVec dm;
        LaneMat dP;
        Lanes g{};
        double scale_g = 0, r = 0;
        Vec w = Vec::zero();
        bool updated = false;

        void start(const Mat* dP0)
        {
            dm = LaneVec::zero();
            for (int e = 0; e < D * D; ++e)
                dP.entry[e] = Lanes{dP0[Set::param(0)].entry[e], dP0[Set::param(1)].entry[e]};
        }
        double entry(int i) const { return g[i]; }

        MARKOVGP_ALWAYS_INLINE void advance(bool predict, const Kept<Bits>& at)
        {
            if (predict) predict_lanes(at, updated ? &w : nullptr);
            updated = at.observed;
            if (!updated) return;
            w = at.w;
            if constexpr (Set::scale_derived) {
                const double dv_r = -dm(0)[Set::noise];
                scale_g +=
                    0.5 * (1 - at.v * at.gain) * (at.P00 - r * dP(0, 0)[Set::noise]) * at.inverse -
                    r * at.v * dv_r * at.inverse;
            }
            // As update_derivatives, lane by lane.
            const Lanes dS =
                dP(0, 0) + Lanes{Set::param(0) < KL ? 0.0 : 1.0, Set::param(1) < KL ? 0.0 : 1.0};
            const Lanes dv = -dm(0);
            const double half_gain2 = 0.5 * at.gain * at.gain;
            g += (both(0.5) * dS + both(at.v) * dv) * both(at.inverse) - both(half_gain2) * dS;
            const Lanes along_w = dv - both(at.gain) * dS;
            for (int l = 0; l < D; ++l) dm(l) += dP(l, 0) * both(at.gain) + both(w(l)) * along_w;
        }

        // As predict_derivatives, lane by lane.
        MARKOVGP_ALWAYS_INLINE void predict_lanes(const Kept<Bits>& at, const Vec* previous_w)
        {
            const Mat& A = at.A;
            Mat AL = A;
            Vec Aw = Vec::zero();
            if (previous_w != nullptr) {
                Aw = apply(A, *previous_w);
                for (int i = 0; i < D; ++i) AL(i, 0) -= Aw(i);
            }
            LaneMat A2, AL2;
            for (int e = 0; e < D * D; ++e) {
                A2.entry[e] = both(A.entry[e]);
                AL2.entry[e] = both(AL.entry[e]);
            }
            const LaneMat X = times(AL2, dP);
            const LaneVec moved = apply(A2, dm);
            Mat forcing[2];
            Vec driven[2];
            step_terms<0>(at, Aw, forcing[0], driven[0]);
            step_terms<1>(at, Aw, forcing[1], driven[1]);
            for (int l = 0; l < D; ++l) dm(l) = moved(l) + Lanes{driven[0](l), driven[1](l)};
            for (int c = 0; c < D; ++c)
                for (int r2 = 0; r2 <= c; ++r2)
                    dP(r2, c) = dP(c, r2) = times_transpose(X, AL2, r2, c) +
                                            Lanes{forcing[0](r2, c), forcing[1](r2, c)};
        }

        // The step's own terms of lane i: dA W' + W dA' + dQ (+ (A w)(A w)' dr) and dA m.
        template <int i>
        MARKOVGP_ALWAYS_INLINE static void step_terms(const Kept<Bits>& at, const Vec& Aw,
                                                      Mat& forcing, Vec& driven)
        {
            constexpr int j = Set::param(i);
            if constexpr (j == time_scale) {
                const Mat GB = drift_times(at.B);
                const Vec Gm = drift_times(at.m_pred);
                for (int l = 0; l < D; ++l) driven(l) = at.rate * Gm(l);
                for (int c = 0; c < D; ++c)
                    for (int r2 = 0; r2 <= c; ++r2)
                        forcing(r2, c) = at.rate * (GB(r2, c) + GB(c, r2)) + at.dQ[i](r2, c);
            } else if constexpr (transition_from_leaf(j)) {
                driven = apply(at.dA[i], at.m_prev);
                for (int c = 0; c < D; ++c)
                    for (int r2 = 0; r2 <= c; ++r2)
                        forcing(r2, c) = times_transpose(at.dA[i], at.W, r2, c) +
                                         times_transpose(at.dA[i], at.W, c, r2) + at.dQ[i](r2, c);
            } else if constexpr (j < KL) {
                driven = Vec::zero();
                for (int c = 0; c < D; ++c)
                    for (int r2 = 0; r2 <= c; ++r2) forcing(r2, c) = at.dQ[i](r2, c);
            } else {
                driven = Vec::zero();
                for (int c = 0; c < D; ++c)
                    for (int r2 = 0; r2 <= c; ++r2) forcing(r2, c) = Aw(r2) * Aw(c);
            }
        }
    };

    // The leaf's step, its process noise in the variance unit as ComposedModel::step reports it.
    MARKOVGP_ALWAYS_INLINE void step(double dt, Mat& A, Mat& Q, Mat* dA, Mat* dQ) const
    {
        leaf_->step_into(dt, A, Q, dA, dQ);
        to_variance_unit(Q, dQ);
    }
    MARKOVGP_ALWAYS_INLINE void to_variance_unit(Mat& Q, Mat* dQ) const
    {
        if (inv_unit_ == 1) return;
        for (double& e : Q.entry) e *= inv_unit_;
        if (dQ != nullptr)
            for (int j = 0; j < KL; ++j)
                for (double& e : dQ[j].entry) e *= inv_unit_;
    }

    static Mat plain(const Matrix& M)
    {
        Mat out;
        for (int j = 0; j < D; ++j)
            for (int i = 0; i < D; ++i) out(i, j) = M(i, j);
        return out;
    }

    // X Y on compile-time indices, entry by entry.
    template <class T>
    static Plain<D, D, T> times(const Plain<D, D, T>& X, const Plain<D, D, T>& Y)
    {
        Plain<D, D, T> Z;
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                T z = X(i, 0) * Y(0, j);
                for (int l = 1; l < D; ++l) z += X(i, l) * Y(l, j);
                Z(i, j) = z;
            }
        return Z;
    }
    template <class T>
    static Plain<D, 1, T> apply(const Plain<D, D, T>& X, const Plain<D, 1, T>& y)
    {
        Plain<D, 1, T> z;
        for (int i = 0; i < D; ++i) {
            T sum = X(i, 0) * y(0);
            for (int l = 1; l < D; ++l) sum += X(i, l) * y(l);
            z(i) = sum;
        }
        return z;
    }
    // (X Y')(i, j).
    template <class T>
    static T times_transpose(const Plain<D, D, T>& X, const Plain<D, D, T>& Y, int i, int j)
    {
        T z = X(i, 0) * Y(j, 0);
        for (int l = 1; l < D; ++l) z += X(i, l) * Y(j, l);
        return z;
    }

    // m = A m and P = A P A' + Q, the latter on and above the diagonal and mirrored.
    MARKOVGP_ALWAYS_INLINE static void predict(const Mat& A, const Mat& Q, Vec& m, Mat& P)
    {
        const Mat W = times(A, P);
        m = apply(A, m);
        for (int j = 0; j < D; ++j)
            for (int i = 0; i <= j; ++i) P(i, j) = P(j, i) = Q(i, j) + times_transpose(W, A, i, j);
    }

    // The innovation of a site observing the first state (every leaf with a pass does): S =
    // P00 + r, v = target - m0.
    static Innovation innovation(const Site& site, const Vec& m, const Mat& P)
    {
        return {P(0, 0) + site.variance, site.target - m(0)};
    }

    // condition() of the general filter with u = P e0, the gain v / S and w = u / S (by
    // divisions, which run side by side, rather than by a multiplication with 1 / S, which
    // would lengthen the chain from one step to the next), written out so that it inlines into
    // the loop (the compiler kept condition a call, the moments through memory) and P stays
    // symmetric. The first row, P0j - (P00 / S) P0j = r w_j with r = S - P00 the site's
    // variance, is one multiplication on the chain from one step to the next where the
    // difference was two operations, and it does not cancel.
    // The first state's mean m0 + P00 v / S is target - r v / S: a site much tighter than the
    // prior (r << P00) leaves m0 at the target within one rounding of r v / S, where m0 + P00 v / S
    // could be an ulp of the target off, and the next site 1e-20 away would read that ulp as an
    // innovation of many standard deviations.
    MARKOVGP_ALWAYS_INLINE static void update(double gain, const Site& site, const Vec& u,
                                              const Vec& w, Vec& m, Mat& P)
    {
        const double r = site.variance;
        for (int i = 1; i < D; ++i) m(i) += u(i) * gain;
        m(0) = site.target - r * gain;
        for (int j = 0; j < D; ++j) P(0, j) = P(j, 0) = r * w(j);
        for (int j = 1; j < D; ++j)
            for (int i = 1; i <= j; ++i) P(i, j) = P(j, i) = P(i, j) - w(i) * u(j);
    }

    // The predicted derivatives dm, dP (the carried ones of Set) from the filtered dm and the
    // previous step's predicted dP, given the step kept and w of the previous update (null
    // where it had none).
    template <class Set, class KeptT>
    MARKOVGP_ALWAYS_INLINE static void predict_derivatives(const KeptT& at, const Vec* w, Vec* dm,
                                                           Mat* dP)
    {
        const Mat& A = at.A;
        // A L = A - (A w) e0'.
        Mat AL = A;
        Vec Aw = Vec::zero();
        if (w != nullptr) {
            Aw = apply(A, *w);
            for (int i = 0; i < D; ++i) AL(i, 0) -= Aw(i);
        }
        for_each_index<Set::count>([&](auto index) {
            constexpr int i = decltype(index)::value, j = Set::param(i);
            const Mat X = times(AL, dP[i]);
            if constexpr (j == time_scale) {
                // dA = rate G A: dA W' = rate G (A P A'), dA m = rate G (A m).
                const Mat GB = drift_times(at.B);
                const Vec moved = apply(A, dm[i]), driven = drift_times(at.m_pred);
                for (int l = 0; l < D; ++l) dm[i](l) = moved(l) + at.rate * driven(l);
                for (int c = 0; c < D; ++c)
                    for (int r = 0; r <= c; ++r)
                        dP[i](r, c) = dP[i](c, r) = times_transpose(X, AL, r, c) +
                                                    at.rate * (GB(r, c) + GB(c, r)) +
                                                    at.dQ[i](r, c);
            } else if constexpr (transition_from_leaf(j)) {
                Mat Y;  // dA W'
                for (int c = 0; c < D; ++c)
                    for (int r = 0; r < D; ++r) Y(r, c) = times_transpose(at.dA[i], at.W, r, c);
                const Vec moved = apply(A, dm[i]), driven = apply(at.dA[i], at.m_prev);
                for (int l = 0; l < D; ++l) dm[i](l) = moved(l) + driven(l);
                for (int c = 0; c < D; ++c)
                    for (int r = 0; r <= c; ++r)
                        dP[i](r, c) = dP[i](c, r) =
                            times_transpose(X, AL, r, c) + Y(r, c) + Y(c, r) + at.dQ[i](r, c);
            } else if constexpr (j < KL) {  // dA = 0: a variance's
                dm[i] = apply(A, dm[i]);
                for (int c = 0; c < D; ++c)
                    for (int r = 0; r <= c; ++r)
                        dP[i](r, c) = dP[i](c, r) = times_transpose(X, AL, r, c) + at.dQ[i](r, c);
            } else {  // the sites' variance: dA = dQ = 0, dr = 1
                dm[i] = apply(A, dm[i]);
                for (int c = 0; c < D; ++c)
                    for (int r = 0; r <= c; ++r)
                        dP[i](r, c) = dP[i](c, r) = times_transpose(X, AL, r, c) + Aw(r) * Aw(c);
            }
        });
    }

    // G M for the leaf's unit drift G, a compile-time matrix: its zeros skipped, its ones and
    // minus ones folded.
    template <int C>
    static Plain<D, C> drift_times(const Plain<D, C>& M)
    {
        Plain<D, C> Z;
        for (int i = 0; i < D; ++i)
            for (int c = 0; c < C; ++c) {
                double z = 0;
                bool first = true;
                for (int l = 0; l < D; ++l) {
                    const double g = unit_drift(i, l);
                    if (g == 0) continue;
                    z = first ? g * M(l, c) : z + g * M(l, c);
                    first = false;
                }
                Z(i, c) = z;
            }
        return Z;
    }
    static constexpr double unit_drift(int i, int j)
    {
        if constexpr (time_scale >= 0)
            return LeafT::unit_drift[static_cast<std::size_t>(i + j * D)];
        else
            return 0 * i * j;
    }

    // The derivatives of the step's -log density into g and of the filtered mean into dm, from
    // the predicted moments' (dP stays the predicted one), with w = u / S, 1 / S and the gain
    // v / S; the site's variance depends on the sites' variance alone:
    //   dS = dPp00 + dr, dv = -dm0, g += (dS / 2 + v dv) / S - gain^2 dS / 2,
    //   dm += du gain + w (dv - gain dS) with du = dPp e0.
    template <class Set>
    MARKOVGP_ALWAYS_INLINE static void update_derivatives(double v, double inverse, double gain,
                                                          const Vec& w, double* g, Vec* dm,
                                                          const Mat* dP)
    {
        const double half_gain2 = 0.5 * gain * gain;
        for_each_index<Set::count>([&](auto index) {
            constexpr int i = decltype(index)::value;
            const double dS = dP[i](0, 0) + (Set::param(i) < KL ? 0.0 : 1.0);
            const double dv = -dm[i](0);
            g[i] += (0.5 * dS + v * dv) * inverse - half_gain2 * dS;
            const double along_w = dv - gain * dS;
            for (int l = 0; l < D; ++l) dm[i](l) += dP[i](l, 0) * gain + w(l) * along_w;
        });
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
    double inv_unit_ = 1, s2_ = 0;
    bool scale_from_noise_ = false;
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
