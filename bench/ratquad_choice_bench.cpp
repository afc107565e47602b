// The rational quadratic's automatic choice and its leaf's weights (the fit with derivatives at
// every set_params) before and after their cost was cut, timed with the two sides in turn in one
// process, order reversed every other round: the median microseconds of a call and the median of
// the rounds' ratios. It first checks that both sides choose the same structure and that the
// leaves' weights and derivatives agree to 1e-12 (relative to the largest), and fails if not.
//   build/bench/markovgp_ratquad_choice_bench [rounds]
#include "model/kernels/kernels.hpp"
#include "model/leaf.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace markovgp::model::before {
std::unique_ptr<Leaf> make_rational_quadratic(int option);
int rational_quadratic_required_option(const double* theta, double span, double tol);
}  // namespace markovgp::model::before

namespace {

using namespace markovgp::model;

struct Case {
    const char* label;
    double ell, alpha, span, tol;
};

// Each block's P0 scale and its derivatives in (ell, s2, alpha): the leaf's weights.
std::vector<double> weights(Leaf& leaf)
{
    std::vector<double> w;
    for (int b = 0; b < leaf.block_count(); ++b) {
        const int d = leaf.block_dim(b);
        RowVector H(d);
        Matrix P0(d, d), dP0[3] = {Matrix(d, d), Matrix(d, d), Matrix(d, d)};
        leaf.initial(b, H, P0, dP0);
        w.push_back(P0(0, 0));
        for (const Matrix& m : dP0) w.push_back(m(0, 0));
    }
    return w;
}

double seconds_of(const std::function<void()>& call, int repeats)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           repeats;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void compare(const char* what, const std::function<void()>& old_call,
             const std::function<void()>& new_call, int rounds, int repeats)
{
    std::vector<double> t_old, t_new, ratio;
    for (int k = 0; k < rounds; ++k) {
        double a, b;
        if (k % 2 == 0) {
            a = seconds_of(old_call, repeats);
            b = seconds_of(new_call, repeats);
        } else {
            b = seconds_of(new_call, repeats);
            a = seconds_of(old_call, repeats);
        }
        t_old.push_back(a);
        t_new.push_back(b);
        ratio.push_back(a / b);
    }
    std::printf("| %s | %.0f | %.0f | %.1f |\n", what, 1e6 * median(t_old), 1e6 * median(t_new),
                median(ratio));
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const Case cases[] = {
        {"CO2 (ell 1.2, alpha 0.78, span 43.75) at 1e-6", 1.2, 0.78, 43.75, 1e-6},
        {"CO2 at 1e-3", 1.2, 0.78, 43.75, 1e-3},
        {"alpha 1e-3, span 1000 ell, 1e-6", 1, 1e-3, 1000, 1e-6},
        {"alpha 0.1, span 10^4 ell, 1e-6", 1, 0.1, 1e4, 1e-6},
        {"alpha 1, span 10 ell, 1e-6", 1, 1, 10, 1e-6},
        {"alpha 10, span 100 ell, 1e-4", 1, 10, 100, 1e-4},
        {"alpha 1000, span 3 ell, 1e-6", 1, 1000, 3, 1e-6},
    };
    bool same = true;
    std::printf("| case | before (us) | after (us) | ratio |\n|---|---|---|---|\n");
    for (const Case& c : cases) {
        const double theta[3] = {c.ell, 2.0, c.alpha};
        const int chosen_old = before::rational_quadratic_required_option(theta, c.span, c.tol);
        const int chosen = rational_quadratic_required_option(theta, c.span, c.tol);
        auto leaf_old = before::make_rational_quadratic(chosen);
        auto leaf = make_rational_quadratic(chosen);
        leaf_old->set_span(c.span);
        leaf->set_span(c.span);
        leaf_old->set_params(theta);
        leaf->set_params(theta);
        const std::vector<double> w_old = weights(*leaf_old), w = weights(*leaf);
        double largest = 0, worst = 0;
        for (size_t i = 0; i < w.size(); ++i) {
            largest = std::max(largest, std::abs(w_old[i]));
            worst = std::max(worst, std::abs(w[i] - w_old[i]));
        }
        if (chosen != chosen_old || !(worst <= 1e-12 * largest)) {
            std::printf("%s: chose %d (before %d), weights differ by %.3g of %.3g\n", c.label,
                        chosen, chosen_old, worst, largest);
            same = false;
        }
        compare(
            c.label, [&] { before::rational_quadratic_required_option(theta, c.span, c.tol); },
            [&] { rational_quadratic_required_option(theta, c.span, c.tol); }, rounds, 3);
        const std::string fit =
            std::string("  the leaf's set_params at its choice ") + std::to_string(chosen);
        compare(
            fit.c_str(), [&] { leaf_old->set_params(theta); }, [&] { leaf->set_params(theta); },
            rounds, 20);
    }
    return same ? 0 : 1;
}
