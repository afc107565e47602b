"""log_evidence, predict and sample against the dense GP, finite differences and moments;
the arguments the engine reads."""

import threading
import time

import numpy as np
import pytest
from conftest import dense_log_evidence, dense_posterior, matern, matern52_dr

import markovgp as mg

NOISE = 0.05


def sum_kernel():
    """Matern 3/2 + cosine * Matern 5/2 + a line, and its dense covariance."""
    k = (mg.Matern32(ell=2.0, s2=0.8)
         + mg.Cosine(period=6.0, s2=1.0) * mg.Matern52(ell=15.0, s2=1.0)
         + mg.Linear(offset=0.5, slope=0.01))

    def dense(a, b, x1):
        r = a[:, None] - b[None, :]
        return (matern(3, r, 2.0, 0.8) + np.cos(2 * np.pi * r / 6.0) * matern(5, r, 15.0, 1.0)
                + 0.5 + 0.01 * (a[:, None] - x1) * (b[None, :] - x1))
    return k, dense


def test_log_evidence_is_the_dense_gps_and_its_gradient_the_finite_differences(data):
    x, y = data
    k, dense = sum_kernel()
    value, grad = mg.log_evidence(x, y, k, NOISE, gradient=True)
    assert value == pytest.approx(dense_log_evidence(dense(x, x, x[0]), y, NOISE), rel=1e-10)
    theta = k.theta
    theta[-1] = NOISE
    for j in range(theta.size):
        h = 1e-6 * theta[j]
        up, down = theta.copy(), theta.copy()
        up[j] += h
        down[j] -= h
        fd = (mg.log_evidence(x, y, k.with_theta(up)) -
              mg.log_evidence(x, y, k.with_theta(down))) / (2 * h)
        assert grad[j] == pytest.approx(fd, rel=1e-5, abs=1e-6), k.names[j]


def test_inputs_in_any_order_and_missing_targets_give_the_sorted_evidence(data):
    x, y = data
    k = mg.Matern32(2.0, 1.0) + mg.Noise(NOISE)
    order = np.random.default_rng(0).permutation(x.size)
    assert mg.log_evidence(x[order], y[order], k) == mg.log_evidence(x, y, k)
    y2 = y.copy()
    y2[[3, 10]] = np.nan
    keep = ~np.isnan(y2)
    assert mg.log_evidence(x, y2, k) == pytest.approx(mg.log_evidence(x[keep], y[keep], k),
                                                      rel=1e-13)
    pointnoise = np.full(x.size, 0.02)
    assert mg.log_evidence(x, y, mg.Matern32(2.0, 1.0), 0.03, pointnoise=pointnoise) == \
        pytest.approx(mg.log_evidence(x, y, k), rel=1e-13)


def test_predict_is_the_dense_posterior_of_the_whole_a_part_and_the_derivative(data):
    x, y = data
    k, dense = sum_kernel()
    k = k + mg.Noise(NOISE)
    xs = np.array([-1.0, 3.3, 0.2, 7.7, 7.7, 25.0])
    p = mg.predict(x, y, xs, k, covariance=True)
    mean, cov = dense_posterior(dense(x, x, x[0]), dense(xs, x, x[0]), dense(xs, xs, x[0]), y,
                                NOISE)
    # A line keeps its prior at the first training input, also before it.
    inside = xs >= x[0]
    assert np.allclose(p.mean[inside], mean[inside], rtol=1e-9, atol=1e-11)
    assert np.allclose(p.covariance[np.ix_(inside, inside)], cov[np.ix_(inside, inside)],
                       rtol=1e-8, atol=1e-11)
    assert np.allclose(np.diag(p.covariance), p.variance, rtol=1e-12)
    assert np.allclose(mg.predict(x, y, xs, k, predictive=True).variance, p.variance + NOISE)

    # The first part alone, and the derivative of a Matern 5/2 fit.
    part = mg.predict(x, y, xs, k, component=0)
    K = dense(x, x, x[0])
    m32 = lambda a, b: matern(3, a[:, None] - b[None, :], 2.0, 0.8)  # noqa: E731
    mean0, cov0 = dense_posterior(K, m32(xs, x), m32(xs, xs), y, NOISE)
    assert np.allclose(part.mean, mean0, rtol=1e-9, atol=1e-11)
    assert np.allclose(part.variance, np.diag(cov0), rtol=1e-8, atol=1e-11)
    assert np.allclose(mg.predict(x, y, xs, k, component="matern32").mean, part.mean, rtol=0)

    k5 = mg.Matern52(ell=1.5, s2=1.0) + mg.Noise(NOISE)
    d = mg.predict(x, y, xs, k5, derivative=True)
    K5 = matern(5, x[:, None] - x[None, :], 1.5, 1.0)
    kd = matern52_dr(xs[:, None] - x[None, :], 1.5, 1.0)
    A = np.linalg.solve(K5 + NOISE * np.eye(x.size), kd.T)
    assert np.allclose(d.mean, A.T @ y, rtol=1e-8, atol=1e-10)
    assert np.allclose(d.variance, 5 / (3 * 1.5 ** 2) - np.sum(kd * A.T, axis=1), rtol=1e-8,
                       atol=1e-10)


def test_sample_paths_have_the_posterior_moments_and_are_fixed_by_the_seed(data):
    x, y = data
    k = mg.Matern32(2.0, 1.0) + mg.Noise(NOISE)
    xs = np.array([2.5, 10.0, 30.0])
    F, Fx = mg.sample(x, y, xs, k, 4000, 11)
    assert F.shape == (4000, 3) and Fx.shape == (4000, x.size)
    p = mg.predict(x, y, xs, k)
    se = np.sqrt(p.variance / 4000)
    assert np.all(np.abs(F.mean(axis=0) - p.mean) < 5 * se)
    assert np.allclose(F.var(axis=0), p.variance, rtol=0.1)
    F2, _ = mg.sample(x, y, xs, k, 3, 11)
    assert np.array_equal(F2, F[:3])
    assert not np.array_equal(mg.sample(x, y, xs, k, 3, 12)[0], F2)


# ---- the arguments --------------------------------------------------------------------------

def test_lists_integers_float32_and_strided_views_read_as_their_float64_values():
    x = np.arange(20, dtype=np.int64)
    y = (x % 3).astype(np.float32)
    k = mg.Matern12(3.0, 1.0) + mg.Noise(0.5)
    ref = mg.log_evidence(x.astype(float), y.astype(float), k)
    assert mg.log_evidence(list(x), list(y), k) == ref
    assert mg.log_evidence(x, y, k) == ref
    wide = np.zeros((20, 2))
    wide[:, 0] = x
    assert mg.log_evidence(wide[:, 0], np.asfortranarray(y.astype(float)), k) == ref


@pytest.mark.parametrize("x, y, error, words", [
    (np.arange(3) + 0j, np.ones(3), TypeError, "complex"),
    (np.array([0, 1, "a"], dtype=object), np.ones(3), TypeError, "dtype object"),
    (np.ones((3, 2)), np.ones(3), ValueError, r"one-dimensional, not of shape \(3, 2\)"),
    (np.arange(3.0), np.ones(4), ValueError, "as many entries as x"),
    (np.array([0, 1, np.inf]), np.ones(3), ValueError, "x must be finite"),
    (np.arange(3.0), np.array([0, np.inf, 1]), ValueError, "y must be finite or NaN"),
    (np.array([0, 2**60 + 1, 2**61]), np.ones(3), ValueError, "cannot represent exactly"),
    (None, np.ones(3), TypeError, "x must be an array"),
])
def test_arrays_the_engine_cannot_read_exactly_are_refused_naming_them(x, y, error, words):
    with pytest.raises(error, match=words):
        mg.log_evidence(x, y, mg.Matern12(1.0, 1.0) + mg.Noise(0.1))


def test_the_engines_own_checks_reach_python_as_value_errors(data):
    x, y = data
    from markovgp import _engine
    d, theta = np.array([2.0, 0.0]), np.array([1.0, 1.0, 0.1])
    for args, words in [
        ((np.array([99.0, 0]), theta, x, y, None), "description is not a model"),
        ((d, theta[:2], x, y, None), "theta must have 3 entries"),
        ((d, np.array([1, 1, -0.1]), x, y, None), "noise variance >= 0"),
        ((d, np.array([-1.0, 1, 0.1]), x, y, None), "theta is out of range"),
        ((d, theta, x[::-1], y, None), "x must be sorted"),
        ((d, theta, x, y, -np.ones(x.size)), "pointnoise must hold finite variances"),
    ]:
        with pytest.raises(ValueError, match=words):
            _engine.evidence(*args, False)
    with pytest.raises(ValueError, match="is not set"):
        mg.log_evidence(x, y, mg.Matern32(1.0) + mg.Noise(0.1))
    with pytest.raises(ValueError, match="give no noise argument"):
        mg.log_evidence(x, y, mg.Matern32(1.0, 1.0) + mg.Noise(0.1), 0.2)
    with pytest.raises(ValueError, match="holds no noise term"):
        mg.predict(x, y, x, mg.Matern32(1.0, 1.0))
    with pytest.raises(ValueError, match="cannot give"):
        mg.predict(x, y, x, mg.Matern12(1.0, 1.0) + mg.Noise(0.1), derivative=True)
    with pytest.raises(ValueError, match="no part named"):
        mg.predict(x, y, x, mg.Matern12(1.0, 1.0) + mg.Noise(0.1), component="cosine")


def test_a_fixed_order_that_misses_its_tolerance_warns(data):
    x, y = data
    k = mg.Periodic(period=3.0, ell=0.5, s2=1.0, order=2) + mg.Noise(0.1)
    with pytest.warns(mg.ApproximationWarning, match="periodic"):
        mg.log_evidence(x, y, k)


def test_the_engine_runs_without_the_gil():
    x = np.arange(2_000_000, dtype=float)
    y = np.sin(x / 50)
    k = mg.Matern32(20.0, 1.0) + mg.Noise(0.1)
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()
    start = time.perf_counter()
    mg.log_evidence(x, y, k, gradient=True)
    end = time.perf_counter()
    done.set()
    t.join()
    during = [s for s in ticks if start < s < end]
    # A held GIL would let the counter run only at the engine call's edges.
    assert end - start > 0.05 and len(during) > 0.3 * (end - start) / 0.0011


def test_derivative_flags_per_test_input_mix_values_and_slopes(data):
    x, y = data
    k = mg.Matern52(ell=1.5, s2=1.0) + mg.Noise(NOISE)
    xs = np.array([1.0, 4.0, 9.5, 12.0])
    flags = np.array([True, False, False, True])
    mixed = mg.predict(x, y, xs, k, derivative=flags)
    values = mg.predict(x, y, xs, k)
    slopes = mg.predict(x, y, xs, k, derivative=True)
    assert np.allclose(mixed.mean, np.where(flags, slopes.mean, values.mean), rtol=1e-13)
    assert np.allclose(mixed.variance, np.where(flags, slopes.variance, values.variance),
                       rtol=1e-13)
    F, _ = mg.sample(x, y, xs, k, 3000, 5, derivative=True)
    assert np.all(np.abs(F.mean(axis=0) - slopes.mean) < 5 * np.sqrt(slopes.variance / 3000))
