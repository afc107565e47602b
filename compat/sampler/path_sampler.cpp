#include "compat/sampler/path_sampler.hpp"

#include "compat/smoother/merge_inputs.hpp"
#include "core/fixed_linalg.hpp"
#include "core/kalman_filter.hpp"
#include "core/normal_stream.hpp"
#include "core/scratch.hpp"

#include <cstddef>
#include <vector>

namespace markovgp {

namespace {

constexpr const char* inverse_label = "markov_sampler_matern";
// Added to the diagonal of every conditional covariance (not the last step's), which can be
// singular to rounding when a step is pinned down by its successor.
constexpr double conditional_jitter = 1e-8;

// The working values of one backward step, reused for every step of every path.
template <int FixedD>
struct BackwardWork {
    explicit BackwardWork(std::int32_t D)
        : mp(D),
          mu(D),
          z(D),
          next(D),
          w(D),
          G(D * D),
          B(D * D),
          J(D * D),
          C(D * D),
          Sigma(D * D),
          draw_cov(D * D),
          inverse_buffer(D * D),
          factor(D * D)
    {
    }
    Scratch<FixedD> mp, mu;
    Scratch<FixedD> z;                                  // normals in, the drawn state x_t out
    Scratch<FixedD> next;                               // x_(t+1) of the current path
    Scratch<FixedD> w;                                  // nrandnorm's copy of the normals
    Scratch<FixedD * FixedD> G, B, J, C, Sigma;         // row-major
    Scratch<FixedD * FixedD> draw_cov, inverse_buffer;  // column-major
    Scratch<FixedD * FixedD> factor;                    // nrandnorm's Cholesky factor
};

// z = a draw from N(mean, draw_cov), from D normals taken in component order.
template <int FixedD>
void draw_state(std::int32_t D, const double* mean, NormalStream& stream, BackwardWork<FixedD>& b,
                const WarningSink& warnings)
{
    for (std::int32_t i = 0; i < D; ++i) b.z[i] = stream.next_normal();
    nrandnorm<FixedD>(D, mean, b.draw_cov.data(), b.z.data(), b.w.data(), b.factor.data(),
                      warnings);
}

// Mean mu and covariance draw_cov of the state at step t given x_(t+1) = b.next: the filtered
// moments m, P of step t conditioned through the transition Phi and the predicted covariance Pp
// of step t+1. m: D; P, Phi, Pp: D x D row-major. draw_cov gets the jitter on its diagonal.
template <int FixedD>
void condition_on_next(std::int32_t D, const double* m, const double* P, const double* Phi,
                       const double* Pp, BackwardWork<FixedD>& b, const WarningSink& warnings)
{
    fixed::invert_spd_rowmajor<FixedD>(D, Pp, b.G.data(), b.inverse_buffer.data(), inverse_label,
                                       warnings);
    for (std::int32_t j = 0; j < D; ++j)
        for (std::int32_t k = 0; k < D; ++k) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += P[j * D + l] * Phi[k * D + l];
            b.B[j * D + k] = sum;  // B = P Phi^T
        }
    for (std::int32_t j = 0; j < D; ++j)
        for (std::int32_t k = 0; k < D; ++k) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += b.B[j * D + l] * b.G[l * D + k];
            b.J[j * D + k] = sum;  // gain J = B Pp^-1
        }
    for (std::int32_t i = 0; i < D; ++i) {
        double sum = 0.0;
        for (std::int32_t j = 0; j < D; ++j) sum += Phi[i * D + j] * m[j];
        b.mp[i] = sum;
    }
    for (std::int32_t i = 0; i < D; ++i) {
        double sum = m[i];
        for (std::int32_t j = 0; j < D; ++j) sum += b.J[i * D + j] * (b.next[j] - b.mp[j]);
        b.mu[i] = sum;
    }
    for (std::int32_t j = 0; j < D; ++j)
        for (std::int32_t k = 0; k < D; ++k) {
            double sum = 0.0;
            for (std::int32_t l = 0; l < D; ++l) sum += b.J[j * D + l] * Pp[l * D + k];
            b.C[j * D + k] = sum;  // C = J Pp
        }
    for (std::int32_t j = 0; j < D; ++j)
        for (std::int32_t k = 0; k < D; ++k) {
            double sum = P[j * D + k];
            for (std::int32_t l = 0; l < D; ++l) sum -= b.J[k * D + l] * b.C[j * D + l];
            b.Sigma[j * D + k] = sum;  // P - J Pp J^T
        }
    for (std::int32_t i = 0; i < D; ++i)
        for (std::int32_t j = 0; j < D; ++j) b.draw_cov[i + j * D] = b.Sigma[i * D + j];
    for (std::int32_t i = 0; i < D; ++i) b.draw_cov[i + i * D] += conditional_jitter;
}

// Hands out the output slots of one path from the last merged step back to the first: the
// k-th training (test) step in merged order is column k of train (test).
class PathWriter {
public:
    PathWriter(const PathOutputs& out, std::int32_t s, std::int32_t n, std::int32_t m)
        : out_(out), s_(s), train_column_(n), test_column_(m)
    {
    }
    void write_backwards(bool is_training, double value)
    {
        if (is_training)
            out_.train[at(--train_column_)] = value;
        else
            out_.test[at(--test_column_)] = value;
    }

private:
    std::size_t at(std::int32_t column) const
    {
        return static_cast<std::size_t>(s_) +
               static_cast<std::size_t>(column) * static_cast<std::size_t>(out_.samples);
    }
    const PathOutputs& out_;
    std::int32_t s_;
    std::int32_t train_column_, test_column_;
};

// One path: x_(T-1) from the last filtered moments, then x_t given x_(t+1) down to t = 0.
template <int FixedD>
void sample_path(std::int32_t D, const FilterStore& store,
                 const std::vector<std::uint8_t>& observed, NormalStream& stream,
                 BackwardWork<FixedD>& b, PathWriter& writer, const WarningSink& warnings)
{
    const auto T = static_cast<std::int32_t>(observed.size());
    rowmajor_to_host(store.filtered_covs[T - 1].origin(), D, b.draw_cov.data());  // no jitter
    draw_state(D, store.filtered_means[T - 1].origin(), stream, b, warnings);
    writer.write_backwards(observed[static_cast<std::size_t>(T - 1)] != 0, b.z[0]);

    for (std::int32_t t = T - 2; t >= 0; --t) {
        for (std::int32_t i = 0; i < D; ++i) b.next[i] = b.z[i];
        condition_on_next(D, store.filtered_means[t].origin(), store.filtered_covs[t].origin(),
                          store.transitions[t].origin(), store.predicted_covs[t].origin(), b,
                          warnings);
        draw_state(D, b.mu.data(), stream, b, warnings);
        writer.write_backwards(observed[static_cast<std::size_t>(t)] != 0, b.z[0]);
    }
}

template <int FixedD>
void sample_paths(std::int32_t dim, const FilterStore& store,
                  const std::vector<std::uint8_t>& observed, std::int32_t n, std::int32_t m,
                  const PathOutputs& out, const WarningSink& warnings)
{
    const std::int32_t D = FixedD > 0 ? FixedD : dim;
    NormalStream stream(out.seed);
    BackwardWork<FixedD> work(D);
    for (std::int32_t s = 0; s < out.samples; ++s) {
        PathWriter writer(out, s, n, m);
        sample_path(D, store, observed, stream, work, writer, warnings);
    }
}

}  // namespace

double sample_posterior_paths(const StateSpaceModel& model, double noise_variance, const double* x,
                              const double* y, std::int32_t n, const double* xs, std::int32_t m,
                              const PathOutputs& out, const WarningSink& warnings)
{
    if (model.step_count == 0) return 0.0;  // nothing to filter, nothing to draw
    const std::vector<std::uint8_t> observed = merge_inputs(x, n, xs, m);
    FilterStore store(model.step_count, model.dim);
    const FilterResult forward =
        kalman_filter(model, y, ObservationNoise{noise_variance, nullptr}, observed.data(), &store);
    with_fixed_dim(model.dim, [&](auto fixed) {
        sample_paths<decltype(fixed)::value>(model.dim, store, observed, n, m, out, warnings);
    });
    return forward.neg_log_evidence;
}

}  // namespace markovgp
