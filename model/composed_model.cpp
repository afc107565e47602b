#include "model/composed_model.hpp"

#include "model/kernels/kernels.hpp"

#include <unsupported/Eigen/KroneckerProduct>

#include <cstddef>
#include <string>

namespace markovgp::model {

namespace {

// The largest state the engine takes: the filter's working arrays grow with its square.
constexpr int max_state_dim = 256;

double product_of(const std::vector<double>& theta, const std::vector<int>& indices, int skip)
{
    double c = 1;
    for (std::size_t k = 0; k < indices.size(); ++k)
        if (static_cast<int>(k) != skip) c *= theta[indices[k]];
    return c;
}

[[noreturn]] void throw_too_large()
{
    throw ModelError("the model's state has more than " + std::to_string(max_state_dim) +
                     " dimensions (fewer harmonics, terms or a smaller order reduce it)");
}

}  // namespace

// The state dimension of terms: the products of their factors' block dimensions, summed.
std::int64_t ComposedModel::state_dim(const std::vector<Term>& terms) const
{
    std::int64_t total = 0;
    for (const Term& t : terms) {
        std::int64_t d = 1;
        for (const int f : t.factors) d *= leaf_blocks_[f].dim;
        total += d;
    }
    return total;
}

ComposedModel::ComposedModel(const ParsedModel& parsed) : param_count_(parsed.param_count)
{
    if (parsed.root.code == kSum) {
        part_count_ = static_cast<int>(parsed.root.parts.size());
        for (int p = 0; p < part_count_; ++p) {
            const std::size_t first = terms_.size();
            expand(parsed.root.parts[static_cast<std::size_t>(p)], terms_);
            for (std::size_t t = first; t < terms_.size(); ++t) terms_[t].part = p;
        }
    } else {
        expand(parsed.root, terms_);
    }
    for (Term& t : terms_) {
        t.offset = dim_;
        t.dim = 1;
        for (const int f : t.factors) {
            const LeafBlock& lb = leaf_blocks_[f];
            const Leaf& leaf = *leaves_[lb.leaf];
            if (t.factors.size() > 1 && !leaf.stationary())
                throw ModelError(std::string("a ") + leaf.name() +
                                 " kernel cannot be a factor of a product");
            t.stationary = t.stationary && leaf.stationary();
            if (!leaf.differentiable() && t.underivable == nullptr) t.underivable = leaf.name();
            t.dim *= lb.dim;
            for (int j = 0; j < leaves_[lb.leaf]->param_count(); ++j)
                t.params.push_back(leaf_first_param_[lb.leaf] + j);
        }
        t.params.insert(t.params.end(), t.scales.begin(), t.scales.end());
        dim_ += t.dim;
        if (dim_ > max_state_dim) throw_too_large();
    }
    theta_.assign(param_count_, 0.0);
    leaf_values_.resize(leaf_blocks_.size());
    for (std::size_t i = 0; i < leaf_blocks_.size(); ++i) {
        const int d = leaf_blocks_[i].dim;
        const int K = leaves_[leaf_blocks_[i].leaf]->param_count();
        leaf_values_[i].H.resize(d);
        TermValues& v = leaf_values_[i].v;
        v.A.resize(d, d);
        v.Q.resize(d, d);
        v.P.resize(d, d);
        v.dA.assign(K, Matrix(d, d));
        v.dQ.assign(K, Matrix(d, d));
        v.dP.assign(K, Matrix(d, d));
    }
    H_.resize(dim_);
    initial_.resize(terms_.size());
    step_.resize(terms_.size());
    size_folds();
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        const bool own = terms_[t].factors.size() > 1 || !terms_[t].scales.empty();
        values_.push_back(own ? &step_[t] : &leaf_values_[terms_[t].factors[0]].v);
    }
}

void ComposedModel::expand(const Node& node, std::vector<Term>& out)
{
    if (node.code == kSum) {
        for (const Node& part : node.parts) expand(part, out);
    } else if (node.code == kProduct) {
        std::vector<Term> product;
        expand(node.parts[0], product);
        for (std::size_t p = 1; p < node.parts.size(); ++p) {
            std::vector<Term> part, next;
            expand(node.parts[p], part);
            // A product of sums multiplies out: bound its state before forming it, since
            // the terms of a few nested sums would exhaust the memory first.
            if (state_dim(product) * state_dim(part) > max_state_dim) throw_too_large();
            for (const Term& a : product)
                for (const Term& b : part) {
                    Term t = a;
                    t.factors.insert(t.factors.end(), b.factors.begin(), b.factors.end());
                    t.scales.insert(t.scales.end(), b.scales.begin(), b.scales.end());
                    next.push_back(t);
                }
            product.swap(next);
        }
        out.insert(out.end(), product.begin(), product.end());
    } else if (node.code == kScale) {
        std::vector<Term> part;
        expand(node.parts[0], part);
        for (Term& t : part) t.scales.push_back(node.first_param);
        scale_params_.push_back(node.first_param);
        out.insert(out.end(), part.begin(), part.end());
    } else {
        const int leaf = static_cast<int>(leaves_.size());
        leaves_.push_back(make_leaf(node.code, node.option));
        leaf_first_param_.push_back(node.first_param);
        for (int b = 0; b < leaves_.back()->block_count(); ++b) {
            leaf_blocks_.push_back(LeafBlock{leaf, b, leaves_.back()->block_dim(b)});
            Term t;
            t.factors.push_back(static_cast<int>(leaf_blocks_.size()) - 1);
            out.push_back(t);
        }
    }
}

void ComposedModel::set_span(double span)
{
    for (const std::unique_ptr<Leaf>& leaf : leaves_) leaf->set_span(span);
}

void ComposedModel::set_params(const double* theta)
{
    theta_.assign(theta, theta + param_count_);
    // c k with c < 0 is no covariance at all, and c = 0 a kernel of nothing, which a sum would
    // carry as dead state: a fit moves c in its logarithm and never reaches 0.
    for (const int s : scale_params_)
        if (!(theta[s] > 0))
            throw ModelError("scale: the factor c must be positive (hyperparameter " +
                             std::to_string(s + 1) + ")");
    for (std::size_t l = 0; l < leaves_.size(); ++l)
        leaves_[l]->set_params(theta + leaf_first_param_[l]);
    for (std::size_t i = 0; i < leaf_blocks_.size(); ++i) {
        LeafBlockValues& v = leaf_values_[i];
        leaves_[leaf_blocks_[i].leaf]->initial(leaf_blocks_[i].block, v.H, v.v.P, v.v.dP.data());
    }
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        combine(terms_[t], true, initial_[t], true);
        // The term's observation row: the Kronecker product of its factors' rows.
        RowVector h = leaf_values_[terms_[t].factors[0]].H;
        for (std::size_t f = 1; f < terms_[t].factors.size(); ++f) {
            const RowVector next = Eigen::kroneckerProduct(h, leaf_values_[terms_[t].factors[f]].H);
            h = next;
        }
        H_.segment(terms_[t].offset, terms_[t].dim) = h;
        if (!initial_[t].P.allFinite())
            throw ModelError(
                "the model's prior covariance overflows: the variances of a product's "
                "factors multiply to more than 1e308");
    }
    unit_ = 1;
    last_dt_ = -1;
}

const Leaf* ComposedModel::single_leaf() const
{
    if (leaves_.size() != 1 || terms_.size() != 1 || terms_[0].factors.size() != 1 ||
        !terms_[0].scales.empty())
        return nullptr;
    return leaves_[0].get();
}

RowVector ComposedModel::derivative_observation() const
{
    RowVector row(dim_);
    for (const Term& term : terms_) {
        RowVector h, hF;
        for (std::size_t f = 0; f < term.factors.size(); ++f) {
            const LeafBlock& lb = leaf_blocks_[term.factors[f]];
            const RowVector& hf = leaf_values_[term.factors[f]].H;
            Matrix F(lb.dim, lb.dim);
            leaves_[lb.leaf]->drift(lb.block, F);
            const RowVector hfF = hf * F;
            if (f == 0) {
                h = hf;
                hF = hfF;
                continue;
            }
            RowVector next = Eigen::kroneckerProduct(hF, hf);
            next += Eigen::kroneckerProduct(h, hfF);
            hF = next;
            const RowVector next_h = Eigen::kroneckerProduct(h, hf);
            h = next_h;
        }
        row.segment(term.offset, term.dim) = hF;
    }
    return row;
}

double ComposedModel::prior_variance() const
{
    double v = 0;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        const RowVector h = H_.segment(terms_[t].offset, terms_[t].dim);
        v += (h * initial_[t].P * h.transpose())(0, 0);
    }
    return v;
}

void ComposedModel::set_variance_unit(double unit)
{
    if (unit == unit_) return;
    const double factor = unit_ / unit;
    for (TermValues& v : initial_) {
        v.P *= factor;
        for (Matrix& d : v.dP) d *= factor;
    }
    unit_ = unit;
    last_dt_ = -1;  // the next step evaluates anew, in the new unit
}

// The step's Q and dQ of every term, times factor: the leaves evaluate in natural units.
void ComposedModel::scale_step(double factor, bool derivatives)
{
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        TermValues& v = values_[t] == &step_[t] ? step_[t] : leaf_values_[terms_[t].factors[0]].v;
        v.Q *= factor;
        if (derivatives)
            for (Matrix& d : v.dQ) d *= factor;
    }
}

void ComposedModel::evaluate_leaf_blocks(double dt, bool derivatives)
{
    for (std::size_t i = 0; i < leaf_blocks_.size(); ++i) {
        TermValues& v = leaf_values_[i].v;
        leaves_[leaf_blocks_[i].leaf]->step(leaf_blocks_[i].block, dt, v.A, v.Q,
                                            derivatives ? v.dA.data() : nullptr,
                                            derivatives ? v.dQ.data() : nullptr);
    }
}

void ComposedModel::step(double dt, bool derivatives)
{
    if (dt == last_dt_ && (last_derivatives_ || !derivatives)) return;
    evaluate_leaf_blocks(dt, derivatives);
    for (std::size_t t = 0; t < terms_.size(); ++t)
        if (values_[t] == &step_[t]) combine(terms_[t], derivatives, step_[t], false);
    if (unit_ != 1) scale_step(1 / unit_, derivatives);
    ++version_;
    last_dt_ = dt;
    last_derivatives_ = derivatives;
}

namespace {

// out += alpha (X (x) Y), out already (X.rows Y.rows) x (X.cols Y.cols). Plain loops: the
// factors are small (harmonics are 2 x 2), where block expressions cost more than the sums.
void kron_add(Matrix& out, double alpha, const Matrix& X, const Matrix& Y)
{
    const Eigen::Index rx = X.rows(), cx = X.cols(), ry = Y.rows(), cy = Y.cols();
    const Eigen::Index ld = out.rows();
    const double* y = Y.data();
    for (Eigen::Index j = 0; j < cx; ++j)
        for (Eigen::Index i = 0; i < rx; ++i) {
            const double a = alpha * X(i, j);
            if (a == 0) continue;
            double* o = out.data() + (j * cy) * ld + i * ry;
            for (Eigen::Index l = 0; l < cy; ++l)
                for (Eigen::Index k = 0; k < ry; ++k) o[l * ld + k] += a * y[l * ry + k];
        }
}

void kron_set(Matrix& out, const Matrix& X, const Matrix& Y)
{
    out.setZero();
    kron_add(out, 1, X, Y);
}

// Q of a product of stationary factors: Q1 (x) P2 + P1 (x) Q2 - Q1 (x) Q2.
void product_noise(Matrix& out, const Matrix& Q1, const Matrix& P1, const Matrix& Q2,
                   const Matrix& P2)
{
    out.setZero();
    kron_add(out, 1, Q1, P2);
    kron_add(out, 1, P1, Q2);
    kron_add(out, -1, Q1, Q2);
}

void size_values(TermValues& v, int dim, std::size_t derivatives)
{
    v.A.setZero(dim, dim);
    v.Q.setZero(dim, dim);
    v.P.setZero(dim, dim);
    v.dA.assign(derivatives, Matrix::Zero(dim, dim));
    v.dQ.assign(derivatives, Matrix::Zero(dim, dim));
    v.dP.assign(derivatives, Matrix::Zero(dim, dim));
}

}  // namespace

void ComposedModel::size_folds()
{
    folds_.resize(terms_.size());
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        const Term& term = terms_[t];
        size_values(step_[t], term.dim, term.params.size());
        size_values(initial_[t], term.dim, term.params.size());
        int dim = leaf_blocks_[term.factors[0]].dim;
        std::size_t K = leaf_values_[term.factors[0]].v.dP.size();
        for (std::size_t f = 1; f + 1 < term.factors.size(); ++f) {
            dim *= leaf_blocks_[term.factors[f]].dim;
            K += leaf_values_[term.factors[f]].v.dP.size();
            folds_[t].emplace_back();
            size_values(folds_[t].back(), dim, K);
        }
    }
}

// Folds the term's factors left to right into out, then applies its scale factors. With
// initial_only only P and dP are formed (from the factors' initial covariances).
void ComposedModel::combine(const Term& term, bool derivatives, TermValues& out, bool initial_only)
{
    const std::size_t t = static_cast<std::size_t>(&term - terms_.data());
    const TermValues* prev = &leaf_values_[term.factors[0]].v;
    std::size_t known = prev->dP.size();  // derivatives formed so far
    if (term.factors.size() == 1) {
        if (!initial_only) {
            out.A = prev->A;
            out.Q = prev->Q;
        }
        out.P = prev->P;
        for (std::size_t j = 0; j < known && derivatives; ++j) {
            if (!initial_only) {
                out.dA[j] = prev->dA[j];
                out.dQ[j] = prev->dQ[j];
            }
            out.dP[j] = prev->dP[j];
        }
    }
    for (std::size_t f = 1; f < term.factors.size(); ++f) {
        const TermValues& n = leaf_values_[term.factors[f]].v;
        TermValues& next = f + 1 < term.factors.size() ? folds_[t][f - 1] : out;
        if (!initial_only) {
            kron_set(next.A, prev->A, n.A);
            product_noise(next.Q, prev->Q, prev->P, n.Q, n.P);
        }
        // A step's P and dP feed only further folds; the filter reads A, Q and theirs.
        const bool last = &next == &out;
        const bool need_P = initial_only || !last;
        if (need_P) kron_set(next.P, prev->P, n.P);
        if (derivatives) {
            for (std::size_t k = 0; k < known; ++k) {
                if (!initial_only) {
                    kron_set(next.dA[k], prev->dA[k], n.A);
                    next.dQ[k].setZero();
                    kron_add(next.dQ[k], 1, prev->dQ[k], n.P);
                    kron_add(next.dQ[k], 1, prev->dP[k], n.Q);
                    kron_add(next.dQ[k], -1, prev->dQ[k], n.Q);
                }
                if (need_P) kron_set(next.dP[k], prev->dP[k], n.P);
            }
            for (std::size_t j = 0; j < n.dP.size(); ++j) {
                if (!initial_only) {
                    kron_set(next.dA[known + j], prev->A, n.dA[j]);
                    product_noise(next.dQ[known + j], prev->Q, prev->P, n.dQ[j], n.dP[j]);
                }
                if (need_P) kron_set(next.dP[known + j], prev->P, n.dP[j]);
            }
        }
        known += n.dP.size();
        prev = &next;
    }
    if (term.scales.empty()) return;
    const double c = product_of(theta_, term.scales, -1);
    for (std::size_t s = 0; s < term.scales.size(); ++s, ++known) {
        if (!derivatives) continue;
        const double others = product_of(theta_, term.scales, static_cast<int>(s));
        if (initial_only) {
            out.dP[known] = others * out.P;
        } else {
            out.dA[known].setZero();
            out.dQ[known] = others * out.Q;
        }
    }
    // A step's P is not formed (see above), so only the initial one is scaled.
    for (std::size_t k = 0; k + term.scales.size() < known && derivatives; ++k) {
        if (initial_only)
            out.dP[k] *= c;
        else
            out.dQ[k] *= c;
    }
    if (initial_only)
        out.P *= c;
    else
        out.Q *= c;
}

}  // namespace markovgp::model
