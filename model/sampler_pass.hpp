// The sampler's pass at one state size: the read chain smoothed into conditional factors, then
// paths drawn from the last read back. Included only by the size units in model/sizes/.
#pragma once

#include "core/normal_stream.hpp"
#include "model/read_chain.hpp"
#include "model/size_passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace markovgp::model::chain {

// A pivot of the conditional covariance, scaled by the coordinate's smoothed variance, at or
// below this is taken for zero: the direction keeps at most this fraction of the variance the
// coordinate has in the posterior, far below what a sample shows.
constexpr double conditional_pivot_floor = 1e-12;

// Turns conditional covariances B (D x D, symmetric, positive semi-definite up to rounding) into
// factors F with F F' = B, leaving out the directions B gives no variance: a Cholesky
// factorisation with diagonal pivoting on B scaled by the smoothed standard deviations of the
// state (which bound B's), stopped once the remaining pivots reach conditional_pivot_floor.
//
// A coordinate the next state fixes (a trend has no process noise) keeps in B only rounding,
// which need not be positive semi-definite: its diagonal can be far below its off-diagonal
// entries squared over the other diagonal. Measured on its own diagonal that rounding would pass
// for a whole direction and its pivot column reach any size. So the scale is the smoothed
// variance, and each column entry is held to what the remaining diagonal allows (exact for a
// positive semi-definite B): a path never gets more variance in a coordinate than B gives it.
// F's columns past B's rank are zero.
template <int N>
class ConditionalFactor {
public:
    using Vec = VectorN<N>;
    using Mat = MatrixN<N>;

    explicit ConditionalFactor(int D) : scale_(D), column_(D), W_(D, D), F_(D, D) {}

    // B: D x D, B on entry, F on return; smoothed: the smoothed covariance of the same state.
    template <class M>
    void factor_in_place(M&& B, const Mat& smoothed)
    {
        const int D = static_cast<int>(B.rows());
        excess_ = 0;
        if (!B.allFinite() || !smoothed.allFinite()) {
            B.setConstant(std::numeric_limits<double>::quiet_NaN());
            W_.setZero(D, D);
            return;
        }
        for (int i = 0; i < D; ++i) scale_(i) = smoothed(i, i) > 0 ? std::sqrt(smoothed(i, i)) : 0;
        for (int j = 0; j < D; ++j)
            for (int i = 0; i < D; ++i)
                W_(i, j) = scale_(i) > 0 && scale_(j) > 0 ? B(i, j) / (scale_(i) * scale_(j)) : 0;
        F_.setZero(D, D);
        for (int k = 0; k < D; ++k) {
            int p = 0;
            const double pivot = W_.diagonal().maxCoeff(&p);
            if (!(pivot > conditional_pivot_floor)) break;
            column_ = W_.col(p) / std::sqrt(pivot);
            for (int i = 0; i < D; ++i) {
                const double room = std::max(W_(i, i), 0.0), most = std::sqrt(room);
                excess_ = std::max(excess_, column_(i) * column_(i) - room);
                column_(i) = std::clamp(column_(i), -most, most);
            }
            F_.col(k) = column_;
            W_.noalias() -= column_ * column_.transpose();
            W_.row(p).setZero();  // exactly, so that p is not chosen again
            W_.col(p).setZero();
        }
        B = scale_.asDiagonal() * F_;
    }

    // How far the last B was from positive semi-definite, as a share of the smoothed variance:
    // the most a column entry's square exceeded the diagonal left to it, or a variance left out
    // fell below zero. Rounding for a positive semi-definite B.
    double indefiniteness() const { return std::max(excess_, -W_.diagonal().minCoeff()); }

private:
    Vec scale_, column_;
    Mat W_, F_;
    double excess_ = 0;
};

// Prepares the chain for drawing: the last read's map becomes its smoothed Gaussian (mean
// a + G m_end, covariance B + G P_end G', gain 0), and every B its factor. The smoothed
// covariances P_s,r = B_r + G_r P_s,r+1 G_r' are carried down alongside, as the factors' scale.
// With read_x (the input of each read), sites of either sign: each smoothed covariance and
// each conditional one must be positive semi-definite, so that the paths are the posterior's.
template <int N>
void prepare_draws(ReadChain<N>& c, const std::vector<double>* read_x = nullptr)
{
    if (c.size == 0) return;
    const std::int64_t last = c.size - 1;
    VectorN<N> mean = c.a(last);
    mean.noalias() += c.G(last) * c.m_end;
    MatrixN<N> GP(c.D, c.D), next(c.D, c.D);
    GP.noalias() = c.G(last) * c.P_end;
    MatrixN<N> smoothed = c.B(last);
    smoothed.noalias() += GP * c.G(last).transpose();
    smoothed = (0.5 * (smoothed + smoothed.transpose())).eval();
    c.a(last) = mean;
    c.B(last) = smoothed;
    c.G(last).setZero();
    ConditionalFactor<N> factor(c.D);
    for (std::int64_t r = last; r >= 0; --r) {
        if (r < last) {
            GP.noalias() = c.G(r) * smoothed;
            next = c.B(r);
            next.noalias() += GP * c.G(r).transpose();
            smoothed = 0.5 * (next + next.transpose());
        }
        if (read_x) require_proper(smoothed, (*read_x)[static_cast<std::size_t>(r)]);
        factor.factor_in_place(c.B(r), smoothed);
        if (read_x && factor.indefiniteness() > improper_variance_ratio)
            improper_posterior((*read_x)[static_cast<std::size_t>(r)]);
    }
}

// first[r] .. first[r + 1] - 1: the positions in order.by_value of the test inputs reading r.
inline std::vector<std::int64_t> reader_ranges(const TestOrder& order, std::int64_t R)
{
    std::vector<std::int64_t> first(static_cast<std::size_t>(R + 1), 0);
    const auto M = static_cast<std::int64_t>(order.read.size());
    std::int64_t j = 0;
    for (std::int64_t r = 0; r <= R; ++r) {
        first[static_cast<std::size_t>(r)] = j;
        while (j < M && order.read[static_cast<std::size_t>(j)] == r) ++j;
    }
    return first;
}

// One path into `column` (M values in the order of the test inputs): from the last read back,
// x_r = a_r + G_r x_{r+1} + F_r z with D fresh normals z per read.
template <int N>
void draw_path(ReadChain<N>& c, const TestOrder& order, const std::vector<std::int64_t>& first,
               const Rows<N>& rows, NormalStream& normals, double* column)
{
    VectorN<N> next = VectorN<N>::Zero(c.D), state(c.D), z(c.D);
    for (std::int64_t r = c.size - 1; r >= 0; --r) {
        for (int i = 0; i < c.D; ++i) z(i) = normals.next_normal();
        state = c.a(r);
        state.noalias() += c.G(r) * next;
        state.noalias() += c.B(r) * z;  // B(r) holds the factor F_r
        for (std::int64_t j = first[static_cast<std::size_t>(r)];
             j < first[static_cast<std::size_t>(r + 1)]; ++j) {
            const std::int64_t i = order.by_value[static_cast<std::size_t>(j)];
            column[i] = rows.row[rows.of(i)].dot(state);
        }
        next = state;
    }
}

template <int N>
bool ChainPasses<N>::sample(ComposedModel& model, const double* theta,
                            const ObservationModel& sites, const RowVector (&h)[2],
                            const PathRequest& request)
{
    ReadChain<N> c;
    TestOrder order;
    ChainBuilder<N> builder(model, theta, sites);
    if (!builder.run(request.x, request.count, c, order)) return false;
    const std::vector<std::int64_t> first = reader_ranges(order, c.size);
    if (sites.signed_variances()) {
        std::vector<double> read_x(static_cast<std::size_t>(c.size));
        for (std::int64_t r = 0; r < c.size; ++r)
            read_x[static_cast<std::size_t>(r)] =
                request.x[order.by_value[static_cast<std::size_t>(first[r])]];
        prepare_draws(c, &read_x);
    } else {
        prepare_draws(c);
    }
    Rows<N> rows;
    rows.row[0] = h[0];
    rows.row[1] = h[1];
    rows.derivative = request.derivative;
    NormalStream normals(request.seed);
    for (std::int64_t s = 0; s < request.paths; ++s)
        draw_path(c, order, first, rows, normals, request.out + s * request.count);
    return true;
}
}  // namespace markovgp::model::chain
