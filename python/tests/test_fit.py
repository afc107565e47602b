"""fit: the maximum of the evidence from the data-driven start."""

import warnings

import numpy as np
import pytest

import markovgp as mg


@pytest.fixture
def seasonal():
    rng = np.random.default_rng(2)
    x = rng.uniform(0, 100, 400)
    y = 1.5 * np.cos(2 * np.pi * x / 7.0) + 0.5 * np.sin(x / 15) + 0.2 * rng.standard_normal(
        x.size)
    return x, y


def test_the_fit_is_a_stationary_point_of_the_evidence_inside_the_bounds(seasonal):
    x, y = seasonal
    result = mg.fit(x, y, mg.Matern52())
    assert result.converged and result.warnings == []
    value, grad = mg.log_evidence(x, y, result.kernel, gradient=True)
    assert value == pytest.approx(result.log_evidence, rel=1e-14)
    # In the logarithms of the values, the gradient the optimiser drove to zero.
    assert np.abs(grad * result.kernel.theta).max() < 1e-4 * (1 + abs(value))
    for factor in (0.9, 1.1):
        for j in range(3):
            theta = result.kernel.theta
            theta[j] *= factor
            assert mg.log_evidence(x, y, result.kernel.with_theta(theta)) < value


def test_the_periodogram_starts_the_period_and_fixed_values_stay(seasonal):
    x, y = seasonal
    k = mg.Cosine(s2=2.0, fixed="s2") + mg.Matern32()
    result = mg.fit(x, y, k)
    assert result.kernel.theta[0] == pytest.approx(7.0, rel=1e-2)
    assert result.kernel.theta[1] == 2.0
    assert result.names == ["cosine.period", "cosine.s2", "matern32.ell", "matern32.s2", "noise"]


def test_restarts_are_fixed_by_the_seed_and_never_worse(seasonal):
    x, y = seasonal
    k = mg.Periodic() * mg.Matern32(s2=1.0, fixed="s2")
    once = mg.fit(x, y, k)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = mg.fit(x, y, k, restarts=2, seed=5)
        b = mg.fit(x, y, k, restarts=2, seed=5)
    assert np.array_equal(a.kernel.theta, b.kernel.theta)
    assert a.log_evidence >= once.log_evidence
    assert a.evaluations > once.evaluations


def test_a_value_at_its_bound_is_reported(seasonal):
    x, y = seasonal
    with pytest.warns(RuntimeWarning, match="matern32.ell = 1 is at its upper bound"):
        result = mg.fit(x, y, mg.Matern32(upper=[1, np.nan]))
    assert not result.converged and "upper bound" in result.message


@pytest.mark.parametrize("args, words", [
    (dict(restarts=-1), "restarts must be a whole number"),
    (dict(gtol=0), "gtol must be positive"),
    (dict(y=np.full(5, np.nan)), "no targets"),
])
def test_what_cannot_be_fitted_is_refused(args, words):
    y = args.pop("y", np.ones(5))
    with pytest.raises(ValueError, match=words):
        mg.fit(np.arange(5.0), y, mg.Matern32(), **args)


def test_fits_from_two_starts_end_at_the_same_optimum(seasonal):
    """L-BFGS-B stops anywhere within its tolerance; the Newton steps on the Hessian by central
    differences that finish the fit take both ends to the optimum, to rounding."""
    x, y = seasonal
    k = mg.Cosine() + mg.Matern32()
    first = mg.fit(x, y, k)
    t = first.kernel.theta
    near = mg.Cosine(period=t[0] * (1 + 1e-3), s2=1.3 * t[1]) + mg.Matern32(
        ell=0.7 * t[2], s2=1.2 * t[3]) + mg.Noise(s2=0.8 * t[4])
    second = mg.fit(x, y, near)
    assert first.converged and second.converged
    assert "Newton" in first.message and "Newton" in second.message
    assert np.allclose(second.kernel.theta, t, rtol=1e-10, atol=0)
    _, grad = mg.log_evidence(x, y, first.kernel, gradient=True)
    assert np.abs(grad * t).max() < 1e-9
