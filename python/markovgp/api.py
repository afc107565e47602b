"""The evidence, the posterior and its paths of a kernel on one-dimensional data.

Inputs may come in any order and repeat; they are sorted (stably) for the engine, which runs in
time linear in the number of points. Targets may be NaN (left out). With a likelihood that is
not Gaussian (``likelihood=Poisson()``, ...) the latent function's posterior is the Laplace
approximation's, whose Gaussian sites at the mode take the place of the targets and the noise.
"""

import math
import warnings
from collections import namedtuple

import numpy as np

from . import _engine
from .kernels import Kernel, Noise
from .likelihoods import Gaussian, Likelihood

__all__ = ["log_evidence", "predict", "sample", "Prediction", "ApproximationWarning"]


class ApproximationWarning(UserWarning):
    """An approximate kernel (sqexp, ratquad, periodic) is farther from its kernel than its
    tolerance at the order in use."""


Prediction = namedtuple("Prediction", ["mean", "variance", "covariance"])
Prediction.__doc__ = """The posterior at the test inputs: mean and variance (arrays in the order
of ``xs``) and the covariance among them (None unless asked for)."""


def _warn(report, stacklevel=3):
    for row in report:
        if row[5]:
            warnings.warn(row[5], ApproximationWarning, stacklevel=stacklevel)


def _training_data(x, y, pointnoise, name="pointnoise"):
    """x, y (and the per-point noise, or a likelihood's per-point value called name) as float64
    arrays sorted by x, equal inputs in their order.

    Arrays that are float64 and already sorted are passed on as they are (no copy)."""
    x = _column(x, "x")
    y = _column(y, "y")
    if y.size != x.size:
        raise ValueError(f"y must have as many entries as x ({x.size}), not {y.size}")
    if pointnoise is not None:
        pointnoise = _column(pointnoise, name)
        if pointnoise.size != x.size:
            what = "variance" if name == "pointnoise" else "value"
            raise ValueError(f"{name} must have one {what} per input ({x.size}), not "
                             f"{pointnoise.size}")
    # NaN compares false and stays where it is: the engine names it.
    if x.size > 1 and (x[1:] < x[:-1]).any():
        order = np.argsort(x, kind="stable")
        x, y = x[order], y[order]
        if pointnoise is not None:
            pointnoise = pointnoise[order]
    return x, y, pointnoise


def _column(v, name):
    """v as a 1-D array numpy converts exactly, refusing what it cannot (complex, objects)."""
    if type(v) is np.ndarray and v.dtype == np.float64 and v.ndim == 1:
        return v
    if v is None:
        raise TypeError(f"{name} must be an array, not None")
    a = np.asarray(v)
    if a.dtype.kind == "c":
        raise TypeError(f"{name} must be real, not complex")
    if a.dtype.kind not in "fiub":
        raise TypeError(f"{name} must be an array of real numbers, not of dtype {a.dtype}")
    if a.ndim == 0:
        a = a.reshape(1)
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {a.shape}")
    if a.dtype != np.float64 or not a.dtype.isnative:
        b = a.astype(np.float64)
        if a.dtype.kind in "iu" and not np.array_equal(b.astype(a.dtype), a):
            raise ValueError(f"{name} holds integers that float64 cannot represent exactly")
        a = b
    return a


def _check_kernel(kernel, caller):
    if not isinstance(kernel, Kernel):
        raise TypeError(f"{caller}: kernel must be a markovgp kernel, not {type(kernel).__name__}")


def _model(kernel, noise, pointnoise, caller):
    """The description and a complete theta: the noise from the kernel, the argument or 0."""
    description, theta, has_noise = kernel._engine_model()
    if noise is not None:
        if has_noise:
            raise ValueError(f"{caller}: the kernel holds a noise term; give no noise argument")
        if not (isinstance(noise, (int, float, np.integer, np.floating))
                and math.isfinite(noise) and noise >= 0):
            raise ValueError(f"{caller}: noise must be a finite variance >= 0, not {noise!r}")
        theta[-1] = float(noise)
    elif not has_noise:
        if pointnoise is None:
            raise ValueError(f"{caller}: the kernel holds no noise term: add Noise(s2=...), or "
                             "give noise or pointnoise")
        theta[-1] = 0.0
    if np.isnan(theta).any():
        name = kernel.names[np.flatnonzero(np.isnan(theta))[0]]
        raise ValueError(f"{caller}: {name} is not set (fit the kernel, or give every value)")
    return description, theta


def _likelihood_of(caller, likelihood, exposure, trials):
    """The likelihood (None for none) and the per-point value it reads, each checked against
    the other."""
    given = [(n, v) for n, v in (("exposure", exposure), ("trials", trials)) if v is not None]
    if likelihood is None:
        if given:
            raise ValueError(f"{caller}: {given[0][0]} is for a likelihood that reads it: give "
                             "likelihood= (Poisson(), NegativeBinomial() or Binomial())")
        return None, None
    if not isinstance(likelihood, Likelihood):
        raise TypeError(f"{caller}: likelihood must be a markovgp likelihood (Poisson(), "
                        f"Bernoulli(), ...), not {type(likelihood).__name__}")
    for name, _ in given:
        if name != likelihood.extra:
            raise ValueError(f"{caller}: {name} is not for the {likelihood.name} likelihood")
    return likelihood, given[0][1] if given else None


def _with_gaussian(caller, kernel, likelihood, noise):
    """The Gaussian likelihood as the kernel's noise term: the same numbers bit for bit."""
    if noise is not None or kernel.has_noise:
        raise ValueError(f"{caller}: the gaussian likelihood holds the noise variance: give no "
                         "noise argument or noise term")
    if math.isnan(likelihood.values[0]):
        raise ValueError(f"{caller}: gaussian.s2n is not set")
    return kernel + Noise(s2=likelihood.values[0])


class _Laplace:
    """A kernel's latent function under a likelihood that is not Gaussian, with its data sorted:
    theta holds the kernel's hyperparameters and then the likelihood's."""

    def __init__(self, caller, kernel, likelihood, noise, pointnoise, x, y, extra):
        if noise is not None or pointnoise is not None or kernel.has_noise:
            raise ValueError(f"{caller}: the {likelihood.name} likelihood takes the place of "
                             "the noise: give no noise argument, noise term or pointnoise")
        self.x, self.y, self.extra = _training_data(x, y, extra, likelihood.extra or "extra")
        self.description, theta, _ = kernel._engine_model()
        self.kernel_count = theta.size - 1
        self.theta = np.concatenate([theta[:-1], likelihood.values])
        if np.isnan(self.theta).any():
            names = kernel.names[:-1] + likelihood.names
            name = names[np.flatnonzero(np.isnan(self.theta))[0]]
            raise ValueError(f"{caller}: {name} is not set (fit the kernel, or give every "
                             "value)")
        self.likelihood = likelihood

    def evidence(self, gradient):
        """-log q(y), its gradient (or None), the latent posterior at x and the sites."""
        bound = getattr(self.likelihood, "approximation", "") == "bound"
        out = _engine.laplace(self.description, self.theta, self.x, self.y,
                              self.likelihood.code, self.extra, gradient, bound)
        _warn(out[-1], stacklevel=4)
        return out[:-1]

    def sites_posterior(self, xs, flags, parts, covariance):
        """The latent posterior at xs given the sites: the Laplace approximation's there."""
        _, _, _, _, target, variance = self.evidence(False)
        theta = np.append(self.theta[:self.kernel_count], 0.0)
        return _engine.posterior(self.description, theta, self.x, target, variance, xs, flags,
                                 parts, covariance, self._signed_sites)

    def sites_paths(self, t, flags, parts, n_samples, seed):
        _, _, _, _, target, variance = self.evidence(False)
        theta = np.append(self.theta[:self.kernel_count], 0.0)
        return _engine.sample(self.description, theta, self.x, target, variance, t, flags,
                              parts, n_samples, seed, self._signed_sites)

    @property
    def _signed_sites(self):
        return bool(getattr(self.likelihood, "_signed_sites", False))


def _setup(caller, kernel, noise, pointnoise, likelihood, exposure, trials, x, y):
    """The kernel (with a Gaussian likelihood's noise term) and a _Laplace for any other."""
    _check_kernel(kernel, caller)
    likelihood, extra = _likelihood_of(caller, likelihood, exposure, trials)
    if likelihood is None:
        return kernel, None
    if isinstance(likelihood, Gaussian):
        return _with_gaussian(caller, kernel, likelihood, noise), None
    return kernel, _Laplace(caller, kernel, likelihood, noise, pointnoise, x, y, extra)


def log_evidence(x, y, kernel, noise=None, *, pointnoise=None, gradient=False, likelihood=None,
                 exposure=None, trials=None):
    """The log marginal likelihood ``log p(y | kernel)`` of the targets, in O(N).

    Parameters
    ----------
    x, y : array_like, shape (N,)
        Inputs (any order, repeats allowed) and targets (NaN: missing).
    kernel : Kernel
        Every value set; its noise term, or else ``noise`` (with a likelihood: the latent
        function alone, no noise term).
    noise : float, optional
        The noise variance of a kernel without a noise term.
    pointnoise : array_like, shape (N,), optional
        Known noise variances per point, added to the noise.
    gradient : bool, optional
        Also return the gradient.
    likelihood : Likelihood, optional
        For targets that are not Gaussian (:class:`Poisson`, :class:`Bernoulli`, ...): the
        Laplace approximation ``log q(y)`` to the evidence, with its exact gradient. A
        :class:`Gaussian` likelihood is the noise term ``Noise(s2=noise)``, exactly.
    exposure : array_like, shape (N,), optional
        Per point, for :class:`Poisson` and :class:`NegativeBinomial` (positive; default 1).
    trials : array_like, shape (N,), optional
        Per point, for :class:`Binomial` (whole numbers >= 1; default 1).

    Returns
    -------
    value : float
        ``log p(y)``.
    grad : ndarray
        Only with ``gradient=True``: the derivatives of ``log p(y)`` in every hyperparameter
        in natural units, in the order of ``kernel.names`` (the noise variance last); with a
        likelihood, the kernel's without the noise and then the likelihood's
        (``likelihood.names``).

    Raises
    ------
    ValueError
        For hyperparameters the engine refuses, unset values or inconsistent data (with a
        likelihood: targets it does not take, such as fractional counts or labels other than
        0 and 1, exposures or trials out of range, or an iteration that does not converge).
    """
    kernel, laplace = _setup("log_evidence", kernel, noise, pointnoise, likelihood, exposure,
                             trials, x, y)
    if laplace is not None:
        nle, grad = laplace.evidence(gradient)[:2]
        return (-nle, -grad) if gradient else -nle
    x, y, pointnoise = _training_data(x, y, pointnoise)
    description, theta = _model(kernel, noise, pointnoise, "log_evidence")
    nle, grad, report = _engine.evidence(description, theta, x, y, pointnoise, gradient)
    _warn(report)
    if gradient:
        return -nle, -grad
    return -nle


def _component(kernel, component):
    """The 0-based top-level parts a selection names (index, name or a list of them)."""
    if component is None:
        return []
    parts = kernel.components()
    names = [n for n, _ in parts]
    listing = ", ".join(f'{i} "{n}" = {p!r}' for i, (n, p) in enumerate(parts))
    items = [component] if isinstance(component, (str, int, np.integer)) else list(component)
    out = []
    for item in items:
        if isinstance(item, str):
            hits = [i for i, n in enumerate(names) if n.lower() == item.lower()]
            if not hits:
                raise ValueError(f'the kernel has no part named "{item}" (parts: {listing})')
            if len(hits) > 1:
                raise ValueError(f'"{item}" names parts {hits}; give the index of one '
                                 f"(parts: {listing})")
            out.append(hits[0])
        elif isinstance(item, (int, np.integer)) and not isinstance(item, bool) \
                and 0 <= item < len(parts):
            out.append(int(item))
        else:
            raise ValueError(f"component must hold part indices from 0 to {len(parts) - 1} or "
                             f"part names, not {item!r} (parts: {listing})")
    return sorted(set(out))


def _flags(derivative, m):
    if isinstance(derivative, (bool, np.bool_)):
        return np.full(m, float(derivative)) if derivative else None
    d = np.asarray(derivative)
    if d.shape != (m,) or not np.all((d == 0) | (d == 1)):
        raise ValueError(f"derivative must be True or False, or one of them per test input "
                         f"({m})")
    return d.astype(np.float64)


def predict(x, y, xs, kernel, *, component=None, derivative=False, covariance=False,
            predictive=False, pointnoise=None, likelihood=None, exposure=None, trials=None):
    """The posterior of the latent function (or of some parts, or its derivative) at ``xs``.

    Parameters
    ----------
    x, y : array_like, shape (N,)
        Training inputs (any order) and targets (NaN: missing).
    xs : array_like, shape (M,)
        Test inputs, any order.
    kernel : Kernel
        A kernel with every value set and a noise term (or ``pointnoise``).
    component : int, str or list, optional
        Top-level parts of the kernel (0-based indices into ``kernel.components()``, or their
        names): the posterior of their sum. Default: the whole function.
    derivative : bool or array_like of bool, optional
        The posterior of the derivative, at every test input or where flagged.
    covariance : bool, optional
        Also the M x M posterior covariance (M at most 20000).
    predictive : bool, optional
        Add the noise variance of a new target (the whole function only). With a likelihood
        that is not Gaussian: the mean and variance of a new target on the data's scale for an
        exposure of 1 or one trial (the lognormal moments for a count's log link, ``Phi(mu /
        sqrt(1 + s2))`` for the probit link, 40-point Gauss-Hermite quadrature for the logit
        link; a label's variance ``p (1 - p)``); not with ``covariance``.
    pointnoise : array_like, shape (N,), optional
        Known noise variances per training point.
    likelihood, exposure, trials
        As for :func:`log_evidence`: the latent function's posterior is then the Laplace
        approximation's.

    Returns
    -------
    Prediction
        ``mean``, ``variance`` (shape (M,)) and ``covariance`` (M x M, or None).
    """
    kernel, laplace = _setup("predict", kernel, None, pointnoise, likelihood, exposure, trials,
                             x, y)
    if laplace is None:
        x, y, pointnoise = _training_data(x, y, pointnoise)
        description, theta = _model(kernel, None, pointnoise, "predict")
    elif predictive and covariance:
        raise ValueError(f"predict: covariance with predictive is for the gaussian likelihood: "
                         f"a new {laplace.likelihood.name} target is not Gaussian")
    xs = _column(xs, "xs")
    parts = _component(kernel, component)
    flags = _flags(derivative, xs.size)
    if predictive and parts:
        raise ValueError("predict: predictive is for the whole function: a new target holds "
                         "every part and the noise")
    if predictive and flags is not None and flags.any():
        raise ValueError("predict: predictive and derivative do not go together: targets "
                         "observe the function, not its derivative")
    if laplace is not None:
        mean, var, cov, report = laplace.sites_posterior(xs, flags, parts, bool(covariance))
        _warn(report)
        if predictive:
            mean, var = laplace.likelihood._predictive_moments(mean, var)
        return Prediction(mean, var, cov)
    mean, var, cov, report = _engine.posterior(description, theta, x, y, pointnoise, xs, flags,
                                               parts, bool(covariance))
    _warn(report)
    if predictive:
        var = var + theta[-1]
        if cov is not None:
            cov[np.diag_indices_from(cov)] += theta[-1]
    return Prediction(mean, var, cov)


def sample(x, y, xs, kernel, n_samples=1, seed=0, *, component=None, derivative=False,
           pointnoise=None, likelihood=None, exposure=None, trials=None):
    """Posterior paths of the latent function (or of parts, or its derivative), in O(N + M).

    Parameters
    ----------
    x, y : array_like, shape (N,)
        Training inputs (any order) and targets (NaN: missing).
    xs : array_like, shape (M,)
        Test inputs, any order.
    kernel : Kernel
        Every value set, with a noise term (or ``pointnoise``).
    n_samples : int, optional
        The number of paths S.
    seed : int, optional
        Fixes the paths (0 to 2^32 - 1); the first paths do not depend on how many follow.
    component, derivative, pointnoise
        As for :func:`predict` (``derivative`` a single flag).
    likelihood, exposure, trials
        As for :func:`log_evidence`: paths of the latent function from the Laplace
        approximation's posterior.

    Returns
    -------
    at_xs : ndarray, shape (S, M)
        Path s at the test inputs in row s.
    at_x : ndarray, shape (S, N)
        The same paths at the training inputs, in the order of ``x`` as given.
    """
    kernel, laplace = _setup("sample", kernel, None, pointnoise, likelihood, exposure, trials,
                             x, y)
    x0 = _column(x, "x")
    if laplace is None:
        x, y, pointnoise = _training_data(x, y, pointnoise)
        description, theta = _model(kernel, None, pointnoise, "sample")
    xs = _column(xs, "xs")
    parts = _component(kernel, component)
    if not isinstance(n_samples, (int, np.integer)) or isinstance(n_samples, bool) \
            or n_samples < 0:
        raise ValueError(f"n_samples must be a whole number >= 0, not {n_samples!r}")
    if not isinstance(seed, (int, np.integer)) or isinstance(seed, bool) or seed < 0:
        raise ValueError(f"seed must be a whole number >= 0, not {seed!r}")
    if not isinstance(derivative, (bool, np.bool_)):
        raise ValueError("derivative must be True or False")
    # The paths at the test inputs, then at the training inputs: one draw gives both.
    t = np.concatenate([xs, x0])
    if t.size == 0 or n_samples == 0:
        return np.zeros((n_samples, xs.size)), np.zeros((n_samples, x0.size))
    flags = np.full(t.size, 1.0) if derivative else None
    if laplace is not None:
        paths, report = laplace.sites_paths(t, flags, parts, int(n_samples), int(seed) % 2**32)
    else:
        paths, report = _engine.sample(description, theta, x, y, pointnoise, t, flags, parts,
                                       int(n_samples), int(seed) % 2**32)
    _warn(report)
    return paths[:, :xs.size], paths[:, xs.size:]
