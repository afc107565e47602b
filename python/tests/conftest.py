"""Shared fixtures: small data sets and the dense GP from the textbook kernel formulas."""

import numpy as np
import pytest


def matern(nu2, r, ell, s2):
    """The Matern kernel of order nu2 / 2 at distances r."""
    a = np.abs(r) / ell
    if nu2 == 1:
        return s2 * np.exp(-a)
    if nu2 == 3:
        return s2 * (1 + np.sqrt(3) * a) * np.exp(-np.sqrt(3) * a)
    if nu2 == 5:
        return s2 * (1 + np.sqrt(5) * a + 5 * a ** 2 / 3) * np.exp(-np.sqrt(5) * a)
    raise ValueError(nu2)


def matern52_dr(r, ell, s2):
    """d k(a - b) / d a of the Matern 5/2 kernel, r = a - b."""
    a = np.abs(r) / ell
    return -s2 * 5 * r / (3 * ell ** 2) * (1 + np.sqrt(5) * a) * np.exp(-np.sqrt(5) * a)


def dense_log_evidence(K, y, noise):
    """log N(y; 0, K + noise I) by the Cholesky factor."""
    C = K + noise * np.eye(y.size)
    L = np.linalg.cholesky(C)
    alpha = np.linalg.solve(L, y)
    return -0.5 * alpha @ alpha - np.log(np.diag(L)).sum() - 0.5 * y.size * np.log(2 * np.pi)


def dense_posterior(Kxx, Ksx, Kss, y, noise):
    """Mean and covariance of f at the test inputs given y."""
    C = Kxx + noise * np.eye(y.size)
    A = np.linalg.solve(C, Ksx.T)
    return A.T @ y, Kss - Ksx @ A


@pytest.fixture
def data():
    rng = np.random.default_rng(4)
    x = np.sort(rng.uniform(0, 20, 60))
    y = np.sin(x) + 0.3 * np.cos(3 * x) + 0.1 * rng.standard_normal(x.size)
    return x, y
