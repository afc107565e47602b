// The posterior pass at one state size: the read chain smoothed back, then the moments (and
// covariance) at the test inputs. Included only by the size units in model/sizes/.
#pragma once

#include "model/read_chain.hpp"
#include "model/size_passes.hpp"

#include <cstdint>
#include <vector>

namespace markovgp::model::chain {

// Smoothed moments at every read step from the last back: P_s,r written over B_r.
template <int N>
void smooth_reads(ReadChain<N>& c, std::vector<double>& means)
{
    using Vec = VectorN<N>;
    using Mat = MatrixN<N>;
    Vec m = c.m_end, next_m(c.D);
    Mat P = c.P_end, GP(c.D, c.D);
    means.resize(static_cast<std::size_t>(c.size * c.D));
    for (std::int64_t r = c.size - 1; r >= 0; --r) {
        next_m = c.a(r);
        next_m.noalias() += c.G(r) * m;
        m = next_m;
        GP.noalias() = c.G(r) * P;
        P = c.B(r);
        P.noalias() += GP * c.G(r).transpose();
        P = (0.5 * (P + P.transpose())).eval();
        c.B(r) = P;
        Eigen::Map<Vec>(means.data() + r * c.D, c.D) = m;
    }
}

// out(:, :) = Cov(h_i x_r, h_j x_q) over the test inputs: for each read r, Cov(x_q, x_r) =
// G_q ... G_{r-1} P_s,r for q < r and P_s,q G_{q-1}' ... G_r' for q > r, so P_s,r h' is carried
// down by v <- G_q v and h up by w <- w G_q, O(R D^2) per read and row kind.
template <int N>
void write_covariance(ReadChain<N>& c, const TestOrder& order, const Rows<N>& rows, std::int64_t M,
                      double* out)
{
    using Vec = VectorN<N>;
    using Row = RowVectorN<N>;
    const std::int64_t R = c.size;
    const int kinds = rows.derivative ? 2 : 1;
    std::vector<Vec> Ph[2];  // P_s,r h' per row kind
    for (int k = 0; k < kinds; ++k) {
        Ph[k].resize(static_cast<std::size_t>(R));
        for (std::int64_t r = 0; r < R; ++r) Ph[k][r] = c.B(r) * rows.row[k].transpose();
    }
    // column[kind of the row][q]: the covariance of read q's row kind with the column's.
    std::vector<double> column[2];
    for (int k = 0; k < kinds; ++k) column[k].resize(static_cast<std::size_t>(R));
    Vec v(c.D), next_v(c.D);
    Row w(c.D), next_w(c.D);
    std::int64_t first = 0;  // into order, the first test input reading r
    for (std::int64_t r = 0; r < R; ++r) {
        std::int64_t last = first;
        while (last < M && order.read[last] == r) ++last;
        for (int kc = 0; kc < kinds; ++kc) {
            bool needed = false;
            for (std::int64_t j = first; j < last; ++j) needed |= rows.of(order.by_value[j]) == kc;
            if (!needed) continue;
            const Row& h = rows.row[kc];
            for (int k = 0; k < kinds; ++k) column[k][r] = rows.row[k].dot(Ph[kc][r]);
            v = Ph[kc][r];
            for (std::int64_t q = r - 1; q >= 0; --q) {
                next_v.noalias() = c.G(q) * v;
                v = next_v;
                for (int k = 0; k < kinds; ++k) column[k][q] = rows.row[k].dot(v);
            }
            w = h;
            for (std::int64_t q = r + 1; q < R; ++q) {
                next_w.noalias() = w * c.G(q - 1);
                w = next_w;
                for (int k = 0; k < kinds; ++k) column[k][q] = w.dot(Ph[k][q]);
            }
            for (std::int64_t j = first; j < last; ++j) {
                if (rows.of(order.by_value[j]) != kc) continue;
                double* col = out + order.by_value[j] * M;
                for (std::int64_t t = 0; t < M; ++t) {
                    const std::int64_t i = order.by_value[t];
                    col[i] = column[rows.of(i)][order.read[t]];
                }
            }
        }
        first = last;
    }
}

template <int N>
bool ChainPasses<N>::posterior(ComposedModel& model, const double* theta,
                               const ObservationModel& sites, const RowVector (&h)[2],
                               const Predictions& out)
{
    ReadChain<N> c;
    TestOrder order;
    ChainBuilder<N> builder(model, theta, sites);
    if (!builder.run(out.x, out.count, c, order)) return false;
    std::vector<double> means;
    smooth_reads(c, means);
    Rows<N> rows;
    rows.row[0] = h[0];
    rows.row[1] = out.derivative ? h[1] : h[0];
    rows.derivative = out.derivative;
    for (std::int64_t j = 0; j < out.count; ++j) {
        const std::int64_t r = order.read[j], i = order.by_value[j];
        const RowVectorN<N>& row = rows.row[rows.of(i)];
        if (sites.signed_variances()) require_proper(c.B(r), out.x[i]);
        out.mean[i] = row.dot(Eigen::Map<const VectorN<N>>(means.data() + r * c.D, c.D));
        out.variance[i] = (row * c.B(r)).dot(row);
    }
    if (out.covariance) write_covariance(c, order, rows, out.count, out.covariance);
    return true;
}

}  // namespace markovgp::model::chain
