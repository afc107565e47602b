#!/usr/bin/python3
"""statsmodels' compiled Kalman filter and smoother on a model written by host_bench.m.

    statsmodels_bench.py DATA REPEATS RESULTS

DATA holds float64 values: N, D, the noise variance, then y (N), V (D x D), Phi and Q (N-1
entries of D x D each), matrices column-major. The script times statsmodels' log-likelihood
(filter with memory conservation, as statsmodels runs it for a likelihood) and its smoother
(smoothed states, their covariances and lag-one autocovariances, the outputs markov_smoother
returns), REPEATS times each, and writes to RESULTS as float64: the median filter seconds, the
median smoother seconds, the negative log-likelihood, then the smoothed means (N x D, step by
step) and covariances (N entries of D x D).
"""
import statistics
import sys
import time

import numpy as np
from statsmodels.tsa.statespace.kalman_smoother import (
    SMOOTHER_STATE, SMOOTHER_STATE_AUTOCOV, SMOOTHER_STATE_COV, KalmanSmoother)


def main():
    data_file, repeats, results_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    raw = np.fromfile(data_file, dtype=np.float64)
    n, d, noise = int(raw[0]), int(raw[1]), raw[2]
    at = 3
    y = raw[at:at + n].copy()
    at += n
    V = raw[at:at + d * d].reshape((d, d), order="F")
    at += d * d
    gaps = max(n - 1, 0)
    phi = raw[at:at + gaps * d * d].reshape((gaps, d, d)).transpose(0, 2, 1)
    at += gaps * d * d
    q = raw[at:at + gaps * d * d].reshape((gaps, d, d)).transpose(0, 2, 1)

    # statsmodels' state equation: a[t+1] = T[t] a[t] + R eta[t], eta[t] ~ N(0, Q[t]); the last
    # step's transition is never used.
    transition = np.empty((d, d, n), order="F")
    state_cov = np.empty((d, d, n), order="F")
    transition[:, :, :gaps] = phi.transpose(1, 2, 0)
    state_cov[:, :, :gaps] = q.transpose(1, 2, 0)
    transition[:, :, gaps:] = np.eye(d)[:, :, None]
    state_cov[:, :, gaps:] = np.eye(d)[:, :, None]
    design = np.zeros((1, d))
    design[0, 0] = 1.0

    ks = KalmanSmoother(k_endog=1, k_states=d, k_posdef=d)
    ks.bind(y)
    ks["design"] = design
    ks["obs_cov"] = np.array([[noise]])
    ks["transition"] = transition
    ks["selection"] = np.eye(d)
    ks["state_cov"] = state_cov
    ks.initialize_known(np.zeros(d), V)
    ks.smoother_output = SMOOTHER_STATE | SMOOTHER_STATE_COV | SMOOTHER_STATE_AUTOCOV

    filter_times, smoother_times = [], []
    loglike = None
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        loglike = ks.loglike()
        filter_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        result = ks.smooth()
        smoother_times.append(time.perf_counter() - start)

    means = np.asarray(result.smoothed_state).T  # N x D
    covs = np.asarray(result.smoothed_state_cov).transpose(2, 1, 0)  # N x D x D, column-major
    out = np.concatenate([
        [statistics.median(filter_times), statistics.median(smoother_times), -loglike],
        means.ravel(), covs.ravel()])
    out.astype(np.float64).tofile(results_file)


if __name__ == "__main__":
    main()
