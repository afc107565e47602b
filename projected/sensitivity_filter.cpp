// The filter and its forward sensitivities in one loop: the derivatives of a step need that
// step's prediction, gain and derivative arrays, so the recursion cannot be left to
// kalman_filter. The dense arithmetic is organised in one of three ways (DenseArithmetic),
// chosen by two template arguments: how products are formed (FreshProducts or
// AccumulatedProducts) and how vectors are held (PlainVectors or ColumnVectors).
#include "projected/sensitivity_filter.hpp"

#include "core/scratch.hpp"
#include "projected/dense.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace markovgp {

namespace {

using dense::Matrix;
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

// A matrix with a row-major copy of its transpose. A product X A^T is formed as X times that
// copy, so that every product runs over contiguous rows; the values are those of X A^T.
template <class Square>
struct WithTranspose {
    Square value;       // D x D
    Square transposed;  // D x D
};

// Copies a D x D column-major host matrix into a.value (row-major) and a.transposed; the latter
// is the host's own order.
template <class Square>
void load_with_transpose(const double* data, std::int32_t D, WithTranspose<Square>& a)
{
    host_to_rowmajor(data, D, a.value.data());
    std::copy(data, data + static_cast<std::ptrdiff_t>(D) * D, a.transposed.data());
}

// The same for Phi_k and Q_k of the model sequence, read through load_step.
template <class Square>
void load_transition(const StateSpaceModel& model, std::int32_t D, std::int32_t k,
                     WithTranspose<Square>& Phi, Square& Q)
{
    load_step(model, D, k, Phi.value.data(), Q.data());
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) Phi.transposed(i, j) = Phi.value(j, i);
}

// What the predictions of the derivatives share at one step: this step's transition, the
// previous step's filtered moments and Phi P.
template <class Vec, class Square>
struct StepContext {
    const WithTranspose<Square>& Phi;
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

    // K = Pp[:,0] / S.
    void gain(const Square& Pp, double S, Vec& K) const
    {
        for (std::int32_t i = 0; i < K.size(); ++i) K[i] = Pp(i, 0) / S;
    }

    // dK = (S dPp[:,0] - dS Pp[:,0]) / (S S).
    void gain_derivative(const Square& Pp, const Square& dPp, double S, double dS, Vec& dK) const
    {
        for (std::int32_t i = 0; i < dK.size(); ++i)
            dK[i] = (S * dPp(i, 0) - dS * Pp(i, 0)) / (S * S);
    }

    // m = K r + mp and P = Pp - K Pp[0,:].
    void update(const Square& Pp, const Vec& mp, const Vec& K, double r, Square& P, Vec& m) const
    {
        for (std::int32_t i = 0; i < m.size(); ++i) m[i] = K[i] * r + mp[i];
        for (std::int32_t i = 0; i < P.rows(); ++i)
            for (std::int32_t j = 0; j < P.cols(); ++j) P(i, j) = Pp(i, j) - K[i] * Pp(0, j);
    }

    // dm = dmp + dK r - K dmp[0] and dP = dPp - (K dPp[0,:] + dK Pp[0,:]).
    void update_sensitivity(const Square& Pp, const Vec& K, const Vec& dK, const Square& dPp,
                            const Vec& dmp, double r, Sensitivity& s) const
    {
        for (std::int32_t i = 0; i < s.d_mean.size(); ++i)
            s.d_mean[i] = (dmp[i] + dK[i] * r) - K[i] * dmp[0];
        for (std::int32_t i = 0; i < s.d_cov.rows(); ++i)
            for (std::int32_t j = 0; j < s.d_cov.cols(); ++j)
                s.d_cov(i, j) = dPp(i, j) - (K[i] * dPp(0, j) + dK[i] * Pp(0, j));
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

    void gain(const Square& Pp, double S, Vec& K)
    {
        dense::copy_column(column, Pp, 0);
        dense::divide(K, column, S);
    }

    void gain_derivative(const Square& Pp, const Square& dPp, double S, double dS, Vec& dK)
    {
        dense::copy_column(column, Pp, 0);
        dense::copy_column(d_column, dPp, 0);
        dense::scaled_difference(dK, S, d_column, dS, column);
        dense::divide(dK, dK, S * S);
    }

    // The outer product K Pp[0,:] is a (D x 1) (1 x D) matrix product.
    void update(const Square& Pp, const Vec& mp, const Vec& K, double r, Square& P, Vec& m)
    {
        dense::scaled_sum(m, K, r, mp);
        dense::copy_row(row, Pp, 0);
        dense::product_into(outer, K, row);
        dense::difference(P, Pp, outer);
    }

    void update_sensitivity(const Square& Pp, const Vec& K, const Vec& dK, const Square& dPp,
                            const Vec& dmp, double r, Sensitivity& s)
    {
        dense::scaled_sum(s.d_mean, dK, r, dmp);
        dense::subtract_scaled(s.d_mean, K, first(dmp));
        dense::copy_row(d_row, dPp, 0);
        dense::product_into(d_outer, K, d_row);
        dense::copy_row(row, Pp, 0);
        dense::product_into(outer, dK, row);
        dense::add_to(d_outer, outer);
        dense::difference(s.d_cov, dPp, d_outer);
    }

    Vec column, d_column;  // D x 1
    Row row, d_row;        // 1 x D
    Square outer, d_outer;
};

// ---- products: fresh results, or accumulation into working matrices made once per call ------

template <int FixedD>
struct FreshProducts {
    using Square = Matrix<FixedD, FixedD>;
    using Vec = Vector<FixedD>;
    using Context = StepContext<Vec, Square>;
    using Sensitivity = FilterSensitivity<Vec, Square>;

    explicit FreshProducts(std::int32_t) {}

    // Pp = Phi (P Phi^T) + Q and mp = Phi m, with the Phi P that the derivatives share.
    void predict(const WithTranspose<Square>& Phi, const Square& Q, const Square& P, const Vec& m,
                 Square& Pp, Vec& mp, Square& PhiP) const
    {
        Pp = dense::sum(dense::product(Phi.value, dense::product(P, Phi.transposed)), Q);
        mp = dense::product(Phi.value, m);
        PhiP = dense::product(Phi.value, P);
    }

    // With dPhi: dPp = (Phi P) dPhi^T + (Phi dP + dPhi P) Phi^T and dmp = dPhi m + Phi dm.
    // Without: dPp = (Phi dP) Phi^T and dmp = Phi dm. dQ, when given, is added last.
    void predict_derivative(const Context& c, const WithTranspose<Square>* dPhi, const Square* dQ,
                            const Sensitivity& s, Square& dPp, Vec& dmp) const
    {
        const Square& Phi = c.Phi.value;
        if (dPhi != nullptr) {
            const Square inner =
                dense::sum(dense::product(Phi, s.d_cov), dense::product(dPhi->value, c.P));
            dPp = dense::sum(dense::product(c.PhiP, dPhi->transposed),
                             dense::product(inner, c.Phi.transposed));
            dmp = dense::sum(dense::product(dPhi->value, c.m), dense::product(Phi, s.d_mean));
        } else {
            dPp = dense::product(dense::product(Phi, s.d_cov), c.Phi.transposed);
            dmp = dense::product(Phi, s.d_mean);
        }
        if (dQ != nullptr) dPp = dense::sum(dPp, *dQ);
    }
};

template <int FixedD, class Vectors>
struct AccumulatedProducts {
    using Square = Matrix<FixedD, FixedD>;
    using Vec = typename Vectors::Vec;
    using Context = StepContext<Vec, Square>;
    using Sensitivity = FilterSensitivity<Vec, Square>;

    explicit AccumulatedProducts(std::int32_t D)
        : first(D, D), second(D, D), third(D, D), mean_term(Vectors::vector(D))
    {
    }

    void predict(const WithTranspose<Square>& Phi, const Square& Q, const Square& P, const Vec& m,
                 Square& Pp, Vec& mp, Square& PhiP)
    {
        dense::product_into(first, P, Phi.transposed);
        dense::product_into(Pp, Phi.value, first);
        dense::add_to(Pp, Q);
        dense::product_into(mp, Phi.value, m);
        dense::product_into(PhiP, Phi.value, P);
    }

    void predict_derivative(const Context& c, const WithTranspose<Square>* dPhi, const Square* dQ,
                            const Sensitivity& s, Square& dPp, Vec& dmp)
    {
        const Square& Phi = c.Phi.value;
        if (dPhi != nullptr) {
            dense::product_into(second, Phi, s.d_cov);
            dense::product_into(third, dPhi->value, c.P);
            dense::add_to(second, third);
            dense::product_into(dPp, second, c.Phi.transposed);
            dense::product_into(first, c.PhiP, dPhi->transposed);
            dense::add_to(dPp, first);
            dense::product_into(dmp, dPhi->value, c.m);
            dense::product_into(mean_term, Phi, s.d_mean);
            dense::add_to(dmp, mean_term);
        } else {
            dense::product_into(first, Phi, s.d_cov);
            dense::product_into(dPp, first, c.Phi.transposed);
            dense::product_into(dmp, Phi, s.d_mean);
        }
        if (dQ != nullptr) dense::add_to(dPp, *dQ);
    }

    Square first, second, third;
    Vec mean_term;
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

// The host data of one step's derivative arrays; nullptr where a derivative is zero.
struct StepSources {
    const double* dPhidlambda = nullptr;
    const double* dQdlambda = nullptr;
    const double* dQdSigvar = nullptr;
    const double* dPhidw = nullptr;  // M slices of D*D
    const double* dQdw = nullptr;

    const double* dPhi(std::int32_t p, std::ptrdiff_t slice) const
    {
        if (p == lambda) return dPhidlambda;
        if (p < first_projection) return nullptr;
        return dPhidw + (p - first_projection) * slice;
    }
    const double* dQ(std::int32_t p, std::ptrdiff_t slice) const
    {
        if (p == lambda) return dQdlambda;
        if (p == Sigvar) return dQdSigvar;
        if (p == noise) return nullptr;
        return dQdw + (p - first_projection) * slice;
    }
};

StepSources step_sources(const StepDerivatives& d, std::int32_t k, std::int32_t M)
{
    StepSources s;
    s.dPhidlambda = d.dPhidlambda.at(k);
    s.dQdlambda = d.dQdlambda.at(k);
    s.dQdSigvar = d.dQdSigvar.at(k);
    if (M > 0) {
        s.dPhidw = d.dPhidw.at(k);
        s.dQdw = d.dQdw.at(k);
    }
    return s;
}

// dPp and dmp of parameter p at step 0: the derivative of V (zero for the noise and every
// w_j), and zero for the mean, as m0 depends on no parameter. dPp: D x D, dmp: D.
template <class Square, class Vec>
void initial_derivatives(const Problem& in, std::int32_t D, std::int32_t p, Square& dPp, Vec& dmp)
{
    if (p == lambda)
        host_to_rowmajor(in.dVdlambda.data, D, dPp.data());
    else if (p == Sigvar)
        host_to_rowmajor(in.dVdSigvar.data, D, dPp.data());
    else
        dense::fill_zero(dPp);
    dense::fill_zero(dmp);
}

// The working values are locals of this function rather than members of a record: the
// compiler then knows that writes to the sensitivities never touch them, which keeps the
// small fixed-size loops in registers.
template <int FixedD, class Products, class Vectors>
ProjectedEvidenceResult run_filter(const Problem& in)
{
    using Square = Matrix<FixedD, FixedD>;
    using Vec = typename Vectors::Vec;
    using Sensitivity = FilterSensitivity<Vec, Square>;
    const std::int32_t D = FixedD > 0 ? FixedD : in.model.dim;
    const std::int32_t parameters = first_projection + in.M;
    const std::ptrdiff_t slice = static_cast<std::ptrdiff_t>(D) * D;

    Products products(D);
    Vectors vectors(D);
    // The filtered moments, this step's prediction and gain, and the derivative arrays and
    // predicted derivatives of the parameter being processed; all zero-filled.
    WithTranspose<Square> Phi{Square(D, D), Square(D, D)}, dPhi{Square(D, D), Square(D, D)};
    Square Q(D, D), P(D, D), Pp(D, D), PhiP(D, D), dQ(D, D), dPp(D, D);
    Vec m = Vectors::vector(D), mp = Vectors::vector(D), K = Vectors::vector(D);
    Vec dmp = Vectors::vector(D), dK = Vectors::vector(D);
    // One record per parameter: lambda, Sigvar, noise, w_0 .. w_(M-1).
    std::vector<Sensitivity> sensitivities(static_cast<std::size_t>(in.M) + first_projection,
                                           Sensitivity{Vectors::vector(D), Square(D, D)});
    double fixed_gradient[first_projection] = {0.0, 0.0, 0.0};
    typename Vectors::LongVec grad_w = Vectors::long_vector(in.M);
    const auto gradient = [&](std::int32_t p) -> double& {
        return p < first_projection ? fixed_gradient[p]
                                    : Vectors::entry(grad_w, p - first_projection);
    };
    const StepContext<Vec, Square> context{Phi, P, m, PhiP};

    ProjectedEvidenceResult result;
    for (std::int32_t t = 0; t < in.model.step_count; ++t) {
        StepSources sources;
        if (t == 0) {
            host_to_rowmajor(in.model.V.data, D, Pp.data());
            Vectors::assign(mp, in.m0);
        } else {
            load_transition(in.model, D, t - 1, Phi, Q);
            sources = step_sources(in.derivatives, t - 1, in.M);
            products.predict(Phi, Q, P, m, Pp, mp, PhiP);
        }

        const double S = in.sigma2 + Pp(0, 0);
        const double r = in.y[t] - Vectors::first(mp);
        result.neg_log_evidence += ((std::log(S) + log_2pi) + (r * r) / S) * 0.5;
        // The derivative of this step's evidence term is a dS + b dmp[0].
        const double a = (1.0 / S - (r * r) / (S * S)) * 0.5;
        const double b = ((r * 2.0) / S) * (-0.5);
        vectors.gain(Pp, S, K);

        // Every parameter's prediction reads the previous step's m and P, so those are
        // overwritten only after the last parameter.
        for (std::int32_t p = 0; p < parameters; ++p) {
            Sensitivity& s = sensitivities[static_cast<std::size_t>(p)];
            if (t == 0) {
                initial_derivatives(in, D, p, dPp, dmp);
            } else {
                const double* dphi_data = sources.dPhi(p, slice);
                const double* dq_data = sources.dQ(p, slice);
                if (dphi_data != nullptr) load_with_transpose(dphi_data, D, dPhi);
                if (dq_data != nullptr) host_to_rowmajor(dq_data, D, dQ.data());
                products.predict_derivative(context, dphi_data != nullptr ? &dPhi : nullptr,
                                            dq_data != nullptr ? &dQ : nullptr, s, dPp, dmp);
            }
            const double dS = p == noise ? dPp(0, 0) + 1.0 : dPp(0, 0);
            gradient(p) += a * dS + b * Vectors::first(dmp);
            vectors.gain_derivative(Pp, dPp, S, dS, dK);
            vectors.update_sensitivity(Pp, K, dK, dPp, dmp, r, s);
        }
        vectors.update(Pp, mp, K, r, P, m);
    }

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
