// A kernel tree as one state-space model. Sums and products are expanded into terms: a term is
// the Kronecker product of one block of each factor of a product (a single leaf block outside
// products), times the scale factors over it, and the state is the terms' states stacked. The
// transition, the process noise and the initial covariance are therefore block-diagonal, one
// block per term; the observation row is the terms' rows side by side.
//
// A product's blocks combine as A = A1 (x) A2, P0 = P1 (x) P2 and, since each factor's P is
// stationary (A P A' + Q = P), Q = Q1 (x) P2 + P1 (x) Q2 - Q1 (x) Q2: no difference of
// covariances, so Q keeps the factors' relative accuracy for short gaps.
#pragma once

#include "model/description.hpp"
#include "model/leaf.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace markovgp::model {

// What a term depends on: entries of theta (its leaves' and scale factors' hyperparameters).
// Derivative k of a term is with respect to theta[params[k]].
struct TermValues {
    Matrix A, Q, P;                  // dim x dim: transition, process noise, stationary cov
    std::vector<Matrix> dA, dQ, dP;  // one per entry of params
};

struct Term {
    int offset = 0;  // first state index
    int dim = 0;
    std::vector<int> factors;  // leaf blocks (indices into the model's leaf-block table)
    std::vector<int> scales;   // theta indices of the scale factors over the term
    std::vector<int> params;   // theta indices, factors' first, in factor order, then scales
    int part = 0;              // the top-level part it is expanded from (a root sum's summand)
    // False for a non-stationary leaf (a linear trend), whose P0 holds at the first input only.
    bool stationary = true;
    // The name of a factor's kernel whose paths have no derivative (Matern 1/2), or null.
    const char* underivable = nullptr;
};

class ComposedModel {
public:
    explicit ComposedModel(const ParsedModel& parsed);

    int dim() const { return dim_; }
    // Hyperparameters of the kernel (without the noise variance).
    int param_count() const { return param_count_; }
    const std::vector<Term>& terms() const { return terms_; }
    // 1 x dim.
    const RowVector& observation() const { return H_; }
    // The summands of a root sum, which a posterior selects from; 1 for any other root.
    int part_count() const { return part_count_; }
    // The row (1 x dim) that observes f' rather than f: H F with F the block-diagonal drift, a
    // product's term observing (H1 F1) (x) H2 + H1 (x) (H2 F2). After set_params; a term whose
    // underivable is set gets the row of its factors' drifts all the same.
    RowVector derivative_observation() const;
    // The leaf when the model is one leaf of one block with no scale factor (its theta is the
    // leaf's, its state and step the leaf's own), else null.
    const Leaf* single_leaf() const;
    // The leaf of term t when the term is one leaf of one block with no scale factor (its theta
    // entries are the leaf's, from terms()[t].params[0] on, its state and step the leaf's own),
    // else null: a sum of such terms is a sum of leaves.
    const Leaf* term_leaf(int t) const;

    // Takes the kernel's hyperparameters (param_count values) for the evaluations that follow,
    // with a variance unit of 1. Throws ModelError for a scale factor that is not positive and
    // for an initial covariance that overflows (a product's variances multiply).
    void set_params(const double* theta);
    // The longest lag the evaluations that follow need (the inputs' span), for the leaves whose
    // representation depends on it; before set_params.
    void set_span(double span);

    // The prior variance of f at the first input: sum over terms of H P0 H', in the variance
    // unit in force.
    double prior_variance() const;
    // Reports every term's P, Q and their derivatives divided by `unit` (a power of 4, so that
    // the division and sqrt(unit) are exact) until the next set_params: a filter that divides
    // its targets by sqrt(unit) and its noise by unit then works with variances near 1 whatever
    // the data's units, and its derivatives in the kernel's hyperparameters are unchanged.
    void set_variance_unit(double unit);
    double variance_unit() const { return unit_; }

    // Term t's initial covariance P0 (in values(t).P, with its derivatives in dP).
    // Valid after set_params; for a term of a non-stationary leaf P is the covariance at the
    // first input rather than a stationary one.
    const TermValues& initial(int t) const { return initial_[t]; }

    // Evaluates every term over the gap dt; derivatives too when asked. The last few distinct
    // gaps keep their evaluations (regular sampling, with a few gaps in turn, evaluates each
    // once per set_params).
    void step(double dt, bool derivatives);
    // The same with the derivatives of the terms' factors only (and of the terms that are one
    // leaf block unscaled, which are theirs): add_step_gradient folds them with the adjoints of
    // the other terms, where forming each term's derivatives would cost one Kronecker product
    // per hyperparameter.
    void step_for_reverse(double dt);
    const TermValues& values(int t) const
    {
        const StepValues& s = cache_[current_];
        return own_[t] ? s.terms[t] : s.leaves[terms_[t].factors[0]];
    }
    // True for a term whose values are one leaf block's own (its derivatives are formed by the
    // leaf at every step with derivatives).
    bool is_leaf_block(int t) const { return !own_[t]; }
    // gradient[term.params[j]] += <Ab, dA_j> + <Qb, dQ_j> for term t's step last evaluated
    // (step_for_reverse or step with derivatives): Ab and Qb are the adjoints of its A and Q,
    // dim x dim at leading dimensions ldA, ldQ. Through the factors' derivatives, where a
    // product's term has them.
    void add_step_gradient(int t, const double* Ab, int ldA, const double* Qb, int ldQ,
                           double* gradient);
    // Changes whenever step() evaluates anew, so that callers can keep what they built from
    // the values until then.
    std::uint64_t version() const { return cache_[current_].version; }

private:
    struct LeafBlock {
        int leaf = 0;
        int block = 0;
        int dim = 0;
    };
    struct LeafBlockValues {
        RowVector H;
        TermValues v;  // P and dP at the first input; A and Q are the step's (StepValues)
    };
    enum Level { values_only = 0, factor_derivatives = 1, term_derivatives = 2 };
    // One evaluation of the step over a gap: every leaf block's A and Q (P and dP copied from
    // the leaf's initial values, which the folds read), the terms that are not one leaf block
    // (products, scaled terms) and, for terms of three or more factors, the partial products of
    // their folds.
    struct StepValues {
        double dt = -1;  // no gap: invalid
        int level = values_only;
        std::uint64_t version = 0;
        std::uint64_t used = 0;
        std::vector<TermValues> leaves;
        std::vector<TermValues> terms;
        std::vector<std::vector<TermValues>> folds;
    };
    static constexpr int cached_gaps = 4;

    void expand(const Node& node, std::vector<Term>& out);
    std::int64_t state_dim(const std::vector<Term>& terms) const;
    void combine(const Term& term, bool derivatives, const std::vector<TermValues>& leaves,
                 std::vector<TermValues>& folds, TermValues& out, bool initial_only);
    void size_values();
    void evaluate(double dt, int level);
    void evaluate_leaf_blocks(StepValues& s, double dt, bool derivatives);
    void scale_step(StepValues& s, double factor, int level);
    void invalidate_steps();
    int free_slot() const;
    void add_factor_gradient(const TermValues& leaf, const double* Ab, const double* Qb,
                             const double* Pb, int param, double* gradient) const;

    std::vector<std::unique_ptr<Leaf>> leaves_;
    std::vector<int> leaf_first_param_;
    std::vector<int> scale_params_;  // theta indices of the scale factors
    std::vector<LeafBlock> leaf_blocks_;
    std::vector<LeafBlockValues> leaf_values_;
    std::vector<Term> terms_;
    std::vector<TermValues> initial_;
    std::vector<std::vector<TermValues>> initial_folds_;
    std::vector<char> own_;  // per term: has values of its own (not one leaf block's)
    std::vector<StepValues> cache_;
    int current_ = 0;
    std::uint64_t evaluations_ = 0, uses_ = 0;
    // add_step_gradient's adjoints through a fold: the current ones and the next ones.
    std::vector<double> adjoint_[2][3];
    std::vector<double> difference_;  // a factor's P - Q
    double unit_ = 1;
    std::vector<double> theta_;
    RowVector H_;
    int dim_ = 0;
    int param_count_ = 0;
    int part_count_ = 1;
};

}  // namespace markovgp::model
