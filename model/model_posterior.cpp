#include "model/model_posterior.hpp"

#include "model/kernels/kernels.hpp"
#include "model/size_passes.hpp"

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
            throw ModelError("part", "part " + std::to_string(p + 1) +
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
            throw ModelError("derivative",
                             std::string(rows[t].underivable) +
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
        throw ModelError(
            "xs", "the covariance of more than " + std::to_string(max_covariance_inputs) +
                      " test inputs is not given (there are " + std::to_string(out.count) + ")");
    const bool any_derivative =
        out.derivative &&
        std::any_of(out.derivative, out.derivative + out.count, [](bool d) { return d; });
    RowVector h[2];
    h[0] = selected_observation(model, origins, theta, parts, false);
    h[1] = any_derivative ? selected_observation(model, origins, theta, parts, true) : h[0];
    const bool ok = with_state_size(model.dim(), [&](auto size) {
        return chain::ChainPasses<decltype(size)::value>::posterior(model, origins, theta, data, h,
                                                                    out);
    });
    if (!ok) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill(out.mean, out.mean + out.count, nan);
        std::fill(out.variance, out.variance + out.count, nan);
        if (out.covariance) std::fill(out.covariance, out.covariance + out.count * out.count, nan);
    }
}

}  // namespace markovgp::model
