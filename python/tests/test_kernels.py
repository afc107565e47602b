"""The kernel algebra: its encoding, names, values and refusals."""

import math
import warnings

import numpy as np
import pytest

import markovgp as mg


def test_the_documented_example_encodes_as_the_engine_reads_it():
    k = mg.Matern52(ell=50, s2=10) + mg.Periodic(period=1) * mg.Matern32(s2=1, fixed="s2")
    description, theta, free, lower, upper, names, kinds = k.encode()
    assert description.tolist() == [100, 2, 3, 0, 101, 2, 7, 0, 2, 0]
    assert np.array_equal(theta, [50, 10, 1, np.nan, np.nan, np.nan, 1, np.nan], equal_nan=True)
    assert free.tolist() == [True] * 6 + [False, True]
    assert names == ["matern52.ell", "matern52.s2", "periodic.period", "periodic.ell",
                     "periodic.s2", "matern32.ell", "matern32.s2", "noise"]
    assert kinds == ["ell", "s2", "period", "pell", "s2", "ell", "s2", "noise"]
    assert np.isnan(lower).all() and np.isnan(upper).all()


@pytest.mark.parametrize("kernel, description, count", [
    (mg.Matern12(), [1, 0], 2),
    (mg.SqExp(order=8), [5, 8], 2),
    (mg.RBF(tolerance=1e-3), [5, -3], 2),
    (mg.RatQuad(order=8), [6, 8], 3),
    (mg.Periodic(order=12), [7, 12], 3),
    (mg.Oscillator(), [8, 0], 3),
    (mg.Cosine(), [9, 0], 2),
    (mg.Bias(), [10, 0], 1),
    (mg.Linear(), [11, 0], 2),
    (2.5 * mg.Matern32(), [102, 0, 2, 0], 3),
    (mg.Scale(c=2) * mg.Matern32() * mg.Cosine(), [101, 2, 102, 0, 2, 0, 9, 0], 5),
    (mg.Matern32() + mg.Matern12() + mg.Matern52(), [100, 3, 2, 0, 1, 0, 3, 0], 6),
])
def test_leaves_and_composites_encode_in_prefix_order(kernel, description, count):
    d, theta, *_ = kernel.encode()
    assert d.tolist() == description
    assert theta.size == count + 1


def test_a_numpy_scalar_scales_as_a_number_does():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        k = np.float64(2) * mg.Matern32(1, 1)
    assert k.encode()[0].tolist() == [102, 0, 2, 0] and k.theta[0] == 2


def test_a_fixed_scale_is_fixed_and_a_scale_leaf_is_free():
    _, theta, free, *_ = (3 * mg.Matern32(1, 2)).encode()
    assert theta[0] == 3 and not free[0]
    _, theta, free, *_ = (mg.Scale(c=3) * mg.Matern32(1, 2)).encode()
    assert theta[0] == 3 and free[0]


def test_repeated_leaves_are_numbered_and_aliases_are_understood():
    k = mg.Matern32(lengthscale=2, variance=3) * mg.Matern32() + mg.Oscillator(omega=1, quality=2)
    assert k.names[:4] == ["matern32_1.ell", "matern32_1.s2", "matern32_2.ell", "matern32_2.s2"]
    assert k.theta[:2].tolist() == [2, 3] and k.theta[4:6].tolist() == [1, 2]


def test_with_theta_sets_values_back_and_adds_the_noise():
    k = mg.Matern32() + mg.Cosine(fixed="all", period=2)
    t = k.theta
    t[:] = [1, 2, 3, 4, 0.5]
    k2 = k.with_theta(t)
    assert k2.has_noise and not k.has_noise
    assert k2.theta.tolist() == [1, 2, 3, 4, 0.5]
    assert k2.encode()[2].tolist() == [True, True, False, False, True]
    assert np.isnan(k.theta[0])  # the original is untouched
    k3 = (mg.Matern32() + mg.Noise()).with_theta([1, 2, 0.25])
    assert k3.theta.tolist() == [1, 2, 0.25] and k3.encode()[0].tolist() == [2, 0]


def test_bounds_by_list_or_name_and_the_formula_shows_them():
    k = mg.Matern32(ell=2, lower={"ell": 0.5}, upper=[10, np.nan])
    _, _, _, lower, upper, _, _ = k.encode()
    assert lower[0] == 0.5 and np.isnan(lower[1]) and upper[0] == 10
    assert repr(k) == "Matern32(ell=2 in [0.5, 10], s2=?)"
    assert repr(2 * (mg.Matern32(1, 1) + mg.Cosine(3, 1))) == \
        "2 * (Matern32(ell=1, s2=1) + Cosine(period=3, s2=1))"
    assert repr(mg.SqExp(1, 1, tolerance=1e-4)) == "SqExp[tolerance 1e-4](ell=1, s2=1)"


def test_components_are_the_summands_without_the_noise():
    k = mg.Linear() + 2 * mg.Periodic() * mg.Matern32() + mg.Noise() + mg.Matern12()
    assert [name for name, _ in k.components()] == ["linear", "scale", "matern12"]
    assert [name for name, _ in mg.Matern32().components()] == ["matern32"]


@pytest.mark.parametrize("build, error, words", [
    (lambda: mg.Matern32(-1), ValueError, "positive"),
    (lambda: mg.Matern32(math.inf), ValueError, "positive"),
    (lambda: mg.Matern32(1, 2, 3), TypeError, "takes 2 values"),
    (lambda: mg.Matern32(alpha=1), TypeError, "no hyperparameter 'alpha'"),
    (lambda: mg.Matern32(fixed="alpha"), ValueError, "no hyperparameter 'alpha'"),
    (lambda: mg.Matern32(lower=[1]), ValueError, "needs 2 values"),
    (lambda: mg.Matern32(lower=[-1, 1]), ValueError, ">= 0"),
    (lambda: mg.Matern32(lower=[2, 1], upper=[1, 2]), ValueError, "must not exceed"),
    (lambda: mg.Matern32(order=3), TypeError, "no approximation order"),
    (lambda: mg.SqExp(order=1), ValueError, "2 to 20"),
    (lambda: mg.Periodic(order=2.5), ValueError, "1 to 127"),
    (lambda: mg.SqExp(order=4, tolerance=1e-3), ValueError, "not both"),
    (lambda: mg.SqExp(tolerance=1), ValueError, "1e-15 to 0.1"),
    (lambda: mg.Noise() * mg.Matern32(), ValueError, "only be added"),
    (lambda: 2 * mg.Noise(), ValueError, "only be added"),
    (lambda: mg.Linear() * mg.Matern32(), ValueError, "linear kernel cannot be a factor"),
    (lambda: mg.Noise() + mg.Noise(), ValueError, "at most one noise"),
    (lambda: mg.Scale() + mg.Matern32(), ValueError, "not one"),
    (lambda: mg.Scale() * mg.Scale(), ValueError, "not another Scale"),
    (lambda: -1 * mg.Matern32(), TypeError, "positive finite"),
    (lambda: mg.Matern32() - mg.Matern32(), TypeError, "combine only"),
    (lambda: mg.Matern32() / 2, TypeError, "(1 / c) * k"),
    (lambda: mg.Noise(1).encode(), ValueError, "a part besides the noise"),
    (lambda: mg.Scale(2).encode(), ValueError, "alone is not a kernel"),
])
def test_what_is_not_a_kernel_is_refused_with_its_reason(build, error, words):
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")
                       .replace("*", r"\*")):
        build()
