// The evidence filter of a model that is a sum of a few small leaves (a Matern and an oscillator,
// two oscillators), compiled for that combination: each leaf's own step inlined on compile-time
// sizes, the moments in plain fixed-size arrays, repeated gaps reusing every leaf's step. A and Q
// are block-diagonal, so the prediction goes block pair by block pair (A_i P_ij A_j', plus Q_i on
// the diagonal) where the general filter assembles and multiplies dense N x N matrices; the
// update is on the full covariance, whose rows every leaf's observed state mixes.
//
// The gradient carries the moments' derivatives forward as the single leaf's pass does
// (model/single_leaf_pass.hpp), with H the sum of the blocks' first unit rows: with w = P H' / S
// and L = I - w H,
//   dPp = (A L) dP (A L)' + dS (A w)(A w)' + dA W' + W dA' + dQ,  W = A P,
// where the congruence by A L = A - (A w) H is taken as A dP A' (block by block) less the
// rank-two correction of z = A dP H', which the update computed as du = dP H' already. A leaf's
// dA and dQ live in its own block, and so do its terms.
//
// The leaves' order in the model does not matter: a pass is compiled for one ordering of a
// combination (its types in rank order, Materns by smoothness before oscillators) and takes the
// model's terms in whatever order they come, its gradient written back to theta's entries.
#pragma once

#include "model/single_leaf_pass.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

namespace markovgp::model {

namespace leaf_sum {

using single::BatchedEvidence;
using single::Plain;

template <class... Leaves>
class LeafSumFilter {
    static constexpr int L = sizeof...(Leaves);
    static constexpr int N = (Leaves::state_dim + ...);
    static constexpr int KL = (Leaves::hyperparameters + ...);
    // The leaves' hyperparameters and the sites' noise variance.
    static constexpr int K = KL + 1;
    static constexpr int dims[L] = {Leaves::state_dim...};
    static constexpr int counts[L] = {Leaves::hyperparameters...};
    using Vec = Plain<N, 1>;
    using Mat = Plain<N, N>;

    template <int B>
    using LeafOf = std::tuple_element_t<B, std::tuple<Leaves...>>;

    static constexpr int offset(int b)
    {
        int o = 0;
        for (int i = 0; i < b; ++i) o += dims[i];
        return o;
    }
    static constexpr int first_param(int b)
    {
        int o = 0;
        for (int i = 0; i < b; ++i) o += counts[i];
        return o;
    }

    // One leaf's step over a gap, with its derivatives where the gradient is asked for.
    template <class LeafT>
    struct BlockStep {
        static constexpr int D = LeafT::state_dim, KB = LeafT::hyperparameters;
        Plain<D, D> A, Q, dA[KB], dQ[KB];
    };
    using Steps = std::tuple<BlockStep<Leaves>...>;

    template <class F, int... I>
    MARKOVGP_ALWAYS_INLINE static void each_of(F& f, std::integer_sequence<int, I...>)
    {
        (f(std::integral_constant<int, I>()), ...);
    }
    // f(std::integral_constant<int, b>()) for every block b in turn.
    template <class F>
    MARKOVGP_ALWAYS_INLINE static void each_block(F&& f)
    {
        each_of(f, std::make_integer_sequence<int, L>());
    }

public:
    // The model takes theta before its observation row and prior are read; its terms are
    // matched to this pass's blocks by their leaves' types (the dispatch checked they match).
    LeafSumFilter(ComposedModel& model, const double* theta, const ObservationModel& sites)
        : sites_(sites)
    {
        model.set_params(theta);
        work_in_variance_unit(model, sites_);
        const int terms = static_cast<int>(model.terms().size());
        if (terms != L) throw std::logic_error("a leaf sum's pass takes a sum of its own leaves");
        bool taken[L] = {};
        for (int t = 0; t < terms; ++t) match(model, t, taken);
        inv_unit_ = 1 / model.variance_unit();
        P0_ = Mat::zero();
        for (int j = 0; j < K; ++j) dP0_[j] = Mat::zero();
        each_block([&](auto b) { take_initial<decltype(b)::value>(model); });
    }

    // -log p(y); +Inf where an innovation variance is not positive and finite.
    double evidence() const
    {
        const Observations& data = sites_.data();
        BatchedEvidence sum(sites_.step_constant());
        Vec m = Vec::zero();
        Mat P = P0_, W;
        Steps steps{};
        double last_dt = std::numeric_limits<double>::quiet_NaN();
        for (std::int64_t k = 0; k < data.count; ++k) {
            if (k > 0) {
                const double dt = data.x[k] - data.x[k - 1];
                if (!(dt == last_dt)) {
                    step(dt, steps, false);
                    last_dt = dt;
                }
                predict_moments(steps, false, m, P, W);
            }
            if (!sites_.observed(k)) continue;
            Vec u, w;
            const Update in = update(sites_.site(k), m, P, u, w);
            sum.add(in.S, in.v * in.gain);
        }
        const double nle = sum.value();
        return std::isnan(nle) ? std::numeric_limits<double>::infinity() : nle;
    }

    // The same with its gradient (KL + sites' param_count() entries, at the model's theta
    // indices).
    double evidence_and_gradient(double* gradient) const
    {
        const Observations& data = sites_.data();
        BatchedEvidence sum(sites_.step_constant());
        Vec m = Vec::zero(), m_prev, u, w = Vec::zero();
        Mat P = P0_, W;
        Steps steps{};
        Sensitivities sens;
        for (int j = 0; j < K; ++j) {
            sens.dm[j] = Vec::zero();
            sens.dP[j] = dP0_[j];
        }
        bool updated = false;  // the previous step had a site
        double last_dt = std::numeric_limits<double>::quiet_NaN();
        for (std::int64_t k = 0; k < data.count; ++k) {
            if (k > 0) {
                const double dt = data.x[k] - data.x[k - 1];
                if (!(dt == last_dt)) {
                    step(dt, steps, true);
                    last_dt = dt;
                }
                m_prev = m;
                predict_moments(steps, true, m, P, W);
                sens.predict(steps, W, m_prev, updated ? &w : nullptr);
            }
            updated = sites_.observed(k);
            if (!updated) continue;
            const Update in = update(sites_.site(k), m, P, u, w);
            // The filter's own arithmetic is the evidence's alone: the same value.
            sum.add(in.S, in.v * in.gain);
            sens.update(in, w);
        }
        const double nle = sum.value();
        if (std::isnan(nle)) return fail(gradient);
        each_block([&](auto b) {
            constexpr int B = decltype(b)::value;
            for (int j = 0; j < counts[B]; ++j)
                gradient[theta_index_[B] + j] = sens.g[first_param(B) + j];
        });
        if (sites_.param_count() > 0) gradient[KL] = sites_.from_unit(sens.g[KL], 0);
        return nle;
    }

private:
    struct Update {
        double S, v, gain, inverse;
    };

    // The sensitivities' state: the filtered dm and the predicted dP of the step last reached,
    // the gradient so far, and of that step's update du = dP H' and dS = H du + dr.
    struct Sensitivities {
        Vec dm[K], du[K];
        Mat dP[K];
        double dS[K];
        double g[K] = {};

        // From the previous step's filtered derivatives (w of its update, null where it had
        // none) to this step's predicted ones.
        MARKOVGP_ALWAYS_INLINE void predict(const Steps& steps, const Mat& W, const Vec& m,
                                            const Vec* w)
        {
            Vec Aw = Vec::zero();
            if (w != nullptr) Aw = apply(steps, *w);
            for (int j = 0; j < K; ++j) {
                Mat& X = dP[j];
                congruence(steps, X);
                if (w != nullptr) {
                    // Aw z' + z Aw' - dS Aw Aw' = Aw y' + y Aw' with y = z - (dS / 2) Aw.
                    const Vec z = apply(steps, du[j]);
                    const double half = 0.5 * dS[j];
                    Vec y;
                    for (int i = 0; i < N; ++i) y(i) = z(i) - half * Aw(i);
                    for (int c = 0; c < N; ++c)
                        for (int r = 0; r <= c; ++r)
                            X(r, c) = X(c, r) = X(r, c) - (Aw(r) * y(c) + y(r) * Aw(c));
                }
                dm[j] = apply(steps, dm[j]);
            }
            each_block([&](auto b) { add_block_terms<decltype(b)::value>(steps, W, m, dm, dP); });
        }

        // The step's -log density's derivatives into g and the filtered mean's into dm
        // (dP stays the predicted one):
        //   dS = H dPp H' + dr, dv = -H dm, g += (dS / 2 + v dv) / S - gain^2 dS / 2,
        //   dm += du gain + w (dv - gain dS), du = dPp H'.
        MARKOVGP_ALWAYS_INLINE void update(const Update& in, const Vec& w)
        {
            const double half_gain2 = 0.5 * in.gain * in.gain;
            for (int j = 0; j < K; ++j) {
                du[j] = observe_columns(dP[j]);
                dS[j] = observe(du[j]) + (j < KL ? 0.0 : 1.0);
                const double dv = -observe(dm[j]);
                g[j] += (0.5 * dS[j] + in.v * dv) * in.inverse - half_gain2 * dS[j];
                const double along_w = dv - in.gain * dS[j];
                for (int i = 0; i < N; ++i) dm[j](i) += du[j](i) * in.gain + w(i) * along_w;
            }
        }
    };

    // Block B's leaf's terms in its own hyperparameters: dm += dA m, dP += dA W' + W dA' + dQ.
    template <int B>
    MARKOVGP_ALWAYS_INLINE static void add_block_terms(const Steps& steps, const Mat& W,
                                                       const Vec& m, Vec* dm, Mat* dP)
    {
        using LeafT = LeafOf<B>;
        constexpr int o = offset(B), d = dims[B], first = first_param(B);
        const BlockStep<LeafT>& s = std::get<B>(steps);
        for (int jj = 0; jj < counts[B]; ++jj) {
            Mat& X = dP[first + jj];
            if (LeafT::transition_depends_on(jj)) {
                const auto& dA = s.dA[jj];
                // Y = dA W' over the block's rows: Y(r, c) = sum_l dA(r, l) W(c, o + l).
                double Y[d][N];
                for (int r = 0; r < d; ++r)
                    for (int c = 0; c < N; ++c) {
                        double y = dA(r, 0) * W(c, o);
                        for (int l = 1; l < d; ++l) y += dA(r, l) * W(c, o + l);
                        Y[r][c] = y;
                    }
                for (int r = 0; r < d; ++r) {
                    double driven = dA(r, 0) * m(o);
                    for (int l = 1; l < d; ++l) driven += dA(r, l) * m(o + l);
                    dm[first + jj](o + r) += driven;
                }
                for (int c = 0; c < N; ++c) {
                    if (c >= o && c < o + d) continue;
                    for (int r = 0; r < d; ++r) X(o + r, c) = X(c, o + r) = X(o + r, c) + Y[r][c];
                }
                for (int c = 0; c < d; ++c)
                    for (int r = 0; r <= c; ++r)
                        X(o + r, o + c) = X(o + c, o + r) =
                            X(o + r, o + c) + (Y[r][o + c] + Y[c][o + r] + s.dQ[jj](r, c));
            } else {
                for (int c = 0; c < d; ++c)
                    for (int r = 0; r <= c; ++r)
                        X(o + r, o + c) = X(o + c, o + r) = X(o + r, o + c) + s.dQ[jj](r, c);
            }
        }
    }

    // Term t's leaf into the first free block of its type, and its theta index.
    void match(const ComposedModel& model, int t, bool (&taken)[L])
    {
        const Leaf* leaf = model.term_leaf(t);
        bool placed = false;
        each_block([&](auto b) {
            constexpr int B = decltype(b)::value;
            if (placed || taken[B] || dynamic_cast<const LeafOf<B>*>(leaf) == nullptr) return;
            std::get<B>(leaves_) = static_cast<const LeafOf<B>*>(leaf);
            term_[B] = t;
            theta_index_[B] = model.terms()[static_cast<std::size_t>(t)].params[0];
            taken[B] = placed = true;
        });
        if (!placed) throw std::logic_error("a leaf sum's pass takes a sum of its own leaves");
        const Term& term = model.terms()[static_cast<std::size_t>(t)];
        if (!(model.observation().segment(term.offset, term.dim) == RowVector::Unit(term.dim, 0)))
            throw std::logic_error("a leaf sum's pass takes leaves that observe their first state");
    }

    template <int B>
    void take_initial(const ComposedModel& model)
    {
        constexpr int o = offset(B), d = dims[B], first = first_param(B);
        const TermValues& init = model.initial(term_[B]);
        for (int c = 0; c < d; ++c)
            for (int r = 0; r < d; ++r) {
                P0_(o + r, o + c) = init.P(r, c);
                for (int j = 0; j < counts[B]; ++j)
                    dP0_[first + j](o + r, o + c) = init.dP[static_cast<std::size_t>(j)](r, c);
            }
    }

    // Every leaf's step, its process noise in the variance unit as ComposedModel::step reports.
    MARKOVGP_ALWAYS_INLINE void step(double dt, Steps& steps, bool derivatives) const
    {
        each_block([&](auto b) {
            constexpr int B = decltype(b)::value;
            auto& s = std::get<B>(steps);
            std::get<B>(leaves_)->step_into(dt, s.A, s.Q, derivatives ? s.dA : nullptr,
                                            derivatives ? s.dQ : nullptr);
            if (inv_unit_ == 1) return;
            for (double& e : s.Q.entry) e *= inv_unit_;
            if (derivatives)
                for (int j = 0; j < counts[B]; ++j)
                    for (double& e : s.dQ[j].entry) e *= inv_unit_;
        });
    }

    // W_ij = A_i X_ij for the block pairs (all of them where full, else those on and above the
    // diagonal).
    template <int I, int J>
    MARKOVGP_ALWAYS_INLINE static void times_block(const Steps& steps, const Mat& X, Mat& W)
    {
        constexpr int oi = offset(I), di = dims[I], oj = offset(J), dj = dims[J];
        const auto& A = std::get<I>(steps).A;
        for (int c = 0; c < dj; ++c)
            for (int r = 0; r < di; ++r) {
                double z = A(r, 0) * X(oi, oj + c);
                for (int l = 1; l < di; ++l) z += A(r, l) * X(oi + l, oj + c);
                W(oi + r, oj + c) = z;
            }
    }

    // X_ij = W_ij A_j' (+ Q_i where i = j and Q is taken) for i <= j, mirrored.
    template <int I, int J>
    MARKOVGP_ALWAYS_INLINE static void close_block(const Steps& steps, bool with_noise,
                                                   const Mat& W, Mat& X)
    {
        constexpr int oi = offset(I), di = dims[I], oj = offset(J), dj = dims[J];
        const auto& A = std::get<J>(steps).A;
        for (int c = 0; c < dj; ++c)
            for (int r = 0; r < (I == J ? c + 1 : di); ++r) {
                double z = W(oi + r, oj) * A(c, 0);
                for (int l = 1; l < dj; ++l) z += W(oi + r, oj + l) * A(c, l);
                if constexpr (I == J)
                    if (with_noise) z += std::get<I>(steps).Q(r, c);
                X(oi + r, oj + c) = X(oj + c, oi + r) = z;
            }
    }

    // m = A m and P = A P A' + Q block pair by block pair; W = A P of the filtered P, every
    // block of it where full (the sensitivities' dA W'), else on and above the diagonal.
    MARKOVGP_ALWAYS_INLINE static void predict_moments(const Steps& steps, bool full, Vec& m,
                                                       Mat& P, Mat& W)
    {
        each_block([&](auto i) {
            each_block([&](auto j) {
                constexpr int I = decltype(i)::value, J = decltype(j)::value;
                if (I <= J || full) times_block<I, J>(steps, P, W);
            });
        });
        m = apply(steps, m);
        each_block([&](auto i) {
            each_block([&](auto j) {
                constexpr int I = decltype(i)::value, J = decltype(j)::value;
                if constexpr (I <= J) close_block<I, J>(steps, true, W, P);
            });
        });
    }

    // X = A X A', symmetric, in place.
    MARKOVGP_ALWAYS_INLINE static void congruence(const Steps& steps, Mat& X)
    {
        Mat W;
        each_block([&](auto i) {
            each_block([&](auto j) {
                constexpr int I = decltype(i)::value, J = decltype(j)::value;
                if constexpr (I <= J) times_block<I, J>(steps, X, W);
            });
        });
        each_block([&](auto i) {
            each_block([&](auto j) {
                constexpr int I = decltype(i)::value, J = decltype(j)::value;
                if constexpr (I <= J) close_block<I, J>(steps, false, W, X);
            });
        });
    }

    // A y, block by block.
    MARKOVGP_ALWAYS_INLINE static Vec apply(const Steps& steps, const Vec& y)
    {
        Vec z;
        each_block([&](auto b) {
            constexpr int B = decltype(b)::value, o = offset(B), d = dims[B];
            const auto& A = std::get<B>(steps).A;
            for (int r = 0; r < d; ++r) {
                double sum = A(r, 0) * y(o);
                for (int l = 1; l < d; ++l) sum += A(r, l) * y(o + l);
                z(o + r) = sum;
            }
        });
        return z;
    }

    // H y: the blocks' first entries summed.
    MARKOVGP_ALWAYS_INLINE static double observe(const Vec& y)
    {
        double sum = 0;
        each_block([&](auto b) { sum += y(offset(decltype(b)::value)); });
        return sum;
    }
    // X H'.
    MARKOVGP_ALWAYS_INLINE static Vec observe_columns(const Mat& X)
    {
        Vec u;
        for (int r = 0; r < N; ++r) {
            double sum = 0;
            each_block([&](auto b) { sum += X(r, offset(decltype(b)::value)); });
            u(r) = sum;
        }
        return u;
    }

    // The site's update of m and P (u = P H', w = u / S): m += u gain, P -= w u' on and above
    // the diagonal, mirrored.
    MARKOVGP_ALWAYS_INLINE static Update update(const Site& site, Vec& m, Mat& P, Vec& u, Vec& w)
    {
        u = observe_columns(P);
        const double S = observe(u) + site.variance, v = site.target - observe(m);
        const Update in{S, v, v / S, 1 / S};
        for (int i = 0; i < N; ++i) w(i) = u(i) / S;
        for (int i = 0; i < N; ++i) m(i) += u(i) * in.gain;
        for (int c = 0; c < N; ++c)
            for (int r = 0; r <= c; ++r) P(r, c) = P(c, r) = P(r, c) - w(r) * u(c);
        return in;
    }

    double fail(double* gradient) const
    {
        for (int j = 0; j < KL + sites_.param_count(); ++j)
            gradient[j] = std::numeric_limits<double>::quiet_NaN();
        return std::numeric_limits<double>::infinity();
    }

    ObservationModel sites_;
    std::tuple<const Leaves*...> leaves_{};
    int term_[L] = {}, theta_index_[L] = {};
    Mat P0_, dP0_[K];
    double inv_unit_ = 1;
};

}  // namespace leaf_sum

template <class... Leaves>
double leaf_sum_evidence(ComposedModel& model, const double* theta, const ObservationModel& sites,
                         double* gradient)
{
    const leaf_sum::LeafSumFilter<Leaves...> filter(model, theta, sites);
    return gradient == nullptr ? filter.evidence() : filter.evidence_and_gradient(gradient);
}

}  // namespace markovgp::model
