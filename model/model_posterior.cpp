#include "model/model_posterior.hpp"

#include "model/kernels/kernels.hpp"
#include "model/read_chain.hpp"

#include <unsupported/Eigen/KroneckerProduct>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace markovgp::model {

namespace {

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

// A term's observation row h and derivative row h F.
struct TermRows {
    RowVector h, hF;
    const char* underivable = nullptr;  // a factor's kernel without a derivative, if any
};

// The rows of the terms `node` expands into, in ComposedModel's order (model/composed_model.cpp:
// a product's terms run over its first part's terms outermost). Scale factors scale the
// covariance, not the rows.
void append_rows(const Node& node, const double* theta, std::vector<TermRows>& out)
{
    if (node.code == kSum || node.code == kScale) {
        for (const Node& part : node.parts) append_rows(part, theta, out);
    } else if (node.code == kProduct) {
        std::vector<TermRows> product;
        append_rows(node.parts[0], theta, product);
        for (std::size_t p = 1; p < node.parts.size(); ++p) {
            std::vector<TermRows> part, next;
            append_rows(node.parts[p], theta, part);
            for (const TermRows& a : product)
                for (const TermRows& b : part) {
                    TermRows t;
                    t.h = Eigen::kroneckerProduct(a.h, b.h);
                    t.hF = Eigen::kroneckerProduct(a.hF, b.h);
                    t.hF += Eigen::kroneckerProduct(a.h, b.hF);
                    t.underivable = a.underivable ? a.underivable : b.underivable;
                    next.push_back(std::move(t));
                }
            product.swap(next);
        }
        out.insert(out.end(), product.begin(), product.end());
    } else {
        const std::unique_ptr<Leaf> leaf = make_leaf(node.code, node.option);
        leaf->set_params(theta + node.first_param);
        for (int b = 0; b < leaf->block_count(); ++b) {
            const int d = leaf->block_dim(b);
            TermRows t{RowVector(d), RowVector(d), leaf->differentiable() ? nullptr : leaf->name()};
            Matrix P0(d, d), F(d, d);
            leaf->initial(b, t.h, P0, nullptr);
            leaf->drift(b, F);
            t.hF = t.h * F;
            out.push_back(std::move(t));
        }
    }
}

template <int N>
using Chain = chain::ReadChain<N>;

// Smoothed moments at every read step from the last back: P_s,r written over B_r.
template <int N>
void smooth_reads(Chain<N>& c, std::vector<double>& means)
{
    using Vec = chain::VectorN<N>;
    using Mat = chain::MatrixN<N>;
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

template <int N>
using Rows = chain::Rows<N>;

// out(:, :) = Cov(h_i x_r, h_j x_q) over the test inputs: for each read r, Cov(x_q, x_r) =
// G_q ... G_{r-1} P_s,r for q < r and P_s,q G_{q-1}' ... G_r' for q > r, so P_s,r h' is carried
// down by v <- G_q v and h up by w <- w G_q, O(R D^2) per read and row kind.
template <int N>
void write_covariance(Chain<N>& c, const chain::TestOrder& order, const Rows<N>& rows,
                      std::int64_t M, double* out)
{
    using Vec = chain::VectorN<N>;
    using Row = chain::RowVectorN<N>;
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
bool posterior(ComposedModel& model, const TermOrigins& origins, const double* theta,
               const Observations& data, const RowVector (&h)[2], const Predictions& out)
{
    Chain<N> c;
    chain::TestOrder order;
    chain::ChainBuilder<N> builder(model, origins, theta, data);
    if (!builder.run(out.x, out.count, c, order)) return false;
    std::vector<double> means;
    smooth_reads(c, means);
    Rows<N> rows;
    rows.row[0] = h[0];
    rows.row[1] = out.derivative ? h[1] : h[0];
    rows.derivative = out.derivative;
    for (std::int64_t j = 0; j < out.count; ++j) {
        const std::int64_t r = order.read[j], i = order.by_value[j];
        const chain::RowVectorN<N>& row = rows.row[rows.of(i)];
        out.mean[i] = row.dot(Eigen::Map<const chain::VectorN<N>>(means.data() + r * c.D, c.D));
        out.variance[i] = (row * c.B(r)).dot(row);
    }
    if (out.covariance) write_covariance(c, order, rows, out.count, out.covariance);
    return true;
}

}  // namespace

TermOrigins term_origins(const ParsedModel& parsed)
{
    TermOrigins o;
    o.root = parsed.root;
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

RowVector selected_observation(ComposedModel& model, const TermOrigins& origins,
                               const double* theta, const std::vector<int>& parts, bool derivative)
{
    if (origins.part.size() != model.terms().size())
        throw ModelError("the term origins do not belong to this model");
    for (const int p : parts)
        if (p < 0 || p >= origins.part_count)
            throw ModelError("part " + std::to_string(p + 1) +
                             " is not a top-level part of the model (it has " +
                             std::to_string(origins.part_count) + ")");
    std::vector<TermRows> rows;
    if (derivative) append_rows(origins.root, theta, rows);
    model.set_params(theta);
    RowVector h = RowVector::Zero(model.dim());
    for (std::size_t t = 0; t < model.terms().size(); ++t) {
        const Term& term = model.terms()[t];
        if (!parts.empty() && std::find(parts.begin(), parts.end(), origins.part[t]) == parts.end())
            continue;
        if (!derivative) {
            h.segment(term.offset, term.dim) = model.observation().segment(term.offset, term.dim);
            continue;
        }
        if (rows[t].underivable)
            throw ModelError(std::string(rows[t].underivable) +
                             " has no derivative: its paths are not differentiable (part " +
                             std::to_string(origins.part[t] + 1) + ")");
        h.segment(term.offset, term.dim) = rows[t].hF;
    }
    return h;
}

void model_posterior(ComposedModel& model, const TermOrigins& origins, const double* theta,
                     const Observations& data, const std::vector<int>& parts,
                     const Predictions& out)
{
    if (out.covariance && out.count > max_covariance_inputs)
        throw ModelError("the covariance of more than " + std::to_string(max_covariance_inputs) +
                         " test inputs is not given (there are " + std::to_string(out.count) + ")");
    const bool any_derivative =
        out.derivative &&
        std::any_of(out.derivative, out.derivative + out.count, [](bool d) { return d; });
    RowVector h[2];
    h[0] = selected_observation(model, origins, theta, parts, false);
    h[1] = any_derivative ? selected_observation(model, origins, theta, parts, true) : h[0];
    const bool ok = chain::dispatch(model.dim(), [&](auto size) {
        return posterior<decltype(size)::value>(model, origins, theta, data, h, out);
    });
    if (!ok) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill(out.mean, out.mean + out.count, nan);
        std::fill(out.variance, out.variance + out.count, nan);
        if (out.covariance) std::fill(out.covariance, out.covariance + out.count * out.count, nan);
    }
}

}  // namespace markovgp::model
