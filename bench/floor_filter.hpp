// The plain Kalman filter every floor is built on: a fixed-size loop over the contiguous
// model, every step observed, and the forward pass of the backward floors on top of it.
#pragma once

#include "bench_common.hpp"

#include <cmath>
#include <vector>

namespace bench {

struct PlainSums {
    double nle = 0, half_quad = 0, log_det = 0, quad = 0;
};

// The recursion every floor runs: the Kalman filter as a plain fixed-size loop over the
// contiguous model (read in place, column-major), every step observed, with its four sums.
// noise_of(t) is the noise variance of step t; keep(t, phi, Pp, P, m, K) sees each step's
// filtered moments and gain after the step (phi and Pp are nullptr at t = 0, which has no
// prediction), so that a floor can store what its backward pass needs.
template <int D, typename Noise, typename Keep>
PlainSums plain_recursion(const Problem& p, Noise noise_of, Keep keep)
{
    double m[D] = {}, K[D], mp[D], P[D][D], Pp[D][D], A[D][D];
    const double l2pi = std::log(6.283185307179586);
    PlainSums s;
    auto accumulate = [&](double S, double r) {
        const double qq = r * r, ls = std::log(S), qs = qq / S;
        s.nle += ((ls + l2pi) + qs) * 0.5;
        s.half_quad += qs * 0.5;
        s.log_det += ls;
        s.quad += qs;
    };
    const double S0 = noise_of(0) + p.V[0], r0 = p.y[0] - 0.0;
    accumulate(S0, r0);
    for (int i = 0; i < D; ++i) K[i] = p.V[i] / S0;
    for (int i = 0; i < D; ++i) m[i] = r0 * K[i];
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j) P[i][j] = p.V[i + j * D] - p.V[j * D] * K[i];
    keep(0, static_cast<const double*>(nullptr), static_cast<const double(*)[D]>(nullptr), P, m, K);
    for (int t = 1; t < p.T; ++t) {
        const double* phi = p.Phi(t - 1);
        const double* q = p.Q(t - 1);
        for (int i = 0; i < D; ++i) {
            double sum = 0.0;
            for (int l = 0; l < D; ++l) sum += phi[i + l * D] * m[l];
            mp[i] = sum;
        }
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                double sum = 0.0;
                for (int l = 0; l < D; ++l) sum += P[l][j] * phi[i + l * D];
                A[i][j] = sum;
            }
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) {
                double sum = q[i + j * D];
                for (int l = 0; l < D; ++l) sum += A[i][l] * phi[j + l * D];
                Pp[i][j] = sum;
            }
        const double S = noise_of(t) + Pp[0][0], r = p.y[t] - mp[0];
        accumulate(S, r);
        for (int i = 0; i < D; ++i) K[i] = Pp[i][0] / S;
        for (int i = 0; i < D; ++i) m[i] = K[i] * r + mp[i];
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) P[i][j] = Pp[i][j] - Pp[0][j] * K[i];
        keep(t, phi, Pp, P, m, K);
    }
    return s;
}

struct PlainStore {
    std::vector<double> m, P, Phi, Pp;  // T x D, T x D x D, (T-1) x D x D, (T-1) x D x D
    double K[6] = {};                   // the gain of the last step
    double nle = 0;
};

// The forward pass of the backward floors: the recursion with one noise variance, keeping the
// per-step store of a backward pass in plain zero-filled arrays made per call.
template <int D>
void plain_forward(const Problem& p, double sigma2, PlainStore& s)
{
    const std::size_t T = static_cast<std::size_t>(p.T);
    s.m.assign(T * D, 0.0);
    s.P.assign(T * D * D, 0.0);
    s.Phi.assign((T - 1) * D * D, 0.0);
    s.Pp.assign((T - 1) * D * D, 0.0);
    auto keep = [&](int t, const double* phi, const double(*Pp)[D], const double(*P)[D],
                    const double* m, const double* K) {
        const std::size_t k = static_cast<std::size_t>(t);
        for (int i = 0; i < D; ++i) s.m[k * D + i] = m[i];
        for (int i = 0; i < D; ++i)
            for (int j = 0; j < D; ++j) s.P[k * D * D + i * D + j] = P[i][j];
        if (phi != nullptr)
            for (int i = 0; i < D; ++i)
                for (int j = 0; j < D; ++j) {
                    s.Phi[(k - 1) * D * D + i * D + j] = phi[i + j * D];
                    s.Pp[(k - 1) * D * D + i * D + j] = Pp[i][j];
                }
        if (t == p.T - 1)
            for (int i = 0; i < D; ++i) s.K[i] = K[i];
    };
    s.nle = plain_recursion<D>(
                p, [sigma2](int) { return sigma2; }, keep)
                .nle;
}

}  // namespace bench
