#include "model/site_smoother.hpp"

#include "model/filter_step.hpp"
#include "model/model_evidence.hpp"
#include "model/size_passes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace markovgp::model {

std::int64_t smoother_transition_budget = std::int64_t{64} << 20;

namespace {

template <int N>
class SiteSmoother {
public:
    using Vec = VectorN<N>;
    using Mat = MatrixN<N>;

    // The model takes theta before its observation row is read.
    SiteSmoother(ComposedModel& model, const double* theta, const ObservationModel& sites,
                 std::vector<double>& steps)
        : model_(model),
          sites_(sites),
          x_(sites.data().x),
          D_(model.dim()),
          H_((model_.set_params(theta), model_.observation())),
          step_(model_),
          steps_(steps)
    {
        work_in_variance_unit(model_, sites_);
        const double unit = model_.variance_unit();
        unit_ = unit;
        root_unit_ = std::sqrt(unit);
    }

    // signed_sites: site and innovation variances of either sign (see smooth_signed_sites).
    double run(const SmoothedSites& out, bool signed_sites = false)
    {
        const std::int64_t T = sites_.data().count;
        if (T == 0) return 0;
        choose_records(T);
        steps_.resize(static_cast<std::size_t>(T * stride()));
        const double nle = signed_sites ? forward<true>(out.mean) : forward<false>(out.mean);
        if (!(nle < std::numeric_limits<double>::infinity())) {
            fail(out, T);
            return std::numeric_limits<double>::infinity();
        }
        if (out.variance != nullptr)
            backward<true>(out, T);
        else if constexpr (N != Eigen::Dynamic)
            backward_mean(out, T);
        else
            backward<false>(out, T);
        return nle;
    }

private:
    // Each step's transition is kept for the backward pass where it fits the budget (at a
    // compile-time size): made again from the gap it costs as much as the rest of that pass.
    void choose_records(std::int64_t T)
    {
        keeps_transition_ =
            N != Eigen::Dynamic &&
            T * std::int64_t{D_} * D_ * std::int64_t{sizeof(double)} <= smoother_transition_budget;
    }
    std::int64_t stride() const
    {
        return std::int64_t{D_} + 1 + (keeps_transition_ ? std::int64_t{D_} * D_ : 0);
    }
    // Step k's transition (from x_{k-1} to x_k), kept or made again.
    const double* transition(const double* record, std::int64_t k)
    {
        if (keeps_transition_) return record + D_ + 1;
        step_.over(x_[k] - x_[k - 1], false);
        return step_.A().data();
    }

    // The filter over the sites, as the evidence's pass runs it (so -log Z is the same number):
    // keeps u_k and H Pp_k H' of each step, and H mp_k in mean[k]. For sites of either sign
    // (signed_sites) -log |Z|, with log |S_k| summed one by one (a batched product would change
    // sign), refusing an S_k that cancels to within rounding of its parts, where K + R is as
    // good as singular.
    template <bool signed_sites>
    double forward(double* mean)
    {
        const std::int64_t T = sites_.data().count;
        Vec m(D_), mp(D_), u(D_);
        Mat P(D_, D_), Pp(D_, D_), AP(D_, D_);
        EvidenceSum sum(sites_.step_constant());
        double signed_sum = 0;
        negative_innovations_ = 0;
        for (std::int64_t k = 0; k < T; ++k) {
            if (k == 0) {
                step_.start(mp, Pp);
            } else {
                step_.over(x_[k] - x_[k - 1], false);
                step_.predict(m, P, mp, AP, Pp);
            }
            H_.columns(Pp, u);
            const double hph = H_.dot(u), predicted = H_.dot(mp);
            double* record = steps_.data() + k * stride();
            Eigen::Map<Vec>(record, D_) = u;
            record[D_] = hph;
            if constexpr (N != Eigen::Dynamic)
                if (keeps_transition_ && k > 0)
                    Eigen::Map<Mat>(record + D_ + 1, D_, D_) = step_.A();
            mean[k] = predicted;
            m = mp;
            P = Pp;
            if (!sites_.observed(k)) continue;
            const Site site = sites_.site(k);
            const Innovation in{hph + site.variance, site.target - predicted};
            if constexpr (signed_sites) {
                if (!in.valid_signed(site.variance)) return std::numeric_limits<double>::infinity();
                if (in.S < 0) ++negative_innovations_;
                signed_sum += sites_.step_constant() + 0.5 * std::log(std::abs(in.S)) +
                              0.5 * in.v * in.v / in.S;
            } else {
                if (!in.valid()) return std::numeric_limits<double>::infinity();
                sum.add(in);
            }
            condition(in, u, m, P);
        }
        const double nle = signed_sites ? signed_sum : sum.value();
        return std::isnan(nle) ? std::numeric_limits<double>::infinity() : nle;
    }

public:
    std::int64_t negative_innovations() const { return negative_innovations_; }

private:
    // From the last step back: lambda (and Lambda) the adjoints of step k's filtered moments,
    // zero at the last step.
    template <bool with_variance>
    void backward(const SmoothedSites& out, std::int64_t T)
    {
        Vec lambda = Vec::Zero(D_), z(D_), next(D_);
        Mat Lambda = Mat::Zero(D_, D_), work(D_, D_);
        const RowVectorN<N>& H = H_.dense();
        for (std::int64_t k = T - 1; k >= 0; --k) {
            const double* record = steps_.data() + k * stride();
            const Eigen::Map<const Vec> u(record, D_);
            const double hph = record[D_];
            // The mean of f(x_k) given the other sites as the filter and the adjoint see them.
            const double p = out.mean[k] + u.dot(lambda);
            double w = 0;  // u' Lambda u
            if constexpr (with_variance) {
                z.noalias() = Lambda * u;
                w = u.dot(z);
            }
            double mean = p, variance = hph - w, weight = 0;
            if (sites_.observed(k)) {
                const Site site = sites_.site(k);
                // 1 / S is made apart from the chain from lambda, which it would lengthen.
                const double r = site.variance, inverse_S = 1 / (hph + r), rho = r * inverse_S;
                weight = (site.target - p) * inverse_S;
                mean = (r * p + hph * site.target) * inverse_S;
                variance = rho * (hph - rho * w);
                lambda.noalias() += H.transpose() * weight;
                if constexpr (with_variance) {
                    // Lambda <- Lambda - (H' z' + z H) / S + H' H (1 + w / S) / S.
                    Lambda.noalias() -= H.transpose() * (z.transpose() * inverse_S);
                    Lambda.noalias() -= (z * inverse_S) * H;
                    Lambda.noalias() += (H.transpose() * H) * ((1 + w * inverse_S) * inverse_S);
                }
            }
            out.mean[k] = mean * root_unit_;
            if constexpr (with_variance) out.variance[k] = variance * unit_;
            if (out.weights != nullptr) out.weights[k] = weight / root_unit_;
            if (k == 0) break;
            if constexpr (N != Eigen::Dynamic) {
                step_back<with_variance>(Eigen::Map<const Mat>(transition(record, k), D_, D_),
                                         lambda, Lambda, next, work);
            } else {
                step_.over(x_[k] - x_[k - 1], false);
                step_back_by_blocks<with_variance>(lambda, Lambda, next, work);
            }
        }
    }

    // The mean alone at a compile-time size, as backward<false> makes it, on plain arrays: the
    // chain from one step's lambda to the next is the pass's whole cost, and kept in registers
    // it is several times shorter than through the vectors' memory.
    void backward_mean(const SmoothedSites& out, std::int64_t T)
    {
        double lambda[N] = {}, next[N], h[N];
        for (int i = 0; i < N; ++i) h[i] = H_.dense()[i];
        for (std::int64_t k = T - 1; k >= 0; --k) {
            const double* record = steps_.data() + k * stride();
            const double hph = record[N];
            double p = out.mean[k];
            for (int i = 0; i < N; ++i) p += record[i] * lambda[i];
            double mean = p, weight = 0;
            if (sites_.observed(k)) {
                const Site site = sites_.site(k);
                const double r = site.variance, inverse_S = 1 / (hph + r);
                weight = (site.target - p) * inverse_S;
                mean = (r * p + hph * site.target) * inverse_S;
                for (int i = 0; i < N; ++i) lambda[i] += h[i] * weight;
            }
            out.mean[k] = mean * root_unit_;
            if (out.weights != nullptr) out.weights[k] = weight / root_unit_;
            if (k == 0) break;
            const double* A = transition(record, k);  // column-major
            for (int j = 0; j < N; ++j) {
                double sum = 0;
                for (int i = 0; i < N; ++i) sum += A[j * N + i] * lambda[i];
                next[j] = sum;
            }
            for (int i = 0; i < N; ++i) lambda[i] = next[i];
        }
    }

    // lambda <- A' lambda and Lambda <- A' Lambda A over the step that led to the current one.
    template <bool with_variance, class Transition>
    static void step_back(const Transition& A, Vec& lambda, Mat& Lambda, Vec& next, Mat& work)
    {
        next.noalias() = A.transpose() * lambda;
        lambda = next;
        if constexpr (with_variance) {
            work.noalias() = A.transpose() * Lambda;
            Lambda.noalias() = work * A;
            Lambda = (0.5 * (Lambda + Lambda.transpose())).eval();
        }
    }

    // The same at run-time sizes, term by term.
    template <bool with_variance>
    void step_back_by_blocks(Vec& lambda, Mat& Lambda, Vec& next, Mat& work) const
    {
        const auto& terms = model_.terms();
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const int o = terms[t].offset, d = terms[t].dim;
            const Matrix& A = model_.values(static_cast<int>(t)).A;
            next.segment(o, d).noalias() = A.transpose() * lambda.segment(o, d);
            if constexpr (with_variance)
                work.middleRows(o, d).noalias() = A.transpose() * Lambda.middleRows(o, d);
        }
        lambda = next;
        if constexpr (with_variance) {
            for (std::size_t t = 0; t < terms.size(); ++t) {
                const int o = terms[t].offset, d = terms[t].dim;
                Lambda.middleCols(o, d).noalias() =
                    work.middleCols(o, d) * model_.values(static_cast<int>(t)).A;
            }
            Lambda = (0.5 * (Lambda + Lambda.transpose())).eval();
        }
    }

    static void fail(const SmoothedSites& out, std::int64_t T)
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill(out.mean, out.mean + T, nan);
        if (out.variance != nullptr) std::fill(out.variance, out.variance + T, nan);
        if (out.weights != nullptr) std::fill(out.weights, out.weights + T, nan);
    }

    ComposedModel& model_;
    ObservationModel sites_;
    const double* x_;
    int D_;
    ObservationRow<N> H_;
    FilterStep<N> step_;
    std::vector<double>& steps_;
    bool keeps_transition_ = false;
    std::int64_t negative_innovations_ = 0;
    double unit_ = 1, root_unit_ = 1;
};

}  // namespace

double smooth_sites(ComposedModel& model, const double* theta, const ObservationModel& sites,
                    const SmoothedSites& out, SmootherWorkspace* workspace)
{
    SmootherWorkspace local;
    std::vector<double>& steps = (workspace != nullptr ? *workspace : local).steps;
    return with_state_size(model.dim(), [&](auto size) {
        SiteSmoother<decltype(size)::value> smoother(model, theta, sites, steps);
        return smoother.run(out);
    });
}

double smooth_sites(ComposedModel& model, const double* theta, const double* x,
                    const double* target, const double* variance, std::int64_t count,
                    const SmoothedSites& out, SmootherWorkspace* workspace)
{
    Observations o;
    o.x = x;
    o.y = target;
    o.point_noise = variance;
    o.count = count;
    return smooth_sites(model, theta, ObservationModel::sites(o), out, workspace);
}

SignedSmoothing smooth_signed_sites(ComposedModel& model, const double* theta, const double* x,
                                    const double* target, const double* variance,
                                    std::int64_t count, const SmoothedSites& out,
                                    SmootherWorkspace* workspace)
{
    Observations o;
    o.x = x;
    o.y = target;
    o.point_noise = variance;
    o.count = count;
    const ObservationModel sites = ObservationModel::sites(o);
    SmootherWorkspace local;
    std::vector<double>& steps = (workspace != nullptr ? *workspace : local).steps;
    return with_state_size(model.dim(), [&](auto size) {
        SiteSmoother<decltype(size)::value> smoother(model, theta, sites, steps);
        SignedSmoothing result;
        result.neg_log_abs_z = smoother.run(out, true);
        result.negative_innovations = smoother.negative_innovations();
        return result;
    });
}

}  // namespace markovgp::model
