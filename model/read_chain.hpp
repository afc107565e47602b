// The smoothing distribution of a composed model's state at the steps the test inputs read, as a
// backward Markov chain: the posterior commands (model_posterior.cpp, model_sampler.cpp) share it.
//
// The test inputs are merged into the sorted training inputs as unobserved steps and a Kalman
// filter runs forward over the merged sequence. The Rauch-Tung-Striebel smoother's step from
// k + 1 back to k is affine in the next step's state, x_k | x_{k+1}, y ~ N(a_k + G_k x_{k+1}, B_k)
// with G_k = P_k A' Pp_{k+1}^-1, a_k = m_k - G_k mp_{k+1} and B_k = P_k - G_k A P_k, and
// everything in it is known once the filter has reached k + 1. So the forward pass folds these
// steps into one affine map per stretch between consecutive read steps (a = a + G_acc a_k,
// B = B + G_acc B_k G_acc', G_acc = G_acc G_k) and keeps only those: O(D^2) per read step, none
// per training step, and the backward pass visits the read steps alone.
#pragma once

#include "model/composed_model.hpp"
#include "model/filter_step.hpp"
#include "model/model_posterior.hpp"
#include "model/observation_model.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

namespace markovgp::model::chain {

// A pivot of the predicted covariance's Cholesky factor below this fraction of its diagonal
// entry marks a direction the model leaves (nearly) without uncertainty; the smoother gain then
// comes from a pseudo-inverse instead.
constexpr double pivot_ratio_floor = 1e-12;

// Once every entry of a stretch's accumulated gain is below this, later steps change its start
// by nothing a double holds: the gain is set to zero and the stretch's remaining steps skipped.
constexpr double negligible_gain = 1e-300;

// Under sites of either sign the posterior is proper only where K^-1 + R^-1 is positive
// definite, which the passes cannot see beforehand: a smoothed state variance below this
// fraction of the state's largest one (in magnitude) shows that it is not, where rounding
// leaves a fixed coordinate some 1e-16 of it.
constexpr double improper_variance_ratio = 1e-9;

// Throws where the smoothed covariance P of the state at test input x has a negative variance:
// sites of either sign (a likelihood's, given as per-point variances) whose posterior is not a
// distribution.
[[noreturn]] inline void improper_posterior(double x)
{
    char at[32];
    std::snprintf(at, sizeof at, "%.6g", x);
    throw ModelError("pointvar",
                     std::string("the sites' posterior is not proper: its variance at the test "
                                 "input ") +
                         at +
                         " is negative (sites of either sign must leave the prior's precision "
                         "plus theirs positive definite)");
}
template <class M>
void require_proper(const M& P, double x)
{
    const double largest = P.diagonal().cwiseAbs().maxCoeff();
    if (!(P.diagonal().minCoeff() >= -improper_variance_ratio * largest && P.allFinite()))
        improper_posterior(x);
}

// The test inputs by value and the read step each reads.
struct TestOrder {
    std::vector<std::int64_t> by_value;  // M: the test inputs' indices, sorted by value
    std::vector<std::int64_t> read;      // M: the read step test input by_value[j] reads
};

// For read step r (in order), x_r | x_{r+1}, y ~ N(a_r + G_r x_{r+1}, B_r), where x_R is the
// state at the last merged step, x_R | y ~ N(m_end, P_end) (the filter's last moments).
template <int N>
struct ReadChain {
    using Vec = VectorN<N>;
    using Mat = MatrixN<N>;
    int D = 0;
    std::int64_t size = 0;     // R, the read steps
    std::vector<double> maps;  // R x (D + 2 D^2): a, G, B
    Vec m_end;
    Mat P_end;

    std::int64_t stride() const { return std::int64_t{D} + 2 * std::int64_t{D} * D; }
    Eigen::Map<Vec> a(std::int64_t r) { return {maps.data() + r * stride(), D}; }
    Eigen::Map<Mat> G(std::int64_t r) { return {maps.data() + r * stride() + D, D, D}; }
    Eigen::Map<Mat> B(std::int64_t r)
    {
        return {maps.data() + r * stride() + D + std::int64_t{D} * D, D, D};
    }
};

// The observation row of each test input: row[0] for values, row[1] for derivatives.
template <int N>
struct Rows {
    RowVectorN<N> row[2];
    const bool* derivative = nullptr;  // per test input, or null
    int of(std::int64_t i) const { return derivative && derivative[i] ? 1 : 0; }
};

template <int N>
class ChainBuilder {
public:
    using Vec = VectorN<N>;
    using Mat = MatrixN<N>;

    // The model takes theta before its observation row is read; the sites stay in their own
    // units (a unit of 1).
    ChainBuilder(ComposedModel& model, const double* theta, const ObservationModel& sites)
        : model_(model),
          sites_(sites),
          data_(sites_.data()),
          D_(model.dim()),
          H_((model_.set_params(theta), model_.observation())),
          step_(model_),
          llt_(model.dim()),
          signed_(sites.signed_variances())
    {
        for (Mat* M : {&AP_, &Pp_, &Gt_, &P_, &Bk_, &acc_G_, &acc_B_, &work_}) M->setZero(D_, D_);
        for (Vec* v : {&m_, &mp_, &u_, &acc_a_}) v->setZero(D_);
    }

    // Filters the training inputs merged with the test inputs xs (M values, any order) into
    // `chain` and `order`; false where an innovation variance is not positive and finite (under
    // signed sites: where it vanishes to within rounding or is not finite).
    bool run(const double* xs, std::int64_t M, ReadChain<N>& chain, TestOrder& order)
    {
        chain.D = D_;
        chain.size = 0;
        chain.maps.clear();
        order.by_value.resize(static_cast<std::size_t>(M));
        std::iota(order.by_value.begin(), order.by_value.end(), std::int64_t{0});
        std::stable_sort(order.by_value.begin(), order.by_value.end(),
                         [&](std::int64_t a, std::int64_t b) { return xs[a] < xs[b]; });
        order.read.resize(static_cast<std::size_t>(M));

        const std::int64_t T = data_.count;
        std::int64_t i = 0, j = 0;
        bool any_step = false, open = false;
        double x_last = 0;
        while (i < T || j < M) {
            // Ties put the training input first, so that its observation is in the state read.
            // A test input at the position of the step before it reads that step.
            if (j < M && (i == T || xs[order.by_value[j]] < data_.x[i])) {
                const double xt = xs[order.by_value[j]];
                if (!any_step || x_last != xt) {
                    advance(any_step, x_last, xt, open);
                    any_step = true;
                    x_last = xt;
                    if (open) close(chain);
                    open_stretch();
                    open = true;
                } else if (!open || !stretch_fresh_) {
                    if (open) close(chain);
                    open_stretch();
                    open = true;
                }
                order.read[static_cast<std::size_t>(j++)] = chain.size;
            } else {
                advance(any_step, x_last, data_.x[i], open);
                any_step = true;
                x_last = data_.x[i];
                if (!update(i++)) return false;
                stretch_fresh_ = false;
            }
        }
        if (open) close(chain);
        chain.m_end = m_;
        chain.P_end = P_;
        return true;
    }

private:
    // A new merged step at x from the filtered moments of the step at x_last (none when `first`).
    void advance(bool has_previous, double x_last, double x, bool open)
    {
        if (!has_previous) {
            start(x);
            return;
        }
        const double dt = x - x_last;
        if (dt == 0) return;  // the same state: the fold is the identity
        predict(dt);
        if (open && !decayed_) fold();
        m_ = mp_;
        P_ = Pp_;
        stretch_fresh_ = false;
    }

    bool update(std::int64_t i)
    {
        if (!sites_.observed(i)) return true;
        const Site site = sites_.site(i);
        const Innovation in = innovate(H_, site, m_, P_, u_);
        if (!(signed_ ? in.valid_signed(site.variance) : in.valid())) return false;
        condition(in, u_, m_, P_);
        return true;
    }

    void open_stretch()
    {
        acc_a_.setZero(D_);
        acc_G_.setIdentity(D_, D_);
        acc_B_.setZero(D_, D_);
        decayed_ = false;
        stretch_fresh_ = true;
    }

    void close(ReadChain<N>& chain)
    {
        chain.maps.resize(static_cast<std::size_t>((chain.size + 1) * chain.stride()));
        const std::int64_t r = chain.size++;
        chain.a(r) = acc_a_;
        chain.G(r) = acc_G_;
        chain.B(r) = 0.5 * (acc_B_ + acc_B_.transpose());
    }

    // The smoother step of the previous merged step (filtered m_, P_; mp_, AP_, Pp_ predicted
    // from them) folded into the open stretch.
    void fold()
    {
        gain_transposed();
        u_ = m_;
        u_.noalias() -= Gt_.transpose() * mp_;  // a_k
        Bk_ = P_;
        Bk_.noalias() -= Gt_.transpose() * AP_;  // B_k
        acc_a_.noalias() += acc_G_ * u_;
        work_.noalias() = acc_G_ * Bk_;
        acc_B_.noalias() += work_ * acc_G_.transpose();
        work_.noalias() = acc_G_ * Gt_.transpose();
        acc_G_ = work_;
        if (!(acc_G_.cwiseAbs().maxCoeff() >= negligible_gain)) {
            acc_G_.setZero(D_, D_);
            decayed_ = true;
        }
    }

    // The prior at the first step, at x. A non-stationary term's initial covariance holds at the
    // first training input; a step before it is carried back there through the inverse
    // transition, which is exact for the deterministic dynamics such terms have.
    void start(double x)
    {
        step_.start(m_, P_);
        const double origin = data_.count > 0 ? data_.x[0] : x;
        const double back = origin - x;
        if (!(back > 0)) return;
        model_.step(back, false);
        for (std::size_t t = 0; t < model_.terms().size(); ++t) {
            const Term& term = model_.terms()[t];
            if (term.stationary) continue;
            const Matrix& P0 = model_.initial(static_cast<int>(t)).P;
            auto block = P_.block(term.offset, term.offset, term.dim, term.dim);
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

    // mp_ = A m_, AP_ = A P_, Pp_ = A P_ A' + Q over the gap dt.
    void predict(double dt)
    {
        step_.over(dt, false);
        step_.predict(m_, P_, mp_, AP_, Pp_);
    }

    // Gt_ = G' = Pp^-1 A P, the smoother gain transposed, with A P in AP_. Where Pp is (nearly)
    // singular, the minimum-norm solution: A P has no component in Pp's null space. Sites of
    // either sign can leave Pp indefinite (the filter's moments are then not a distribution,
    // though the smoothed ones are): its inverse is the same algebra, by the pseudo-inverse too.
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
            if constexpr (N == Eigen::Dynamic)
                Gt_ = llt_.solve(AP_);
            else
                solve_by_factor(llt_.matrixLLT(), AP_, Gt_);
            return;
        }
        pseudo_inverse_solve();
    }

    // X = (L L')^-1 B by substitution, for compile-time sizes: the library's solve with a matrix
    // right-hand side takes its blocked kernel, which at these sizes costs more than the sums.
    static void solve_by_factor(const Mat& L, const Mat& B, Mat& X)
    {
        X = B;
        for (int c = 0; c < N; ++c) {
            for (int i = 0; i < N; ++i) {  // L y = b
                double v = X(i, c);
                for (int j = 0; j < i; ++j) v -= L(i, j) * X(j, c);
                X(i, c) = v / L(i, i);
            }
            for (int i = N - 1; i >= 0; --i) {  // L' x = y
                double v = X(i, c);
                for (int j = i + 1; j < N; ++j) v -= L(j, i) * X(j, c);
                X(i, c) = v / L(i, i);
            }
        }
    }

    // Gt_ = pinv(Pp) AP_, on Pp scaled to a unit diagonal so that the cut-off is relative to
    // each coordinate's own variance (its magnitude, and eigenvalues of either sign kept, under
    // signed sites).
    void pseudo_inverse_solve()
    {
        const Vec d = signed_ ? Vec(Pp_.diagonal().cwiseAbs()) : Vec(Pp_.diagonal());
        Vec scale = Vec::Zero(D_);
        for (int i = 0; i < D_; ++i) scale(i) = d(i) > 0 ? 1 / std::sqrt(d(i)) : 0;
        const Mat C = scale.asDiagonal() * Pp_ * scale.asDiagonal();
        const Eigen::SelfAdjointEigenSolver<Mat> eig(C);
        const Vec lambda = eig.eigenvalues();
        const double cut = std::numeric_limits<double>::epsilon() * D_ *
                           std::max(1.0, lambda.cwiseAbs().maxCoeff());
        Vec inv = Vec::Zero(D_);
        for (int i = 0; i < D_; ++i)
            inv(i) = (signed_ ? std::abs(lambda(i)) : lambda(i)) > cut ? 1 / lambda(i) : 0;
        const Mat Cplus = eig.eigenvectors() * inv.asDiagonal() * eig.eigenvectors().transpose();
        Gt_ = scale.asDiagonal() * Cplus * scale.asDiagonal() * AP_;
    }

    ComposedModel& model_;
    ObservationModel sites_;
    const Observations& data_;
    int D_;
    ObservationRow<N> H_;
    FilterStep<N> step_;
    Mat AP_, Pp_, Gt_, P_, Bk_, acc_G_, acc_B_, work_;
    Vec m_, mp_, u_, acc_a_;
    Eigen::LLT<Mat> llt_;
    bool signed_ = false;  // site variances of either sign (ObservationModel::signed_variances)
    bool decayed_ = false;
    // True while the open stretch starts at the current step, which has nothing to fold yet.
    bool stretch_fresh_ = false;
};

}  // namespace markovgp::model::chain
