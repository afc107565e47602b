#include "model/composed_model.hpp"

#include "model/kernels/kernels.hpp"

#include <unsupported/Eigen/KroneckerProduct>

#include <algorithm>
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
    for (const Term& t : terms_) own_.push_back(t.factors.size() > 1 || !t.scales.empty());
    size_values();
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
    invalidate_steps();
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
    for (StepValues& s : cache_)
        for (std::size_t i = 0; i < leaf_values_.size(); ++i) {
            s.leaves[i].P = leaf_values_[i].v.P;
            s.leaves[i].dP = leaf_values_[i].v.dP;
        }
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        combine(terms_[t], true, cache_[0].leaves, initial_folds_[t], initial_[t], true);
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
    invalidate_steps();
}

void ComposedModel::invalidate_steps()
{
    for (StepValues& s : cache_) s.dt = -1;
}

const Leaf* ComposedModel::single_leaf() const
{
    if (leaves_.size() != 1 || terms_.size() != 1 || terms_[0].factors.size() != 1 ||
        !terms_[0].scales.empty())
        return nullptr;
    return leaves_[0].get();
}

const Leaf* ComposedModel::term_leaf(int t) const
{
    const Term& term = terms_[static_cast<std::size_t>(t)];
    if (term.factors.size() != 1 || !term.scales.empty()) return nullptr;
    const LeafBlock& block = leaf_blocks_[static_cast<std::size_t>(term.factors[0])];
    const Leaf* leaf = leaves_[static_cast<std::size_t>(block.leaf)].get();
    return leaf->block_count() == 1 ? leaf : nullptr;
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
    invalidate_steps();  // the next steps evaluate anew, in the new unit
}

// The step's Q and dQ of every term, times factor: the leaves evaluate in natural units. The
// factors of products stay in them (add_step_gradient takes the unit into account).
void ComposedModel::scale_step(StepValues& s, double factor, int level)
{
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        TermValues& v = own_[t] ? s.terms[t] : s.leaves[terms_[t].factors[0]];
        v.Q *= factor;
        if (level == term_derivatives || (level == factor_derivatives && !own_[t]))
            for (Matrix& d : v.dQ) d *= factor;
    }
}

void ComposedModel::evaluate_leaf_blocks(StepValues& s, double dt, bool derivatives)
{
    for (std::size_t i = 0; i < leaf_blocks_.size(); ++i) {
        TermValues& v = s.leaves[i];
        leaves_[leaf_blocks_[i].leaf]->step(leaf_blocks_[i].block, dt, v.A, v.Q,
                                            derivatives ? v.dA.data() : nullptr,
                                            derivatives ? v.dQ.data() : nullptr);
    }
}

// The least recently used slot.
int ComposedModel::free_slot() const
{
    int slot = 0;
    for (int i = 1; i < cached_gaps; ++i)
        if (cache_[i].used < cache_[slot].used) slot = i;
    return slot;
}

void ComposedModel::step(double dt, bool derivatives)
{
    evaluate(dt, derivatives ? term_derivatives : values_only);
}

void ComposedModel::step_for_reverse(double dt) { evaluate(dt, factor_derivatives); }

void ComposedModel::evaluate(double dt, int level)
{
    ++uses_;
    int slot = current_;  // a repeated gap, the common case, first
    if (cache_[slot].dt != dt) {
        slot = -1;
        for (int i = 0; i < cached_gaps; ++i)
            if (cache_[i].dt == dt) slot = i;
    }
    if (slot >= 0 && cache_[slot].level >= level) {
        current_ = slot;
        cache_[slot].used = uses_;
        return;
    }
    if (slot < 0) slot = free_slot();
    StepValues& s = cache_[slot];
    s.dt = -1;  // while it is made: a leaf's step may throw
    evaluate_leaf_blocks(s, dt, level != values_only);
    for (std::size_t t = 0; t < terms_.size(); ++t)
        if (own_[t])
            combine(terms_[t], level == term_derivatives, s.leaves, s.folds[t], s.terms[t], false);
    if (unit_ != 1) scale_step(s, 1 / unit_, level);
    s.dt = dt;
    s.level = level;
    s.version = ++evaluations_;
    s.used = uses_;
    current_ = slot;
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

// out = X (x) Y for square factors, written once (a step's A at every step).
void kron_assign(Matrix& out, const Matrix& X, const Matrix& Y)
{
    const Eigen::Index r1 = X.rows(), r2 = Y.rows(), ld = out.rows();
    for (Eigen::Index j = 0; j < r1; ++j)
        for (Eigen::Index i = 0; i < r1; ++i) {
            const double x = X(i, j);
            double* o = out.data() + (j * r2) * ld + i * r2;
            const double* y = Y.data();
            for (Eigen::Index l = 0; l < r2; ++l)
                for (Eigen::Index k = 0; k < r2; ++k) o[l * ld + k] = x * y[l * r2 + k];
        }
}

// Q of a product of stationary factors: Q1 (x) P2 + P1 (x) Q2 - Q1 (x) Q2, in one pass.
void product_noise(Matrix& out, const Matrix& Q1, const Matrix& P1, const Matrix& Q2,
                   const Matrix& P2)
{
    const Eigen::Index r1 = Q1.rows(), r2 = Q2.rows(), ld = out.rows();
    for (Eigen::Index j = 0; j < r1; ++j)
        for (Eigen::Index i = 0; i < r1; ++i) {
            const double q1 = Q1(i, j), p1 = P1(i, j);
            double* o = out.data() + (j * r2) * ld + i * r2;
            const double* q2 = Q2.data();
            const double* p2 = P2.data();
            for (Eigen::Index l = 0; l < r2; ++l)
                for (Eigen::Index k = 0; k < r2; ++k) {
                    const Eigen::Index e = l * r2 + k;
                    o[l * ld + k] = q1 * p2[e] + p1 * q2[e] - q1 * q2[e];
                }
        }
}

void size_term_values(TermValues& v, int dim, std::size_t derivatives)
{
    v.A.setZero(dim, dim);
    v.Q.setZero(dim, dim);
    v.P.setZero(dim, dim);
    v.dA.assign(derivatives, Matrix::Zero(dim, dim));
    v.dQ.assign(derivatives, Matrix::Zero(dim, dim));
    v.dP.assign(derivatives, Matrix::Zero(dim, dim));
}

}  // namespace

void ComposedModel::size_values()
{
    std::size_t max_dim = 1;
    for (const Term& term : terms_) max_dim = std::max(max_dim, static_cast<std::size_t>(term.dim));
    for (std::vector<double>(&adjoints)[3] : adjoint_)
        for (std::vector<double>& a : adjoints) a.assign(max_dim * max_dim, 0.0);
    difference_.assign(2 * max_dim * max_dim, 0.0);
    initial_.resize(terms_.size());
    initial_folds_.resize(terms_.size());
    cache_.resize(cached_gaps);
    for (StepValues& s : cache_) {
        s.leaves.resize(leaf_blocks_.size());
        for (std::size_t i = 0; i < leaf_blocks_.size(); ++i)
            size_term_values(s.leaves[i], leaf_blocks_[i].dim, leaf_values_[i].v.dP.size());
        s.terms.resize(terms_.size());
        s.folds.resize(terms_.size());
    }
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        const Term& term = terms_[t];
        size_term_values(initial_[t], term.dim, term.params.size());
        std::vector<TermValues> folds;
        int dim = leaf_blocks_[term.factors[0]].dim;
        std::size_t K = leaf_values_[term.factors[0]].v.dP.size();
        for (std::size_t f = 1; f + 1 < term.factors.size(); ++f) {
            dim *= leaf_blocks_[term.factors[f]].dim;
            K += leaf_values_[term.factors[f]].v.dP.size();
            folds.emplace_back();
            size_term_values(folds.back(), dim, K);
        }
        initial_folds_[t] = folds;
        for (StepValues& s : cache_) {
            if (own_[t]) size_term_values(s.terms[t], term.dim, term.params.size());
            s.folds[t] = folds;
        }
    }
}

// Folds the term's factors left to right into out, then applies its scale factors. With
// initial_only only P and dP are formed (from the factors' initial covariances).
void ComposedModel::combine(const Term& term, bool derivatives,
                            const std::vector<TermValues>& leaves, std::vector<TermValues>& folds,
                            TermValues& out, bool initial_only)
{
    const TermValues* prev = &leaves[term.factors[0]];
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
        const TermValues& n = leaves[term.factors[f]];
        TermValues& next = f + 1 < term.factors.size() ? folds[f - 1] : out;
        if (!initial_only) {
            kron_assign(next.A, prev->A, n.A);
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

namespace {

// The two partial contractions of X, (r1 r2) x (r1 r2) at leading dimension ld, by which the
// adjoint X of a Kronecker product U (x) V (U r1 x r1, V r2 x r2) gives those of its factors,
// <X, dU (x) V> = <left, dU> and <X, U (x) dV> = <right, dV>:
// left(i, j) += <X's block (i, j), V>, right += the sum over (i, j) of U(i, j) X's block (i, j).
void add_left_contraction(double* left, const double* X, int ld, int r1, int r2, const double* V)
{
    for (int j = 0; j < r1; ++j)
        for (int i = 0; i < r1; ++i) {
            double sum = 0;
            const double* x = X + static_cast<std::ptrdiff_t>(j) * r2 * ld + i * r2;
            for (int l = 0; l < r2; ++l)
                for (int k = 0; k < r2; ++k) sum += x[l * ld + k] * V[l * r2 + k];
            left[j * r1 + i] += sum;
        }
}

void add_right_contraction(double* right, const double* X, int ld, int r1, int r2, const double* U)
{
    for (int j = 0; j < r1; ++j)
        for (int i = 0; i < r1; ++i) {
            const double u = U[j * r1 + i];
            if (u == 0) continue;
            const double* x = X + static_cast<std::ptrdiff_t>(j) * r2 * ld + i * r2;
            for (int l = 0; l < r2; ++l)
                for (int k = 0; k < r2; ++k) right[l * r2 + k] += u * x[l * ld + k];
        }
}

double inner(const double* X, const Matrix& Y)
{
    const double* y = Y.data();
    double sum = 0;
    for (Eigen::Index e = 0; e < Y.size(); ++e) sum += X[e] * y[e];
    return sum;
}

// Both factors' adjoints of a product of two, U (x) V, in one pass over the term's adjoints Ab
// and q Qb (ld: their leading dimensions): left = the adjoints of U's A, Q and P, right those
// of V's, each dense at its factor's size.
void fold_two(const TermValues& U, const TermValues& V, const double* Ab, int ldA, const double* Qb,
              int ldQ, double q, std::vector<double> (&left)[3], std::vector<double> (&right)[3],
              std::vector<double>& differences)
{
    const int r1 = static_cast<int>(U.A.rows()), r2 = static_cast<int>(V.A.rows());
    double* U_PmQ = differences.data();
    double* V_PmQ = U_PmQ + r1 * r1;
    for (int e = 0; e < r1 * r1; ++e) U_PmQ[e] = U.P.data()[e] - U.Q.data()[e];
    for (int e = 0; e < r2 * r2; ++e) V_PmQ[e] = V.P.data()[e] - V.Q.data()[e];
    for (std::vector<double>& a : right) std::fill_n(a.begin(), r2 * r2, 0.0);
    const double* VA = V.A.data();
    const double* VQ = V.Q.data();
    double* aR = right[0].data();
    double* qR = right[1].data();
    double* pR = right[2].data();
    for (int j = 0; j < r1; ++j)
        for (int i = 0; i < r1; ++i) {
            const int ij = j * r1 + i;
            const double ua = U.A.data()[ij], upq = U_PmQ[ij], uq = U.Q.data()[ij];
            double sa = 0, sq = 0, sp = 0;
            const double* a = Ab + static_cast<std::ptrdiff_t>(j) * r2 * ldA + i * r2;
            const double* b = Qb + static_cast<std::ptrdiff_t>(j) * r2 * ldQ + i * r2;
            for (int l = 0; l < r2; ++l)
                for (int k = 0; k < r2; ++k) {
                    const int e = l * r2 + k;
                    const double x = a[l * ldA + k], y = q * b[l * ldQ + k];
                    sa += x * VA[e];
                    sq += y * V_PmQ[e];
                    sp += y * VQ[e];
                    aR[e] += ua * x;
                    qR[e] += upq * y;
                    pR[e] += uq * y;
                }
            left[0][ij] = sa;
            left[1][ij] = sq;
            left[2][ij] = sp;
        }
}

}  // namespace

// gradient[param + j] += <Ab, dA_j> + <Qb, dQ_j> + <Pb, dP_j> over the leaf block's
// hyperparameters; the adjoints are dense at the block's size (Pb may be null).
void ComposedModel::add_factor_gradient(const TermValues& leaf, const double* Ab, const double* Qb,
                                        const double* Pb, int param, double* gradient) const
{
    for (std::size_t j = 0; j < leaf.dA.size(); ++j) {
        double g = inner(Ab, leaf.dA[j]) + inner(Qb, leaf.dQ[j]);
        if (Pb != nullptr) g += inner(Pb, leaf.dP[j]);
        gradient[param + static_cast<int>(j)] += g;
    }
}

// The reverse of combine for a step: the adjoints (Ab, Qb) of the term's A and Q go back through
// its scale factors and folds, A = A1 (x) A2, Q = Q1 (x) P2 + P1 (x) Q2 - Q1 (x) Q2 (P of a
// fold feeds only the next fold's Q), to those of each factor's A, Q and stationary P.
void ComposedModel::add_step_gradient(int t, const double* Ab, int ldA, const double* Qb, int ldQ,
                                      double* gradient)
{
    const Term& term = terms_[t];
    const StepValues& s = cache_[current_];
    const int d = term.dim;
    std::vector<double>* cur = adjoint_[0];
    std::vector<double>* next = adjoint_[1];
    double c = 1;
    if (own_[t]) {
        c = product_of(theta_, term.scales, -1);
        // dQ / dc_k = Q / c_k, and A does not depend on c.
        double qq = 0;
        for (int j = 0; j < d; ++j)
            for (int i = 0; i < d; ++i) qq += Qb[j * ldQ + i] * s.terms[t].Q(i, j);
        for (const int k : term.scales) gradient[k] += qq / theta_[k];
    }
    // The factors' Q are in natural units; a term of one leaf block unscaled has the unit's.
    const double q_factor = own_[t] ? c / unit_ : 1.0;
    if (term.factors.size() == 2) {  // the common product, in one pass
        const TermValues& U = s.leaves[term.factors[0]];
        const TermValues& V = s.leaves[term.factors[1]];
        fold_two(U, V, Ab, ldA, Qb, ldQ, q_factor, adjoint_[0], adjoint_[1], difference_);
        add_factor_gradient(U, adjoint_[0][0].data(), adjoint_[0][1].data(), adjoint_[0][2].data(),
                            term.params[0], gradient);
        add_factor_gradient(V, adjoint_[1][0].data(), adjoint_[1][1].data(), adjoint_[1][2].data(),
                            term.params[U.dA.size()], gradient);
        return;
    }
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < d; ++i) {
            cur[0][j * d + i] = Ab[j * ldA + i];
            cur[1][j * d + i] = q_factor * Qb[j * ldQ + i];
        }
    const auto difference = [this](const Matrix& P, const Matrix& Q) {
        Eigen::Map<Matrix>(difference_.data(), P.rows(), P.cols()) = P - Q;
        return difference_.data();
    };
    bool has_Pb = false;
    int first = static_cast<int>(term.params.size() - term.scales.size());  // in term.params
    int r = d;
    for (std::size_t f = term.factors.size() - 1; f >= 1; --f) {
        const TermValues& n = s.leaves[term.factors[f]];
        const TermValues& prev = f == 1 ? s.leaves[term.factors[0]] : s.folds[t][f - 2];
        const int r2 = static_cast<int>(n.A.rows()), r1 = r / r2;
        // The factor's adjoints.
        for (int a = 0; a < 3; ++a) std::fill_n(next[a].begin(), r2 * r2, 0.0);
        add_right_contraction(next[0].data(), cur[0].data(), r, r1, r2, prev.A.data());
        add_right_contraction(next[1].data(), cur[1].data(), r, r1, r2, difference(prev.P, prev.Q));
        add_right_contraction(next[2].data(), cur[1].data(), r, r1, r2, prev.Q.data());
        if (has_Pb) add_right_contraction(next[2].data(), cur[2].data(), r, r1, r2, prev.P.data());
        first -= static_cast<int>(n.dA.size());
        add_factor_gradient(n, next[0].data(), next[1].data(), next[2].data(),
                            term.params[static_cast<std::size_t>(first)], gradient);
        // Those of the fold before it, in place of the term's.
        for (int a = 0; a < 3; ++a) std::fill_n(next[a].begin(), r1 * r1, 0.0);
        add_left_contraction(next[0].data(), cur[0].data(), r, r1, r2, n.A.data());
        add_left_contraction(next[1].data(), cur[1].data(), r, r1, r2, difference(n.P, n.Q));
        add_left_contraction(next[2].data(), cur[1].data(), r, r1, r2, n.Q.data());
        if (has_Pb) add_left_contraction(next[2].data(), cur[2].data(), r, r1, r2, n.P.data());
        std::swap(cur, next);
        has_Pb = true;
        r = r1;
    }
    add_factor_gradient(s.leaves[term.factors[0]], cur[0].data(), cur[1].data(),
                        has_Pb ? cur[2].data() : nullptr, term.params[0], gradient);
}

}  // namespace markovgp::model
