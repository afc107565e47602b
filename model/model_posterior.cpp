#include "model/model_posterior.hpp"

#include "model/kernels/kernels.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

namespace markovgp::model {

namespace {

// Small states run on compile-time sizes with A and Q as dense matrices; larger ones on
// run-time sizes, with A applied term by term.
constexpr int max_fixed_dim = 6;

// A pivot of the predicted covariance's Cholesky factor below this fraction of its diagonal
// entry marks a direction the model leaves (nearly) without uncertainty; the smoother gain then
// comes from a pseudo-inverse instead.
constexpr double pivot_ratio_floor = 1e-12;

// Appends one entry per term that `node` expands into (in ComposedModel's order): whether the
// term is stationary. Products hold stationary leaves only.
void append_terms(const Node& node, std::vector<bool>& stationary)
{
    if (node.code == kSum || node.code == kScale) {
        for (const Node& part : node.parts) append_terms(part, stationary);
    } else if (node.code == kProduct) {
        std::size_t count = 1;
        for (const Node& part : node.parts) {
            std::vector<bool> factor;
            append_terms(part, factor);
            count *= factor.size();
        }
        stationary.insert(stationary.end(), count, true);
    } else {
        const std::unique_ptr<Leaf> leaf = make_leaf(node.code, node.option);
        stationary.insert(stationary.end(), static_cast<std::size_t>(leaf->block_count()),
                          leaf->stationary());
    }
}

// The test inputs merged into the training inputs. A test input at the position of the step
// before it (a training input or an earlier test input) adds no step: it reads that step.
struct MergedSteps {
    std::vector<double> x;               // N positions, sorted
    std::vector<std::int64_t> training;  // N: the training index, or -1 for a test step
    std::vector<std::int64_t> by_value;  // M: the test inputs' indices, sorted by value
    std::vector<std::int64_t> reads;     // M: the step test input by_value[j] reads
};

MergedSteps merge(const Observations& data, const Predictions& out)
{
    MergedSteps s;
    const std::int64_t T = data.count, M = out.count;
    s.by_value.resize(static_cast<std::size_t>(M));
    std::iota(s.by_value.begin(), s.by_value.end(), std::int64_t{0});
    std::stable_sort(s.by_value.begin(), s.by_value.end(),
                     [&](std::int64_t a, std::int64_t b) { return out.x[a] < out.x[b]; });
    s.reads.resize(static_cast<std::size_t>(M));
    s.x.reserve(static_cast<std::size_t>(T + M));
    s.training.reserve(static_cast<std::size_t>(T + M));
    std::int64_t i = 0, j = 0;
    while (i < T || j < M) {
        // Ties put the training input first, so that its observation is in the state read.
        if (j < M && (i == T || out.x[s.by_value[j]] < data.x[i])) {
            const double xt = out.x[s.by_value[j]];
            if (s.x.empty() || s.x.back() != xt) {
                s.x.push_back(xt);
                s.training.push_back(-1);
            }
            s.reads[j++] = static_cast<std::int64_t>(s.x.size()) - 1;
        } else {
            s.x.push_back(data.x[i]);
            s.training.push_back(i++);
        }
    }
    return s;
}

template <int N>
using VectorN = Eigen::Matrix<double, N, 1>;
template <int N>
using MatrixN = Eigen::Matrix<double, N, N>;
template <int N>
using RowVectorN = Eigen::Matrix<double, 1, N>;

template <int N>
class Smoother {
public:
    using Vec = VectorN<N>;
    using Mat = MatrixN<N>;
    using VecMap = Eigen::Map<Vec>;
    using MatMap = Eigen::Map<Mat>;

    Smoother(ComposedModel& model, const TermOrigins& origins, const double* theta,
             const Observations& data, const std::vector<int>& parts, const MergedSteps& steps)
        : model_(model),
          origins_(origins),
          data_(data),
          steps_(steps),
          noise_(theta[model.param_count()]),
          D_(model.dim()),
          llt_(model.dim())
    {
        model_.set_params(theta);
        H_ = model_.observation();
        H_selected_ = H_;
        if (!parts.empty()) {
            H_selected_.setZero(D_);
            for (std::size_t t = 0; t < model_.terms().size(); ++t) {
                const Term& term = model_.terms()[t];
                if (std::find(parts.begin(), parts.end(), origins_.part[t]) != parts.end())
                    H_selected_.segment(term.offset, term.dim) = H_.segment(term.offset, term.dim);
            }
        }
        A_.setZero(D_, D_);
        Q_.setZero(D_, D_);
        AP_.setZero(D_, D_);
        Pp_.setZero(D_, D_);
        Gt_.setZero(D_, D_);
        mp_.setZero(D_);
        u_.setZero(D_);
        m_s_.setZero(D_);
        P_s_.setZero(D_, D_);
    }

    // Mean and variance at every test input; false where an innovation variance is not
    // positive and finite.
    bool run(const Predictions& out, std::int64_t stored_doubles)
    {
        const std::int64_t steps = static_cast<std::int64_t>(steps_.x.size());
        if (steps == 0) return true;
        const std::int64_t per_step = std::int64_t{D_} + std::int64_t{D_} * D_;
        std::int64_t B = steps;  // steps per segment
        if (steps * per_step > stored_doubles)
            B = std::max<std::int64_t>(
                1, std::min(stored_doubles / per_step,
                            static_cast<std::int64_t>(std::ceil(std::sqrt(double(steps))))));
        const std::int64_t segments = (steps + B - 1) / B;
        stored_.assign(static_cast<std::size_t>(B * per_step), 0.0);
        checkpoints_.assign(static_cast<std::size_t>((segments - 1) * per_step), 0.0);
        per_step_ = per_step;

        // Forward: the whole sequence, keeping the last filtered moments of each segment but the
        // last; the buffer then holds the last segment.
        for (std::int64_t s = 0; s < segments; ++s) {
            if (!filter_segment(s, B, steps)) return false;
            if (s + 1 < segments)
                std::copy_n(slot(std::min(B, steps - s * B) - 1), per_step,
                            checkpoints_.data() + s * per_step);
        }
        // Backward, segment by segment from the last.
        std::int64_t next_read = out.count - 1;  // into steps_.by_value, from the largest
        for (std::int64_t s = segments - 1; s >= 0; --s) {
            if (s + 1 < segments) filter_segment(s, B, steps);
            const std::int64_t first = s * B, last = std::min(steps, first + B);
            for (std::int64_t k = last - 1; k >= first; --k) {
                smooth(k, k - first, steps);
                for (; next_read >= 0 && steps_.reads[next_read] == k; --next_read) {
                    const std::int64_t i = steps_.by_value[next_read];
                    out.mean[i] = H_selected_.dot(m_s_);
                    out.variance[i] = (H_selected_ * P_s_).dot(H_selected_);
                }
            }
        }
        return true;
    }

private:
    double* slot(std::int64_t j) { return stored_.data() + j * per_step_; }

    // Filters segment s's steps into the buffer; false on an innovation variance at fault.
    bool filter_segment(std::int64_t s, std::int64_t B, std::int64_t steps)
    {
        const std::int64_t first = s * B, last = std::min(steps, first + B);
        for (std::int64_t k = first; k < last; ++k) {
            const double* prev = k == first
                                     ? (s > 0 ? checkpoints_.data() + (s - 1) * per_step_ : nullptr)
                                     : slot(k - first - 1);
            if (!filter_step(k, prev, slot(k - first))) return false;
        }
        return true;
    }

    // Step k's filtered moments into `to` from step k-1's in `prev` (null for k = 0).
    bool filter_step(std::int64_t k, const double* prev, double* to)
    {
        VecMap m(to, D_);
        MatMap P(to + D_, D_, D_);
        if (k == 0) {
            start(m, P);
        } else {
            const Eigen::Map<const Vec> m_prev(prev, D_);
            const Eigen::Map<const Mat> P_prev(prev + D_, D_, D_);
            predict(steps_.x[k] - steps_.x[k - 1], m_prev, P_prev);
            m = mp_;
            P = Pp_;
        }
        const std::int64_t i = steps_.training[k];
        if (i < 0 || std::isnan(data_.y[i])) return true;
        const RowVectorN<N>& H = H_;
        u_.noalias() = P * H.transpose();
        const double noise = data_.point_noise ? noise_ + data_.point_noise[i] : noise_;
        const double S = H.dot(u_) + noise;
        if (!(S > 0) || !std::isfinite(S)) return false;
        const double v = data_.y[i] - H.dot(m);
        m += u_ * (v / S);
        P.noalias() -= (u_ / S) * u_.transpose();
        return true;
    }

    // The prior at the first step. A non-stationary term's initial covariance holds at the first
    // training input; a step before it is carried back there through the inverse transition,
    // which is exact for the deterministic dynamics such terms have.
    template <class M, class P>
    void start(M& m, P& Pout)
    {
        m.setZero();
        Pout.setZero();
        const double origin = data_.count > 0 ? data_.x[0] : steps_.x[0];
        const double back = origin - steps_.x[0];
        if (back > 0) model_.step(back, false);
        for (std::size_t t = 0; t < model_.terms().size(); ++t) {
            const Term& term = model_.terms()[t];
            const Matrix& P0 = model_.initial(static_cast<int>(t)).P;
            auto block = Pout.block(term.offset, term.offset, term.dim, term.dim);
            if (back <= 0 || origins_.stationary[t]) {
                block = P0;
                continue;
            }
            const TermValues& v = model_.values(static_cast<int>(t));
            if (v.Q.cwiseAbs().maxCoeff() > 0)
                throw ModelError(
                    "a non-stationary term with process noise has no prior before "
                    "the first training input");
            const Eigen::PartialPivLU<Matrix> lu(v.A);
            const Matrix X = lu.solve(P0);            // A^-1 P0
            block = lu.solve(Matrix(X.transpose()));  // A^-1 P0 A^-T
        }
    }

    // out = A X for the current step: A dense at compile-time sizes, else term by term.
    template <class In, class Out>
    void apply_transition(const In& X, Out& out)
    {
        if constexpr (N != Eigen::Dynamic) {
            out.noalias() = A_ * X;
        } else {
            for (std::size_t t = 0; t < model_.terms().size(); ++t) {
                const Term& term = model_.terms()[t];
                out.middleRows(term.offset, term.dim).noalias() =
                    model_.values(static_cast<int>(t)).A * X.middleRows(term.offset, term.dim);
            }
        }
    }

    void assemble()
    {
        if (assembled_ == model_.version()) return;
        assembled_ = model_.version();
        for (std::size_t t = 0; t < model_.terms().size(); ++t) {
            const Term& term = model_.terms()[t];
            A_.block(term.offset, term.offset, term.dim, term.dim) =
                model_.values(static_cast<int>(t)).A;
            Q_.block(term.offset, term.offset, term.dim, term.dim) =
                model_.values(static_cast<int>(t)).Q;
        }
    }

    // mp_ = A m, AP_ = A P, Pp_ = A P A' + Q over the gap dt.
    template <class V, class M>
    void predict(double dt, const V& m, const M& P)
    {
        model_.step(dt, false);
        assemble();
        apply_transition(m, mp_);
        apply_transition(P, AP_);
        apply_transition(AP_.transpose(), Pp_);
        Pp_ += Q_;
    }

    // The smoothed moments (m_s_, P_s_) of step k from those of step k+1, the filtered moments
    // of step k being in slot j.
    void smooth(std::int64_t k, std::int64_t j, std::int64_t steps)
    {
        const Eigen::Map<const Vec> m(slot(j), D_);
        const Eigen::Map<const Mat> P(slot(j) + D_, D_, D_);
        if (k == steps - 1) {
            m_s_ = m;
            P_s_ = P;
            return;
        }
        const double dt = steps_.x[k + 1] - steps_.x[k];
        if (dt == 0) return;  // the same state: its smoothed moments carry over
        predict(dt, m, P);
        gain_transposed();
        // m_s = m + G (m_s' - mp), P_s = P + G (P_s' - Pp) G', with G' in Gt_.
        u_ = m_s_ - mp_;
        m_s_ = m;
        m_s_.noalias() += Gt_.transpose() * u_;
        P_s_ -= Pp_;
        AP_.noalias() = P_s_ * Gt_;
        P_s_ = P;
        P_s_.noalias() += Gt_.transpose() * AP_;
        P_s_ = 0.5 * (P_s_ + P_s_.transpose()).eval();
    }

    // Gt_ = G' = Pp^-1 A P, the smoother gain transposed, with A P in AP_. Where Pp is (nearly)
    // singular, the minimum-norm solution: A P has no component in Pp's null space.
    void gain_transposed()
    {
        llt_.compute(Pp_);
        bool well_posed = llt_.info() == Eigen::Success;
        if (well_posed) {
            const auto pivots = llt_.matrixLLT().diagonal();
            for (int i = 0; i < D_ && well_posed; ++i)
                well_posed = pivots(i) * pivots(i) > pivot_ratio_floor * Pp_(i, i);
        }
        if (well_posed) {
            Gt_ = llt_.solve(AP_);
            return;
        }
        pseudo_inverse_solve();
    }

    // Gt_ = pinv(Pp) AP_, on Pp scaled to a unit diagonal so that the cut-off is relative to
    // each coordinate's own variance.
    void pseudo_inverse_solve()
    {
        const Vec d = Pp_.diagonal();
        Vec scale = Vec::Zero(D_);
        for (int i = 0; i < D_; ++i) scale(i) = d(i) > 0 ? 1 / std::sqrt(d(i)) : 0;
        const Mat C = scale.asDiagonal() * Pp_ * scale.asDiagonal();
        const Eigen::SelfAdjointEigenSolver<Mat> eig(C);
        const Vec lambda = eig.eigenvalues();
        const double cut = std::numeric_limits<double>::epsilon() * D_ *
                           std::max(1.0, lambda.cwiseAbs().maxCoeff());
        Vec inv = Vec::Zero(D_);
        for (int i = 0; i < D_; ++i) inv(i) = lambda(i) > cut ? 1 / lambda(i) : 0;
        const Mat Cplus = eig.eigenvectors() * inv.asDiagonal() * eig.eigenvectors().transpose();
        Gt_ = scale.asDiagonal() * Cplus * scale.asDiagonal() * AP_;
    }

    ComposedModel& model_;
    const TermOrigins& origins_;
    const Observations& data_;
    const MergedSteps& steps_;
    double noise_;
    int D_;
    RowVectorN<N> H_, H_selected_;
    Mat A_, Q_, AP_, Pp_, Gt_, P_s_;
    Vec mp_, u_, m_s_;
    Eigen::LLT<Mat> llt_;
    std::vector<double> stored_, checkpoints_;
    std::int64_t per_step_ = 0;
    std::uint64_t assembled_ = ~std::uint64_t{0};
};

template <int N>
bool run(ComposedModel& model, const TermOrigins& origins, const double* theta,
         const Observations& data, const std::vector<int>& parts, const MergedSteps& steps,
         const Predictions& out, std::int64_t stored_doubles)
{
    Smoother<N> smoother(model, origins, theta, data, parts, steps);
    return smoother.run(out, stored_doubles);
}

template <int... Ns>
bool run_fixed(int D, std::integer_sequence<int, Ns...>, ComposedModel& model,
               const TermOrigins& origins, const double* theta, const Observations& data,
               const std::vector<int>& parts, const MergedSteps& steps, const Predictions& out,
               std::int64_t stored_doubles)
{
    bool ok = true;
    const bool done =
        ((D == Ns + 1
              ? (ok = run<Ns + 1>(model, origins, theta, data, parts, steps, out, stored_doubles),
                 true)
              : false) ||
         ...);
    return done ? ok
                : run<Eigen::Dynamic>(model, origins, theta, data, parts, steps, out,
                                      stored_doubles);
}

}  // namespace

TermOrigins term_origins(const ParsedModel& parsed)
{
    TermOrigins o;
    const bool sum = parsed.root.code == kSum;
    const std::vector<Node> root_alone{parsed.root};
    const std::vector<Node>& parts = sum ? parsed.root.parts : root_alone;
    o.part_count = static_cast<int>(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const std::size_t before = o.stationary.size();
        append_terms(parts[p], o.stationary);
        o.part.insert(o.part.end(), o.stationary.size() - before, static_cast<int>(p));
    }
    return o;
}

void model_posterior(ComposedModel& model, const TermOrigins& origins, const double* theta,
                     const Observations& data, const std::vector<int>& parts,
                     const Predictions& out, std::int64_t stored_doubles)
{
    if (origins.part.size() != model.terms().size())
        throw ModelError("the term origins do not belong to this model");
    for (const int p : parts)
        if (p < 0 || p >= origins.part_count)
            throw ModelError("part " + std::to_string(p + 1) +
                             " is not a top-level part of the "
                             "model (it has " +
                             std::to_string(origins.part_count) + ")");
    const MergedSteps steps = merge(data, out);
    const bool ok = run_fixed(model.dim(), std::make_integer_sequence<int, max_fixed_dim>(), model,
                              origins, theta, data, parts, steps, out, stored_doubles);
    if (!ok) {
        std::fill(out.mean, out.mean + out.count, std::numeric_limits<double>::quiet_NaN());
        std::fill(out.variance, out.variance + out.count, std::numeric_limits<double>::quiet_NaN());
    }
}

}  // namespace markovgp::model
