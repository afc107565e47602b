// Expectation propagation for the Student-t beside the variational bound, both with their
// gradients, on a Matern-3/2 latent function at N irregular inputs with t noise and 1% gross
// outliers, and EP started from the sites of a neighbouring point (an optimiser's next step):
// the three in turn in one process, the order reversed every other round, the median of the
// within-round ratios to the bound.
//   build/bench/markovgp_student_t_ep_bench [N] [rounds]
#include "model/likelihoods/ep.hpp"
#include "model/likelihoods/variational.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace mdl = markovgp::model;

namespace {

double seconds(const std::chrono::steady_clock::time_point& since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::int64_t n = argc > 1 ? std::atoll(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> u(0, 1);
    std::student_t_distribution<double> t(4);
    std::vector<double> x(n), y(n);
    for (auto& v : x) v = 0.01 * static_cast<double>(n) * u(gen);
    std::sort(x.begin(), x.end());
    for (std::int64_t k = 0; k < n; ++k)
        y[k] = std::sin(x[k]) + 0.2 * t(gen) + (u(gen) < 0.01 ? 5 * (u(gen) - 0.5) * 4 : 0);
    const std::vector<double> description = {2, 0};
    const std::vector<double> all = {1.5, 1.0, 0.2, 4.0};  // ell, s2, sigma, nu
    const mdl::Likelihood lik{mdl::find_likelihood(mdl::kStudentT), all.data() + 2};
    const mdl::LikelihoodData data{x.data(), y.data(), nullptr, n};
    // The warm side: EP at hyperparameters 2% off, started from the sites of EP at these (an
    // optimiser's next step), undamped from the start.
    std::vector<double> moved = all;
    for (double& v : moved) v *= 1.02;
    const mdl::Likelihood moved_lik{mdl::find_likelihood(mdl::kStudentT), moved.data() + 2};
    mdl::EpOptions warm;
    warm.gradient = true;
    warm.damping = 1;
    {
        mdl::ComposedModel model(mdl::parse_description(
            description.data(), static_cast<std::int64_t>(description.size())));
        const mdl::EpResult start = mdl::student_t_ep(model, all.data(), lik, data);
        warm.start_precision = start.site_precision;
        warm.start_shift = start.site_shift;
    }
    std::vector<double> ratios, warm_ratios;
    double ep_time = 0, warm_time = 0, bound_time = 0;
    int sweeps = 0, warm_sweeps = 0, passes = 0;
    double ep_value = 0, bound_value = 0;
    for (int round = 0; round < rounds; ++round) {
        double te = 0, tw = 0, tb = 0;
        for (int turn = 0; turn < 3; ++turn) {
            const int side = round % 2 == 0 ? turn : 2 - turn;  // 0 EP, 1 warm EP, 2 bound
            mdl::ComposedModel model(mdl::parse_description(
                description.data(), static_cast<std::int64_t>(description.size())));
            const auto start = std::chrono::steady_clock::now();
            if (side == 0) {
                mdl::EpOptions o;
                o.gradient = true;
                const mdl::EpResult r = mdl::student_t_ep(model, all.data(), lik, data, o);
                te = seconds(start);
                sweeps = r.sweeps;
                ep_value = r.log_evidence;
            } else if (side == 1) {
                const mdl::EpResult r =
                    mdl::student_t_ep(model, moved.data(), moved_lik, data, warm);
                tw = seconds(start);
                warm_sweeps = r.sweeps;
            } else {
                mdl::VariationalOptions o;
                o.gradient = true;
                const mdl::LaplaceResult r =
                    mdl::student_t_variational(model, all.data(), lik, data, o);
                tb = seconds(start);
                passes = r.iterations;
                bound_value = -r.neg_log_evidence;
            }
        }
        ratios.push_back(te / tb);
        warm_ratios.push_back(tw / tb);
        ep_time += te;
        warm_time += tw;
        bound_time += tb;
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(warm_ratios.begin(), warm_ratios.end());
    std::printf(
        "N = %lld: EP %.3f s (%d sweeps, log Z_EP %.6g), warm-started EP %.3f s (%d sweeps), "
        "bound %.3f s (%d passes, ELBO %.6g); median ratios over %d rounds: EP / bound %.2f, "
        "warm EP / bound %.2f\n",
        static_cast<long long>(n), ep_time / rounds, sweeps, ep_value, warm_time / rounds,
        warm_sweeps, bound_time / rounds, passes, bound_value, rounds, ratios[ratios.size() / 2],
        warm_ratios[warm_ratios.size() / 2]);
}
