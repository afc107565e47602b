// The filter and its forward sensitivities in one loop: the derivatives of a step need that
// step's prediction, gain and derivative arrays, so the recursion cannot be left to
// kalman_filter. The dense arithmetic is organised in one of three ways (DenseArithmetic),
// chosen by two template arguments: how products are formed (FreshProducts or
// AccumulatedProducts) and how vectors are held (PlainVectors or ColumnVectors).
//
// Every matrix is held column-major like the host's, so that the model and derivative arrays
// of a step are read in place, with neither copies nor transposes.
#include "compat/projected/sensitivity_filter.hpp"

#include "compat/projected/dense.hpp"
#include "core/scratch.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace markovgp {

namespace {

using dense::down_column;
using dense::HostMatrix;
using dense::load;
using dense::Matrix;
using dense::splat;
using dense::store;
using dense::transpose;
using dense::Vector;

const double log_2pi = std::log(6.283185307179586);

// Parameters in the order they are processed; w_j is parameter first_projection + j. Within a
// step they do not interact, so the order changes no value.
enum Parameter : std::int32_t { lambda = 0, Sigvar = 1, noise = 2, first_projection = 3 };

// The derivatives of the filtered mean and covariance with respect to one parameter.
template <class Vec, class Square>
struct FilterSensitivity {
    Vec d_mean;    // D
    Square d_cov;  // D x D
};

// A step's prediction: the predicted mean and covariance, and the Phi P that the predictions
// of the derivatives share.
template <class Vec, class Square>
struct Prediction {
    Vec mp;       // D
    Square Pp;    // D x D
    Square PhiP;  // D x D
};

// The predicted derivatives of the mean and covariance with respect to one parameter.
template <class Vec, class Square>
struct PredictedDerivative {
    Vec dmp;     // D
    Square dPp;  // D x D
};

// What the predictions of the derivatives share at one step: this step's transition, the
// previous step's filtered moments and Phi P.
template <int FixedD, class Vec, class Square>
struct StepContext {
    HostMatrix<FixedD> Phi;
    const Square& P;     // D x D
    const Vec& m;        // D
    const Square& PhiP;  // D x D
};

// ---- vectors: plain D-vectors, or one-column matrices through the matrix routines ------------
// In both, square matrices are D x D and vectors hold D values.

template <int FixedD>
struct PlainVectors {
    using Square = Matrix<FixedD, FixedD>;
    using Vec = Vector<FixedD>;
    using LongVec = Vector<0>;  // M entries
    using Sensitivity = FilterSensitivity<Vec, Square>;

    explicit PlainVectors(std::int32_t) {}
    static Vec vector(std::int32_t n) { return Vec(n); }
    static LongVec long_vector(std::int32_t n) { return LongVec(n); }
    static double first(const Vec& v) { return v[0]; }
    static double& entry(LongVec& v, std::int32_t j) { return v[j]; }
    static void assign(Vec& v, const double* values)
    {
        for (std::int32_t i = 0; i < v.size(); ++i) v[i] = values[i];
    }

    // Each routine runs down columns two elements at a time, as the dense routines do.

    // K = Pp[:,0] / S.
    void gain(const Square& Pp, double S, Vec& K) const
    {
        const double* pp = Pp.data();
        double* k = K.data();
        down_column<FixedD>(K.size(), [&](std::int32_t i, auto t) {
            using T = decltype(t);
            store(k + i, load<T>(pp + i) / splat<T>(S));
        });
    }

    // dK = (S dPp[:,0] - dS Pp[:,0]) / (S S).
    void gain_derivative(const Square& Pp, const Square& dPp, double S, double dS, Vec& dK) const
    {
        const double* pp = Pp.data();
        const double* dpp = dPp.data();
        double* dk = dK.data();
        down_column<FixedD>(dK.size(), [&](std::int32_t i, auto t) {
            using T = decltype(t);
            store(dk + i, (splat<T>(S) * load<T>(dpp + i) - splat<T>(dS) * load<T>(pp + i)) /
                              splat<T>(S * S));
        });
    }

    // m = K r + mp and P = Pp - K Pp[0,:].
    void update(const Square& Pp, const Vec& mp, const Vec& K, double r, Square& P, Vec& m) const
    {
        const std::int32_t D = m.size();
        const double* k = K.data();
        const double* mp_data = mp.data();
        double* m_data = m.data();
        down_column<FixedD>(D, [&](std::int32_t i, auto t) {
            using T = decltype(t);
            store(m_data + i, load<T>(k + i) * splat<T>(r) + load<T>(mp_data + i));
        });
        for (std::int32_t j = 0; j < D; ++j) {
            const double Pp_0j = Pp(0, j);
            const double* pp = Pp.data() + j * D;
            double* p = P.data() + j * D;
            down_column<FixedD>(D, [&](std::int32_t i, auto t) {
                using T = decltype(t);
                store(p + i, load<T>(pp + i) - load<T>(k + i) * splat<T>(Pp_0j));
            });
        }
    }

    // dm = dmp + dK r - K dmp[0] and dP = dPp - (K dPp[0,:] + dK Pp[0,:]).
    void update_sensitivity(const Square& Pp, const Vec& K, const Vec& dK, const Square& dPp,
                            const Vec& dmp, double r, Sensitivity& s) const
    {
        const std::int32_t D = K.size();
        const double* k = K.data();
        const double* dk = dK.data();
        const double* dmp_data = dmp.data();
        const double dmp_0 = dmp[0];
        double* dm = s.d_mean.data();
        down_column<FixedD>(D, [&](std::int32_t i, auto t) {
            using T = decltype(t);
            store(dm + i, (load<T>(dmp_data + i) + load<T>(dk + i) * splat<T>(r)) -
                              load<T>(k + i) * splat<T>(dmp_0));
        });
        for (std::int32_t j = 0; j < D; ++j) {
            const double dPp_0j = dPp(0, j), Pp_0j = Pp(0, j);
            const double* dpp = dPp.data() + j * D;
            double* dP = s.d_cov.data() + j * D;
            down_column<FixedD>(D, [&](std::int32_t i, auto t) {
                using T = decltype(t);
                store(dP + i, load<T>(dpp + i) - (load<T>(k + i) * splat<T>(dPp_0j) +
                                                  load<T>(dk + i) * splat<T>(Pp_0j)));
            });
        }
    }
};

template <int FixedD>
struct ColumnVectors {
    using Square = Matrix<FixedD, FixedD>;
    using Vec = Matrix<FixedD, 1>;
    using LongVec = Matrix<0, 1>;  // M x 1
    using Row = Matrix<1, FixedD>;
    using Sensitivity = FilterSensitivity<Vec, Square>;

    explicit ColumnVectors(std::int32_t D)
        : column(D, 1), d_column(D, 1), row(1, D), d_row(1, D), outer(D, D), d_outer(D, D)
    {
    }
    static Vec vector(std::int32_t n) { return Vec(n, 1); }
    static LongVec long_vector(std::int32_t n) { return LongVec(n, 1); }
    static double first(const Vec& v) { return v(0, 0); }
    static double& entry(LongVec& v, std::int32_t j) { return v(j, 0); }
    static void assign(Vec& v, const double* values)
    {
        for (std::int32_t i = 0; i < v.rows(); ++i) v(i, 0) = values[i];
    }

    // These routines, like the accumulated products, are always inlined: left to itself the
    // compiler makes some of them calls, around which every working value goes through memory.

    // gain runs once per step, before the other routines: the column Pp[:,0] and the row
    // Pp[0,:] it copies serve every parameter of the step.
    MARKOVGP_ALWAYS_INLINE void gain(const Square& Pp, double S, Vec& K)
    {
        dense::copy_column(column, Pp, 0);
        dense::copy_row(row, Pp, 0);
        dense::divide(K, column, S);
    }

    MARKOVGP_ALWAYS_INLINE void gain_derivative(const Square&, const Square& dPp, double S,
                                                double dS, Vec& dK)
    {
        dense::copy_column(d_column, dPp, 0);
        dense::scaled_difference(dK, S, d_column, dS, column);
        dense::divide(dK, dK, S * S);
    }

    // The outer product K Pp[0,:] is a (D x 1) (1 x D) matrix product.
    MARKOVGP_ALWAYS_INLINE void update(const Square& Pp, const Vec& mp, const Vec& K, double r,
                                       Square& P, Vec& m)
    {
        dense::scaled_sum(m, K, r, mp);
        dense::product_into(outer, K, row);
        dense::difference(P, Pp, outer);
    }

    MARKOVGP_ALWAYS_INLINE void update_sensitivity(const Square&, const Vec& K, const Vec& dK,
                                                   const Square& dPp, const Vec& dmp, double r,
                                                   Sensitivity& s)
    {
        dense::scaled_sum(s.d_mean, dK, r, dmp);
        dense::subtract_scaled(s.d_mean, K, first(dmp));
        dense::copy_row(d_row, dPp, 0);
        dense::product_into(d_outer, K, d_row);
        dense::product_into(outer, dK, row);
        dense::add_to(d_outer, outer);
        dense::difference(s.d_cov, dPp, d_outer);
    }

    Vec column, d_column;  // D x 1
    Row row, d_row;        // 1 x D
    Square outer, d_outer;
};

// ---- products: fresh results, or accumulation into working matrices made once per call ------
// Phi, Q and the derivative arrays are the host's, read in place.

// Fresh results are returned by value, so that each is built in the caller's own storage.
template <int FixedD>
struct FreshProducts {
    using Square = Matrix<FixedD, FixedD>;
    using Vec = Vector<FixedD>;
    using Host = HostMatrix<FixedD>;
    using Context = StepContext<FixedD, Vec, Square>;
    using Sensitivity = FilterSensitivity<Vec, Square>;
    using Derivative = PredictedDerivative<Vec, Square>;

    explicit FreshProducts(std::int32_t) {}

    // Pp = Phi (P Phi^T) + Q and mp = Phi m, with the Phi P that the derivatives share.
    Prediction<Vec, Square> predict(const Host& Phi, const Host& Q, const Square& P,
                                    const Vec& m) const
    {
        return {dense::product(Phi, m),
                dense::sum(dense::product(Phi, dense::product(P, transpose(Phi))), Q),
                dense::product(Phi, P)};
    }

    // With dPhi: dPp = (Phi P) dPhi^T + (Phi dP + dPhi P) Phi^T and dmp = dPhi m + Phi dm.
    // Without: dPp = (Phi dP) Phi^T and dmp = Phi dm. dQ, when given, is added last.
    Derivative predict_derivative(const Context& c, const Host* dPhi, const Host* dQ,
                                  const Sensitivity& s) const
    {
        // One named result for every path, which the compiler then builds in the caller's
        // storage.
        Derivative d = dPhi != nullptr ? moved_by_Phi(c, *dPhi, s) : not_in_Phi(c, s);
        if (dQ != nullptr) dense::add_to(d.dPp, *dQ);
        return d;
    }

    static Derivative moved_by_Phi(const Context& c, const Host& dPhi, const Sensitivity& s)
    {
        const Square inner = dense::sum(dense::product(c.Phi, s.d_cov), dense::product(dPhi, c.P));
        return {dense::sum(dense::product(dPhi, c.m), dense::product(c.Phi, s.d_mean)),
                dense::sum(dense::product(c.PhiP, transpose(dPhi)),
                           dense::product(inner, transpose(c.Phi)))};
    }

    static Derivative not_in_Phi(const Context& c, const Sensitivity& s)
    {
        return {dense::product(c.Phi, s.d_mean),
                dense::product(dense::product(c.Phi, s.d_cov), transpose(c.Phi))};
    }
};

// Every result is a working matrix of this record, returned by reference.
template <int FixedD, class Vectors>
struct AccumulatedProducts {
    using Square = Matrix<FixedD, FixedD>;
    using Vec = typename Vectors::Vec;
    using Host = HostMatrix<FixedD>;
    using Context = StepContext<FixedD, Vec, Square>;
    using Sensitivity = FilterSensitivity<Vec, Square>;
    using Derivative = PredictedDerivative<Vec, Square>;

    explicit AccumulatedProducts(std::int32_t D)
        : first(D, D),
          second(D, D),
          third(D, D),
          mean_term(Vectors::vector(D)),
          prediction{Vectors::vector(D), Square(D, D), Square(D, D)},
          derivative{Vectors::vector(D), Square(D, D)}
    {
    }

    MARKOVGP_ALWAYS_INLINE const Prediction<Vec, Square>& predict(const Host& Phi, const Host& Q,
                                                                  const Square& P, const Vec& m)
    {
        dense::product_into(first, P, transpose(Phi));
        dense::product_into(prediction.Pp, Phi, first);
        dense::add_to(prediction.Pp, Q);
        dense::product_into(prediction.mp, Phi, m);
        dense::product_into(prediction.PhiP, Phi, P);
        return prediction;
    }

    MARKOVGP_ALWAYS_INLINE const Derivative& predict_derivative(const Context& c, const Host* dPhi,
                                                                const Host* dQ,
                                                                const Sensitivity& s)
    {
        const Host& Phi = c.Phi;
        Square& dPp = derivative.dPp;
        Vec& dmp = derivative.dmp;
        if (dPhi != nullptr) {
            dense::product_into(second, Phi, s.d_cov);
            dense::product_into(third, *dPhi, c.P);
            dense::add_to(second, third);
            dense::product_into(dPp, second, transpose(Phi));
            dense::product_into(first, c.PhiP, transpose(*dPhi));
            dense::add_to(dPp, first);
            dense::product_into(dmp, *dPhi, c.m);
            dense::product_into(mean_term, Phi, s.d_mean);
            dense::add_to(dmp, mean_term);
        } else {
            dense::product_into(first, Phi, s.d_cov);
            dense::product_into(dPp, first, transpose(Phi));
            dense::product_into(dmp, Phi, s.d_mean);
        }
        if (dQ != nullptr) dense::add_to(dPp, *dQ);
        return derivative;
    }

    Square first, second, third;
    Vec mean_term;
    Prediction<Vec, Square> prediction;
    Derivative derivative;
};

// ---- the recursion ------------------------------------------------------------------------------

struct Problem {
    double sigma2;
    const double* y;
    const StateSpaceModel& model;
    const double* m0;
    const ColumnMajorMatrix& dVdlambda;
    const ColumnMajorMatrix& dVdSigvar;
    const StepDerivatives& derivatives;
    std::int32_t M;
};

// Steps run in blocks, as in kalman_filter: the host data of a block's steps is fetched first,
// one call per sequence rather than seven per step, and the logarithms of the block's evidence
// terms are taken after its arithmetic, in step order (a call of log between two steps
// clobbers every floating-point register). The sums add the same terms in the same order.
constexpr std::int32_t block_steps = 64;

// The host data of a block of steps: entry b of each table belongs to the gap before step
// first + b. dPhidw and dQdw hold M slices of D*D each and are fetched only when M > 0.
struct BlockSources {
    const double* Phi[block_steps];
    const double* Q[block_steps];
    const double* dPhidlambda[block_steps];
    const double* dQdlambda[block_steps];
    const double* dQdSigvar[block_steps];
    const double* dPhidw[block_steps];
    const double* dQdw[block_steps];

    void fetch(const Problem& in, std::int32_t first_gap, std::int32_t count)
    {
        in.model.Phi.fetch(first_gap, count, Phi);
        in.model.Q.fetch(first_gap, count, Q);
        in.derivatives.dPhidlambda.fetch(first_gap, count, dPhidlambda);
        in.derivatives.dQdlambda.fetch(first_gap, count, dQdlambda);
        in.derivatives.dQdSigvar.fetch(first_gap, count, dQdSigvar);
        if (in.M > 0) {
            in.derivatives.dPhidw.fetch(first_gap, count, dPhidw);
            in.derivatives.dQdw.fetch(first_gap, count, dQdw);
        }
    }

    // dPhi and dQ of parameter p at entry b; nullptr where the derivative is zero.
    const double* dPhi(std::int32_t b, std::int32_t p, std::ptrdiff_t slice) const
    {
        if (p == lambda) return dPhidlambda[b];
        if (p < first_projection) return nullptr;
        return dPhidw[b] + (p - first_projection) * slice;
    }
    const double* dQ(std::int32_t b, std::int32_t p, std::ptrdiff_t slice) const
    {
        if (p == lambda) return dQdlambda[b];
        if (p == Sigvar) return dQdSigvar[b];
        if (p == noise) return nullptr;
        return dQdw[b] + (p - first_projection) * slice;
    }
};

// A column-major host matrix copied into a working one, which has the same layout.
template <class Square>
void copy_host(const double* data, Square& out)
{
    for (std::int32_t j = 0; j < out.cols(); ++j)
        for (std::int32_t i = 0; i < out.rows(); ++i) out(i, j) = data[i + j * out.rows()];
}

// The predicted derivatives of parameter p at step 0: the derivative of V (zero for the noise
// and every w_j), and zero for the mean, as m0 depends on no parameter.
template <class Vec, class Square>
void initial_derivatives(const Problem& in, std::int32_t p, PredictedDerivative<Vec, Square>& d)
{
    if (p == lambda)
        copy_host(in.dVdlambda.data, d.dPp);
    else if (p == Sigvar)
        copy_host(in.dVdSigvar.data, d.dPp);
    else
        dense::fill_zero(d.dPp);
    dense::fill_zero(d.dmp);
}

// The working values are locals of this function rather than members of a record: the
// compiler then knows that writes to the sensitivities never touch them, which keeps the
// small fixed-size loops in registers.
template <int FixedD, class Products, class Vectors>
ProjectedEvidenceResult run_filter(const Problem& in)
{
    using Square = Matrix<FixedD, FixedD>;
    using Host = HostMatrix<FixedD>;
    using Vec = typename Vectors::Vec;
    using Sensitivity = FilterSensitivity<Vec, Square>;
    const std::int32_t D = FixedD > 0 ? FixedD : in.model.dim;
    const std::int32_t T = in.model.step_count;
    const std::int32_t parameters = first_projection + in.M;
    const std::ptrdiff_t slice = static_cast<std::ptrdiff_t>(D) * D;

    Products products(D);
    Vectors vectors(D);
    // The filtered moments and this step's gain; zero-filled.
    Square P(D, D);
    Vec m = Vectors::vector(D), K = Vectors::vector(D), dK = Vectors::vector(D);
    // One record per parameter: lambda, Sigvar, noise, w_0 .. w_(M-1).
    std::vector<Sensitivity> sensitivities(static_cast<std::size_t>(in.M) + first_projection,
                                           Sensitivity{Vectors::vector(D), Square(D, D)});
    double fixed_gradient[first_projection] = {0.0, 0.0, 0.0};
    typename Vectors::LongVec grad_w = Vectors::long_vector(in.M);
    const auto gradient = [&](std::int32_t p) -> double& {
        return p < first_projection ? fixed_gradient[p]
                                    : Vectors::entry(grad_w, p - first_projection);
    };
    double neg_log_evidence = 0.0;
    const auto add_evidence_term = [&](double S, double r) {
        neg_log_evidence += ((std::log(S) + log_2pi) + (r * r) / S) * 0.5;
    };

    // Conditions the prediction Pp, mp on target y and every parameter's predicted derivatives
    // (which predict(p, s) returns) on it. Returns S; the residual goes to r.
    // Always inlined, like the routines it calls: as a call of its own it would take the working
    // values through memory at every step (the compiler's choice changes with small edits).
    const auto observe = [&](const Square& Pp, const Vec& mp, double y, auto&& predict, double& r)
        __attribute__((always_inline))
    {
        const double S = in.sigma2 + Pp(0, 0);
        r = y - Vectors::first(mp);
        // The derivative of this step's evidence term is a dS + b dmp[0].
        const double a = (1.0 / S - (r * r) / (S * S)) * 0.5;
        const double b = ((r * 2.0) / S) * (-0.5);
        vectors.gain(Pp, S, K);
        // Every parameter's prediction reads the previous step's m and P, so those are
        // overwritten only after the last parameter.
        for (std::int32_t p = 0; p < parameters; ++p) {
            Sensitivity& s = sensitivities[static_cast<std::size_t>(p)];
            const auto& d = predict(p, s);
            const double dS = p == noise ? d.dPp(0, 0) + 1.0 : d.dPp(0, 0);
            gradient(p) += a * dS + b * Vectors::first(d.dmp);
            vectors.gain_derivative(Pp, d.dPp, S, dS, dK);
            vectors.update_sensitivity(Pp, K, dK, d.dPp, d.dmp, r, s);
        }
        vectors.update(Pp, mp, K, r, P, m);
        return S;
    };

    if (T > 0) {
        Square V(D, D);
        copy_host(in.model.V.data, V);
        Vec m0 = Vectors::vector(D);
        Vectors::assign(m0, in.m0);
        PredictedDerivative<Vec, Square> initial{Vectors::vector(D), Square(D, D)};
        const auto predict = [&](std::int32_t p, const Sensitivity&) -> const auto&
        {
            initial_derivatives(in, p, initial);
            return initial;
        };
        double r;
        const double S = observe(V, m0, in.y[0], predict, r);
        add_evidence_term(S, r);
    }
    BlockSources sources;
    double S_seen[block_steps];
    double r_seen[block_steps];
    for (std::int32_t first = 1; first < T; first += block_steps) {
        const std::int32_t count = std::min(block_steps, T - first);
        sources.fetch(in, first - 1, count);
        for (std::int32_t b = 0; b < count; ++b) {
            const Host Phi(sources.Phi[b], D);
            const auto& step = products.predict(Phi, Host(sources.Q[b], D), P, m);
            const StepContext<FixedD, Vec, Square> context{Phi, P, m, step.PhiP};
            const auto predict = [&](std::int32_t p, const Sensitivity& s)
                                     __attribute__((always_inline))
                                         ->decltype(auto)
            {
                const double* dphi = sources.dPhi(b, p, slice);
                const double* dq = sources.dQ(b, p, slice);
                const Host dPhi(dphi, D), dQ(dq, D);
                return products.predict_derivative(context, dphi != nullptr ? &dPhi : nullptr,
                                                   dq != nullptr ? &dQ : nullptr, s);
            };
            S_seen[b] = observe(step.Pp, step.mp, in.y[first + b], predict, r_seen[b]);
        }
        for (std::int32_t b = 0; b < count; ++b) add_evidence_term(S_seen[b], r_seen[b]);
    }

    ProjectedEvidenceResult result;
    result.neg_log_evidence = neg_log_evidence;
    result.grad_lambda = fixed_gradient[lambda];
    result.grad_Sigvar = fixed_gradient[Sigvar];
    result.grad_noise = fixed_gradient[noise];
    result.grad_w.resize(static_cast<std::size_t>(in.M));
    for (std::int32_t j = 0; j < in.M; ++j)
        result.grad_w[static_cast<std::size_t>(j)] = Vectors::entry(grad_w, j);
    return result;
}

template <int FixedD>
ProjectedEvidenceResult run_arithmetic(const Problem& in, DenseArithmetic arithmetic)
{
    switch (arithmetic) {
        case DenseArithmetic::accumulated_products:
            return run_filter<FixedD, AccumulatedProducts<FixedD, PlainVectors<FixedD>>,
                              PlainVectors<FixedD>>(in);
        case DenseArithmetic::column_matrices:
            return run_filter<FixedD, AccumulatedProducts<FixedD, ColumnVectors<FixedD>>,
                              ColumnVectors<FixedD>>(in);
        case DenseArithmetic::fresh_products:
            break;
    }
    return run_filter<FixedD, FreshProducts<FixedD>, PlainVectors<FixedD>>(in);
}

}  // namespace

ProjectedEvidenceResult sensitivity_filter(double sigma2, const double* y,
                                           const StateSpaceModel& model, const double* m0,
                                           const ColumnMajorMatrix& dVdlambda,
                                           const ColumnMajorMatrix& dVdSigvar,
                                           const StepDerivatives& derivatives, std::int32_t M,
                                           DenseArithmetic arithmetic)
{
    const Problem in{sigma2, y, model, m0, dVdlambda, dVdSigvar, derivatives, M};
    return with_fixed_dim(model.dim, [&](auto fixed) {
        return run_arithmetic<decltype(fixed)::value>(in, arithmetic);
    });
}

}  // namespace markovgp
