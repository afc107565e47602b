// sample_posterior_paths (markov_path_sampler) per step and path against a plain fixed-size
// floor: the same forward pass with its store, and for every path the same backward draws with
// the same factorisations (the inverse of each predicted covariance by the fixed-order dpotrf and
// dpotri, the draw through dpotrf) and the same normal stream (MT19937 and the conversion
// NormalStream makes).
#include "bench_common.hpp"
#include "compat/sampler/path_sampler.hpp"
#include "core/small_lapack.hpp"
#include "floor_filter.hpp"

#include <boost/random/mersenne_twister.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

// Both sides take the path count from here, and it is also the stride of their output arrays, so
// the two arrays can be compared element by element.
constexpr int paths = 2;

// NormalStream's conversion of MT19937 to normals, in pairs (cosine half, then sine half).
class PlainNormals {
public:
    explicit PlainNormals(std::uint32_t seed) : engine_(seed) {}
    // Two engine outputs make two normals by Box-Muller: the first call draws both uniforms and
    // returns the cosine half, the next returns the sine half from the kept u1_ and rho_ without
    // touching the engine.
    double next()
    {
        // This is 2^-32, which maps the 32-bit output into [0, 1). The largest, 4294967295, gives
        // 1 - 2^-32, so 1 - u2 below stays above zero and its log finite.
        const double scale = 1.0 / ((4294967295.0 - 0.0) + 1.0);
        double value;
        if (!pending_) {
            // u1_, the angle, must be drawn before u2, the radius; swapping them would change
            // every normal for a given seed.
            u1_ = static_cast<double>(engine_()) * scale;
            const double u2 = static_cast<double>(engine_()) * scale;
            rho_ = std::sqrt(std::log(1.0 - u2) * (-2.0));
            pending_ = true;
            value = std::cos(6.283185307179586 * u1_);
        } else {
            pending_ = false;
            value = std::sin(6.283185307179586 * u1_);
        }
        return value * rho_ * 1.0 + 0.0;
    }

private:
    boost::random::mt19937 engine_;
    double u1_ = 0, rho_ = 0;
    bool pending_ = false;
};

// z = L w + mean with L the lower Cholesky factor of cov (column-major), w the normals in z.
template <int D>
void plain_draw(const double* mean, const double* cov, double* z)
{
    // The normals are copied out first because z is overwritten row by row while later rows still
    // need the earlier ones.
    double w[D], A[D * D];
    for (int i = 0; i < D; ++i) w[i] = z[i];
    for (int e = 0; e < D * D; ++e) A[e] = cov[e];
    markovgp::small_lapack::factorise<D>(A);
    for (int i = 0; i < D; ++i) {
        double sum = 0.0;
        // Only the lower triangle of A is read as the factor; entries above the diagonal count as
        // zero.
        for (int j = 0; j < D; ++j) sum += (j <= i ? A[i + j * D] : 0.0) * w[j];
        z[i] = sum + mean[i];
    }
}

// Forward filtering, then backward sampling: one stored forward pass serves every path, and each
// path starts from the last filtered moments and conditions every earlier state on the one just
// drawn. The store is row-major while the factorisations take column-major, hence the copies with
// swapped strides. train must already hold T * paths values.
template <int D>
void plain_sampler(const bench::Problem& p, std::uint32_t seed, std::vector<double>& train)
{
    bench::PlainStore s;
    bench::plain_forward<D>(p, 0.1, s);
    const int T = p.T;
    // One stream runs through all paths, last step first. With odd D a sine half is left over and
    // becomes the first normal of the next draw, so the order of calls matters.
    PlainNormals normals(seed);
    double z[D], next[D], mp[D], mu[D], G[D][D], B[D][D], J[D][D], C[D][D], Sigma[D][D], cov[D * D],
        buffer[D * D];
    for (int path = 0; path < paths; ++path) {
        const double* P_last = s.P.data() + static_cast<std::size_t>(T - 1) * D * D;
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) cov[i + j * D] = P_last[i * D + j];
        for (int i = 0; i < D; ++i) z[i] = normals.next();
        plain_draw<D>(s.m.data() + static_cast<std::size_t>(T - 1) * D, cov, z);
        // Only the state's first component is kept, with paths adjacent within a step: path 1 at
        // step 3 goes to index 1 + 3 * 2 = 7.
        train[static_cast<std::size_t>(path) + static_cast<std::size_t>(T - 1) * paths] = z[0];
        for (int t = T - 2; t >= 0; --t) {
            // The state drawn at t + 1 is saved before z is refilled with fresh normals.
            for (int i = 0; i < D; ++i) next[i] = z[i];
            const double* m = s.m.data() + static_cast<std::size_t>(t) * D;
            const double* P = s.P.data() + static_cast<std::size_t>(t) * D * D;
            const double* Phi = s.Phi.data() + static_cast<std::size_t>(t) * D * D;
            const double* Pp = s.Pp.data() + static_cast<std::size_t>(t) * D * D;
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) buffer[i + j * D] = Pp[i * D + j];
            markovgp::small_lapack::factorise<D>(buffer);
            markovgp::small_lapack::invert_from_factor<D>(buffer);
            // Only the inverse's lower triangle is read, and it is mirrored to fill G.
            for (int i = 0; i < D; ++i)
                for (int j = 0; j <= i; ++j) G[i][j] = G[j][i] = buffer[i + j * D];
            for (int j = 0; j < D; ++j)
                for (int k = 0; k < D; ++k) {
                    double sum = 0.0;
                    for (int l = 0; l < D; ++l) sum += P[j * D + l] * Phi[k * D + l];
                    B[j][k] = sum;
                }
            for (int j = 0; j < D; ++j)
                for (int k = 0; k < D; ++k) {
                    // J = P Phi' Pp^-1, the smoother gain. For D = 1 with P = 1, Phi = 0.9 and Pp
                    // = 1, J is 0.9.
                    double sum = 0.0;
                    for (int l = 0; l < D; ++l) sum += B[j][l] * G[l][k];
                    J[j][k] = sum;
                }
            for (int i = 0; i < D; ++i) {
                double sum = 0.0;
                for (int j = 0; j < D; ++j) sum += Phi[i * D + j] * m[j];
                mp[i] = sum;
            }
            // The filtered mean is shifted by the gain times the drawn state's surprise. With J =
            // 0.9, m = 0.5, mp = 0.45 and next = 1.45, mu is 1.4.
            for (int i = 0; i < D; ++i) {
                double sum = m[i];
                for (int j = 0; j < D; ++j) sum += J[i][j] * (next[j] - mp[j]);
                mu[i] = sum;
            }
            for (int j = 0; j < D; ++j)
                for (int k = 0; k < D; ++k) {
                    double sum = 0.0;
                    for (int l = 0; l < D; ++l) sum += J[j][l] * Pp[l * D + k];
                    C[j][k] = sum;
                }
            // Sigma = P - J Pp J', subtracted term by term from P; in the same example 1 - 0.9 *
            // 0.9 = 0.19.
            for (int j = 0; j < D; ++j)
                for (int k = 0; k < D; ++k) {
                    double sum = P[j * D + k];
                    for (int l = 0; l < D; ++l) sum -= J[k][l] * C[j][l];
                    Sigma[j][k] = sum;
                }
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) cov[i + j * D] = Sigma[i][j];
            // The small diagonal term helps the Cholesky factorisation when Sigma is nearly
            // singular. The last step's covariance gets none.
            for (int i = 0; i < D; ++i) cov[i + i * D] += 1e-8;
            for (int i = 0; i < D; ++i) z[i] = normals.next();
            plain_draw<D>(mu, cov, z);
            train[static_cast<std::size_t>(path) + static_cast<std::size_t>(t) * paths] = z[0];
        }
    }
}

void BM_path_sampler(benchmark::State& state)
{
    const int N = static_cast<int>(state.range(0)), D = static_cast<int>(state.range(1));
    const bench::Problem p(D, N);
    const markovgp::StateSpaceModel model = p.model();
    // Per step and path: the forward pass is shared by the paths.
    auto& rec = bench::record("path_sampler (2 paths)", "plain loop, same inverses", D, N,
                              static_cast<double>(N) * paths, 1.5);
    std::vector<double> x(static_cast<std::size_t>(N));
    for (int t = 0; t < N; ++t) x[static_cast<std::size_t>(t)] = t;
    std::vector<double> core_train(static_cast<std::size_t>(N) * paths),
        floor_train(core_train.size());
    const markovgp::WarningSink warnings = markovgp::stdout_warnings();
    const std::uint32_t seed = 5;
    auto core = [&] {
        const markovgp::PathOutputs out{paths, seed, core_train.data(), nullptr};
        benchmark::DoNotOptimize(markovgp::sample_posterior_paths(model, 0.1, x.data(), p.y.data(),
                                                                  N, nullptr, 0, out, warnings));
    };
    // with_dim turns the runtime D into a compile-time constant, so the floor's loops and arrays
    // have fixed sizes.
    auto floor = [&] {
        bench::with_dim(D,
                        [&](auto d) { plain_sampler<decltype(d)::value>(p, seed, floor_train); });
        benchmark::DoNotOptimize(floor_train.data());
    };
    core();
    floor();
    // The comparison is exact, so even a changed order of summation on one side can abort the run,
    // as would a NaN. Both sides restart from the same seed at each call.
    if (core_train != floor_train) {
        std::fprintf(stderr, "path sampler and its floor disagree\n");
        std::abort();
    }
    bench::run_pair(state, rec, core, floor);
}

}  // namespace

BENCHMARK(BM_path_sampler)->Apply(bench::steps_and_dims)->UseManualTime();
