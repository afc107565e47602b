"""Likelihoods p(y | f) of the targets given the latent function, for targets that are not
Gaussian: counts, labels, successes of trials, targets with heavy tails.

A likelihood other than :class:`Gaussian` is handled by the Laplace approximation in time linear
in the number of points: the kernel then describes the latent function alone (no noise term),
and the likelihood's hyperparameters, in natural units, are fixed or free and may be bounded as
a kernel's are. A value left as ``None`` (or NaN) is set from the data by :func:`markovgp.fit`.
The likelihoods, their hyperparameters and their names are those of the Octave toolbox's
``mgp_likelihood``.
"""

import math

import numpy as np

from .kernels import Leaf

__all__ = ["Likelihood", "Gaussian", "Poisson", "NegativeBinomial", "Bernoulli", "Binomial",
           "StudentT"]


class Likelihood:
    """A likelihood p(y | f): its hyperparameters, and the per-point value it reads.

    Attributes
    ----------
    name : str
        The toolbox's name ("poisson", "negbinomial", ...).
    code : int
        The engine's code.
    extra : str or None
        The per-point value it reads besides y ("exposure", "trials"), None for none.
    values, free, lower, upper : list
        Per hyperparameter, in natural units (NaN: unset, or the fit's default bound).
    """

    name = ""
    code = 0
    pnames = ()
    extra = None
    aliases = {}

    def __init__(self, *values, fixed=None, free=None, lower=None, upper=None, **named):
        self.values = self._read_values(values, named)
        self._set_free_and_bounds(fixed, free, lower, upper)

    # Fixed/free selections and bounds read as a kernel's do.
    _read_values = Leaf._read_values
    _set_free_and_bounds = Leaf._set_free_and_bounds
    _selection = Leaf._selection
    _bounds = Leaf._bounds

    def _index(self, key):
        key = self.aliases.get(key, self.aliases.get(key.lower(), key))
        for j, p in enumerate(self.pnames):
            if p.lower() == key.lower():
                return j
        return None

    def _listing(self):
        return f" ({', '.join(self.pnames)})" if self.pnames else " (it has no hyperparameters)"

    @property
    def names(self):
        """The hyperparameters' names as a fit reports them ("negbinomial.dispersion")."""
        return [f"{self.name}.{p}" for p in self.pnames]

    def with_values(self, values):
        """A copy with the hyperparameters' values (one per name)."""
        values = [float(v) for v in np.asarray(values, dtype=float).ravel()]
        if len(values) != len(self.pnames):
            raise ValueError(f"{self.name} takes {len(self.pnames)} values, not {len(values)}")
        copy = object.__new__(type(self))
        copy.__dict__.update(self.__dict__)
        copy.values = values
        copy.free, copy.lower, copy.upper = list(self.free), list(self.lower), list(self.upper)
        return copy

    def _predictive_moments(self, mu, s2):
        raise ValueError(f"predict: predictive is not given for the {self.name} likelihood")

    def __repr__(self):
        items = []
        for i, p in enumerate(self.pnames):
            v = self.values[i]
            t = f"{p}={'?' if math.isnan(v) else f'{v:.6g}'}"
            if not self.free[i]:
                t += " fixed"
            items.append(t)
        return f"{type(self).__name__}({', '.join(items)})"


class Gaussian(Likelihood):
    """y ~ N(f, noise): exact, the same as a kernel's noise term ``Noise(s2=noise)``.

    Parameters
    ----------
    noise : float, optional
        The noise variance (alias of ``s2n``).
    fixed, free, lower, upper
        As for a kernel.
    """

    name, code, pnames = "gaussian", 1, ("s2n",)
    aliases = {"noise": "s2n"}


class Poisson(Likelihood):
    """Counts with mean ``exposure * exp(f)`` (log link); ``exposure`` is given per point to the
    functions that take the data (default 1)."""

    name, code, extra = "poisson", 2, "exposure"

    def _predictive_moments(self, mu, s2):
        m = np.exp(mu + s2 / 2)
        return m, m + np.expm1(s2) * m ** 2


class NegativeBinomial(Likelihood):
    """Counts with mean ``mu = exposure * exp(f)`` and variance ``mu + mu**2 / dispersion``
    (a large dispersion is nearly Poisson).

    Parameters
    ----------
    dispersion : float, optional
    fixed, free, lower, upper
        As for a kernel.
    """

    name, code, pnames, extra = "negbinomial", 3, ("dispersion",), "exposure"

    def _predictive_moments(self, mu, s2):
        m = np.exp(mu + s2 / 2)
        second = np.exp(2 * mu + 2 * s2)
        return m, m + second / self.values[0] + second - m ** 2


class Bernoulli(Likelihood):
    """Labels 0 or 1 with ``p(y = 1) = 1 / (1 + exp(-f))`` (link "logit") or ``Phi(f)``
    (link "probit"). Boolean targets are labels.

    Parameters
    ----------
    link : {"logit", "probit"}, optional
    """

    name, extra = "bernoulli", None

    def __init__(self, link="logit"):
        if link not in ("logit", "probit"):
            raise ValueError(f'bernoulli: the link must be "logit" or "probit", not {link!r}')
        self.link = link
        self.code = 4 if link == "logit" else 5
        super().__init__()

    def _predictive_moments(self, mu, s2):
        if self.link == "probit":
            m = 0.5 * _erfc(-mu / np.sqrt(2 * (1 + s2)))
        else:
            m = _logistic_mean(mu, s2)
        return m, m * (1 - m)

    def __repr__(self):
        return f'Bernoulli(link="{self.link}")'


class Binomial(Likelihood):
    """y successes of ``trials`` (given per point to the functions that take the data, default
    1), with the logit link."""

    name, code, extra = "binomial", 6, "trials"

    def _predictive_moments(self, mu, s2):
        m = _logistic_mean(mu, s2)
        return m, m * (1 - m)


class StudentT(Likelihood):
    """``(y - f) / scale`` is Student-t with ``dof`` degrees of freedom: heavy tails that let
    outliers go. Its log density is not concave: the engine approximates it by expectation
    propagation (EP), whose evidence came within 1e-3 of the exact one on the tests' small
    cases, rather than by Laplace's; or with ``approximation="bound"`` by the variational bound
    of its scale mixture of Gaussians, which lies below the evidence (by 0.2 there, by 4 to 10
    below EP's on 50 points) and is some 7 times cheaper on 10^5 points. The Octave toolbox's
    ``mgp_likelihood('studentt', ..., 'approximation', ...)`` makes the same choice.

    Parameters
    ----------
    scale, dof : float, optional
        Aliases of ``sigma`` and ``nu``.
    approximation : {"ep", "bound"}, optional
        Expectation propagation (the default) or the variational bound.
    fixed, free, lower, upper
        As for a kernel.
    """

    name, code, pnames = "studentt", 7, ("sigma", "nu")
    aliases = {"scale": "sigma", "dof": "nu"}

    def __init__(self, *values, approximation="ep", **options):
        if approximation not in ("ep", "bound"):
            raise ValueError(f'StudentT: approximation must be "ep" or "bound", not '
                             f'{approximation!r}')
        super().__init__(*values, **options)
        self.approximation = approximation

    @property
    def _signed_sites(self):
        # EP's sites for outliers have negative variances, which the posterior at new inputs
        # reads only when told that they are a likelihood's sites.
        return self.approximation == "ep"

    def _predictive_moments(self, mu, s2):
        # A t variable has a variance only for nu > 2.
        sigma, nu = self.values
        extra = sigma ** 2 * nu / (nu - 2) if nu > 2 else math.inf
        return np.array(mu, dtype=float), s2 + extra


# ---- the predictive moments of a new target -------------------------------------------------

def _erfc(v):
    return np.vectorize(math.erfc, otypes=[float])(v)


def _logistic(f):
    """1 / (1 + exp(-f)) without overflow for large negative f."""
    out = np.empty_like(f)
    up = f >= 0
    out[up] = 1 / (1 + np.exp(-f[up]))
    e = np.exp(f[~up])
    out[~up] = e / (1 + e)
    return out


_HERMITE = {}


def _hermite_rule(n):
    """Nodes and weights of Gauss-Hermite quadrature (weight exp(-t^2)), by Golub-Welsch."""
    if n not in _HERMITE:
        b = np.sqrt(np.arange(1, n) / 2)
        t, V = np.linalg.eigh(np.diag(b, 1) + np.diag(b, -1))
        order = np.argsort(t)
        _HERMITE[n] = (t[order], math.sqrt(math.pi) * V[0, order] ** 2)
    return _HERMITE[n]


def _logistic_mean(mu, s2):
    """E[1 / (1 + exp(-f))] for f ~ N(mu, s2), by 40-point Gauss-Hermite quadrature."""
    t, w = _hermite_rule(40)
    mu, s2 = np.asarray(mu, dtype=float), np.asarray(s2, dtype=float)
    f = mu.reshape(-1, 1) + np.sqrt(2 * s2.reshape(-1, 1)) * t
    return (_logistic(f) @ w / math.sqrt(math.pi)).reshape(mu.shape)
