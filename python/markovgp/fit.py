"""Fitting a kernel (and a likelihood) by the maximum of its evidence (the start and the rounds
of mgp_fit)."""

import math
import time
import warnings
from dataclasses import dataclass, field

import numpy as np
from scipy.optimize import OptimizeResult, minimize

from . import _engine
from .api import _check_kernel, _likelihood_of, _training_data
from .kernels import Noise
from .likelihoods import Gaussian, StudentT

__all__ = ["fit", "FitResult"]

_APPROXIMATE = (5, 6, 7)
# Hyperparameters per leaf code (1 .. 11).
_PARAM_COUNTS = [2, 2, 2, 2, 2, 3, 3, 3, 2, 1, 2]


@dataclass
class FitResult:
    """What :func:`fit` found.

    Attributes
    ----------
    kernel : Kernel
        The fitted kernel, its noise term included.
    log_evidence : float
        ``log p(y)`` at the fitted values.
    converged : bool
        The optimiser converged, no free hyperparameter sits at a bound and every
        approximation meets its tolerance.
    message : str
        The optimiser's message and any warnings.
    iterations, evaluations : int
        Of the best run (iterations) and of the whole fit, start and restarts included.
    warnings : list of str
        Bounds reached and approximations above their tolerance.
    names : list of str
        The hyperparameters' names, in theta's order (with a likelihood: the kernel's without
        the noise, then the likelihood's).
    seconds : float
    likelihood : Likelihood or None
        The fitted likelihood, when one was given (the kernel then has no noise term).
    """

    kernel: object
    log_evidence: float
    converged: bool
    message: str
    iterations: int
    evaluations: int
    warnings: list = field(default_factory=list)
    names: list = field(default_factory=list)
    seconds: float = 0.0
    likelihood: object = None


class _LikelihoodData:
    """What the Laplace evidence reads in place of the per-point noise variances."""

    def __init__(self, likelihood, extra):
        self.likelihood, self.code, self.extra = likelihood, likelihood.code, extra
        self.bound = getattr(likelihood, "approximation", "") == "bound"


def _evidence(description, theta, x, y, pointnoise, gradient):
    """The engine's (-log evidence, gradient, approximation report): of Gaussian noise, or the
    Laplace approximation's under a likelihood (pointnoise a _LikelihoodData), which holds no
    orders (report None): approximate kernels then choose theirs at every evaluation, as the
    toolbox's fit does."""
    if isinstance(pointnoise, _LikelihoodData):
        out = _engine.laplace(description, theta, x, y, pointnoise.code, pointnoise.extra,
                              gradient, pointnoise.bound)
        return out[0], out[1], None
    return _engine.evidence(description, theta, x, y, pointnoise, gradient)


def _nle(description, theta, x, y, pointnoise):
    """-log evidence, +inf where the engine refuses or cannot compute it."""
    try:
        value = _evidence(description, theta, x, y, pointnoise, False)[0]
    except ValueError:
        return math.inf
    return value if math.isfinite(value) else math.inf


def _approximate_options(description):
    """The positions of the approximate leaves' options in the description."""
    d = description
    nodes = np.arange(0, d.size - 1, 2)
    return nodes[np.isin(d[nodes], _APPROXIMATE)] + 1


def _coarse(description):
    """The automatic approximations at a tolerance of 1e-3 where theirs is finer."""
    d = description.copy()
    at = _approximate_options(d)
    sel = at[(d[at] == 0) | (d[at] < -3)]
    d[sel] = -3
    return d


def _held(description, theta, x, y, pointnoise):
    """The description with each approximate order held at the one chosen at theta: within a
    run the objective is then smooth (orders chosen anew jump as the values move)."""
    held = description.copy()
    try:
        report = _evidence(description, theta, x, y, pointnoise, False)[2]
    except ValueError:
        return held
    if report is None:
        return held
    held[_approximate_options(description)] = [row[1] for row in report]
    return held


def _shares(description, count, vy):
    """The variance each hyperparameter's part starts with: vy at the root, shared evenly among
    a sum's parts; a product's first factor takes its product's, the others 1."""
    share = np.zeros(count)
    d = description.astype(int)

    def walk(pos, s, used):
        code, n = d[pos], d[pos + 1]
        pos += 2
        if code == 100:
            for _ in range(n):
                pos, used = walk(pos, s / n, used)
        elif code == 101:
            for i in range(n):
                pos, used = walk(pos, s if i == 0 else 1.0, used)
        elif code == 102:
            share[used] = 1
            pos, used = walk(pos, s, used + 1)
        else:
            c = _PARAM_COUNTS[code - 1]
            share[used:used + c] = s
            used += c
        return pos, used

    walk(0, vy, 0)
    return share


def _defaults(kinds, share, level, vy, span, mingap, pointnoise):
    n = len(kinds)
    init, lo, up = np.full(n, np.nan), np.full(n, np.nan), np.full(n, np.nan)
    for i, kind in enumerate(kinds):
        s = share[i]
        if kind == "ell":
            init[i], lo[i], up[i] = span / 10, mingap / 100, 100 * span
        elif kind == "s2":
            init[i], lo[i], up[i] = s, 1e-10 * s, 1e4 * s
        elif kind == "period":
            init[i], lo[i], up[i] = span / 10, 2 * mingap, 10 * span
        elif kind == "omega0":
            init[i], lo[i], up[i] = 20 * math.pi / span, 2 * math.pi / (100 * span), \
                100 * math.pi / mingap
        elif kind == "pell":
            # At 0.15 the periodic kernel needs 33 harmonics for 1e-6; a product with a
            # matern52 then still fits the engine's 256 states.
            init[i], lo[i], up[i] = 1, 0.15, 1e2
        elif kind == "alpha":
            init[i], lo[i], up[i] = 1, 1e-3, 1e3
        elif kind == "Q":
            init[i], lo[i], up[i] = 1, 1e-2, 1e4
        elif kind == "c":
            init[i], lo[i], up[i] = 1, 1e-8, 1e8
        elif kind == "level":
            init[i] = max(level ** 2, s)
            lo[i], up[i] = 1e-10 * s, 1e4 * init[i]
        elif kind == "offset":
            init[i] = max(level ** 2, s)
            lo[i], up[i] = 1e-10 * init[i], 1e4 * init[i]
        elif kind == "slope":
            init[i] = s / span ** 2
            lo[i], up[i] = 1e-10 * init[i], 1e4 * init[i]
        elif kind == "dispersion":
            init[i], lo[i], up[i] = 1, 1e-4, 1e6
        elif kind == "tscale":
            # The Student-t's scale as the noise's standard deviation would start.
            init[i], lo[i], up[i] = math.sqrt(vy / 10), 1e-5 * math.sqrt(vy), 1e2 * math.sqrt(vy)
        elif kind == "dof":
            init[i], lo[i], up[i] = 4, 0.2, 1e4
        elif kind == "noise":
            init[i], lo[i], up[i] = vy / 10, (1e-14 if pointnoise else 1e-10) * vy, 1e4 * vy
    return init, lo, up


def _periodogram_peaks(x, y, count, span, medgap):
    """The frequencies of the count highest periodogram peaks between two cycles over the span
    and the Nyquist frequency of the median gap: the data less their least-squares line,
    interpolated onto a regular grid and transformed, each peak then refined by the
    Lomb-Scargle periodogram of (a subsample of) the data itself."""
    xu, at = np.unique(x, return_inverse=True)
    if xu.size < 2:
        return np.zeros(0)
    xc = x - x.mean()
    y = y - y.mean() - (xc @ y) / (xc @ xc) * xc
    yu = np.bincount(at, weights=y) / np.bincount(at)
    m = min(2 ** 20, 2 ** math.ceil(math.log2(max(64, math.ceil(span / medgap)))))
    step = span / (m - 1)
    grid = x[0] + step * np.arange(m)
    values = np.interp(grid, xu, yu, left=0.0, right=0.0)
    power = np.abs(np.fft.fft(values, 4 * m)) ** 2
    freq = np.arange(4 * m) / (4 * m * step)
    keep = (freq >= 2 / span) & (freq <= 0.5 * m / span)
    power[~keep] = 0
    peak = np.zeros(power.size, dtype=bool)
    peak[1:-1] = (power[1:-1] > power[:-2]) & (power[1:-1] >= power[2:])
    idx = np.flatnonzero(peak & keep)
    idx = idx[np.argsort(-power[idx], kind="stable")][:count]
    f = freq[idx]
    step = 1 / (4 * span)
    sub = np.arange(0, x.size, max(1, x.size // 20000))
    for i in range(f.size):
        g = f[i] + step * np.arange(-4, 4.25, 0.25)
        g = g[g > 0]
        f[i] = g[np.argmax(_lomb_scargle(x[sub], y[sub], g))]
    return f


def _lomb_scargle(x, y, f):
    p = np.zeros(f.size)
    for i, fi in enumerate(f):
        w = 2 * math.pi * fi
        tau = math.atan2(np.sum(np.sin(2 * w * x)), np.sum(np.cos(2 * w * x))) / (2 * w)
        c, s = np.cos(w * (x - tau)), np.sin(w * (x - tau))
        p[i] = (y @ c) ** 2 / (c @ c) + (y @ s) ** 2 / max(s @ s, np.finfo(float).tiny)
    return p


def _scan(nle, theta, j, values, fbest=math.nan):
    """The value of theta[j] among values (and its current one, of -log evidence fbest where
    known) with the least -log evidence, and that least value."""
    theta = theta.copy()
    best, evals = theta[j], 0
    if math.isnan(fbest):
        fbest, evals = nle(theta), 1
    for v in values:
        theta[j] = v
        f = nle(theta)
        evals += 1
        if f < fbest:
            best, fbest = v, f
    return best, evals, fbest


def _normals(state, n):
    """n standard normals from a Park-Miller stream started at state (as mgp_fit draws them)."""
    state = state % 2147483646 + 1
    v = np.zeros(2 * math.ceil(n / 2))
    for i in range(v.size):
        state = (16807 * state) % 2147483647
        v[i] = state / 2147483647
    a, b = v[0::2], v[1::2]
    r = np.sqrt(-2 * np.log(a))
    return np.concatenate([r * np.cos(2 * math.pi * b), r * np.sin(2 * math.pi * b)])[:n], state


def _latent_targets(likelihood, y, extra):
    """The targets on the latent function's scale, for the start: log rates of counts, log odds
    of labels and successes, half a count added so that zeros stay finite; targets on the
    latent scale already (Gaussian, Student-t) as they are."""
    if likelihood is None or isinstance(likelihood, (Gaussian, StudentT)):
        return y
    n = np.ones(y.size) if extra is None else extra
    if likelihood.extra == "exposure":
        return np.log((y + 0.5) / n)
    return np.log((y + 0.5) / (n - y + 0.5))


def _dispersion_start(y, exposure):
    """The negative binomial's dispersion r by the moments of the rates, var = m + m^2 / r."""
    if y.size < 2:
        return 1.0
    rate = y / (np.ones(y.size) if exposure is None else exposure)
    m, v = rate.mean(), rate.var()
    return min(max(m ** 2 / (v - m), 1e-2), 1e4) if v > m and m > 0 else 1e4


def _with_likelihood(encoded, likelihood):
    """A kernel's encoding with the likelihood's hyperparameters in place of the noise."""
    description, theta, free, lower, upper, names, kinds = encoded
    return (description, np.append(theta[:-1], likelihood.values),
            np.append(free[:-1], likelihood.free), np.append(lower[:-1], likelihood.lower),
            np.append(upper[:-1], likelihood.upper), names[:-1] + likelihood.names,
            kinds[:-1] + [_LIKELIHOOD_KINDS.get(p, "dispersion") for p in likelihood.pnames])


# What a likelihood's hyperparameter is, for its start and bounds (the rest: a dispersion).
_LIKELIHOOD_KINDS = {"s2n": "noise", "sigma": "tscale", "nu": "dof"}


def _start(kernel, x, y, pointnoise):
    """The kernel's description and the fit's start, bounds and data summaries."""
    lik_data = pointnoise if isinstance(pointnoise, _LikelihoodData) else None
    encoded = kernel.encode()
    if lik_data is not None:
        encoded = _with_likelihood(encoded, lik_data.likelihood)
    description, theta, free, lower, upper, names, kinds = encoded
    kernel_count = len(kernel.encode()[1]) - 1
    coarse = _coarse(description)
    obs = ~np.isnan(y)
    extra_obs = None if lik_data is None or lik_data.extra is None else lik_data.extra[obs]
    yo = _latent_targets(lik_data and lik_data.likelihood, y[obs], extra_obs)
    xo = x[obs]
    level = yo.mean()
    vy = yo.var()
    if not vy > 0:
        vy = max(np.mean(yo ** 2), 1.0)
    span = xo[-1] - xo[0]
    gaps = np.diff(x)
    gaps = gaps[gaps > 0]
    if gaps.size == 0 or not span > 0:
        span, mingap, medgap = 1.0, 1.0, 1.0
    else:
        mingap, medgap = gaps.min(), np.median(gaps)
    share = np.append(_shares(description, kernel_count, vy),
                      np.full(theta.size - kernel_count, vy))
    init, lo, up = _defaults(kinds, share, level, vy, span, mingap,
                             pointnoise is not None and lik_data is None)
    if lik_data is not None:
        init[np.array(kinds) == "dispersion"] = _dispersion_start(y[obs], extra_obs)
    unset = np.isnan(theta)
    theta[unset] = init[unset]
    # Default bounds widen to hold a value the caller set; the caller's own bounds hold.
    at = np.isnan(lower)
    lower[at] = np.minimum(lo[at], theta[at])
    at = np.isnan(upper)
    upper[at] = np.maximum(up[at], theta[at])
    theta = np.minimum(np.maximum(theta, lower), upper)
    # A kernel the engine refuses at its start is reported now, with the engine's reason.
    _evidence(description, theta, x, y, pointnoise, False)
    evals = 1

    def nle(t):
        return _nle(coarse, t, x, y, pointnoise)

    wanted = np.flatnonzero(unset & np.isin(kinds, ["period", "omega0"]))
    if wanted.size:
        f = _periodogram_peaks(xo, yo - level, wanted.size, span, medgap)
        for i in range(min(f.size, wanted.size)):
            j = wanted[i]
            theta[j] = 1 / f[i] if kinds[j] == "period" else 2 * math.pi * f[i]
    # Length-scales by a coarse scan of the evidence, then the noise; twice, since the best
    # length-scale depends on the noise (at a large noise a smooth trend wins, a local optimum a
    # fit does not leave).
    grid = np.logspace(math.log10(3 * medgap), math.log10(span), 9)
    fnow = math.nan  # the -log evidence at theta, once a scan has found it
    for _ in range(2):
        for j in np.flatnonzero(unset & (np.array(kinds) == "ell")):
            theta[j], ne, fnow = _scan(nle, theta, j,
                                       grid[(grid >= lower[j]) & (grid <= upper[j])], fnow)
            evals += ne
        j = theta.size - 1
        if unset[j] and kinds[j] == "noise":
            theta[j], ne, fnow = _scan(nle, theta, j,
                                       vy * np.array([1e-4, 1e-3, 1e-2, 1e-1, 0.5]), fnow)
            evals += ne
    theta = np.minimum(np.maximum(theta, lower), upper)
    return description, coarse, theta, free, lower, upper, names, evals


class _Objective:
    """-log evidence and its gradient in the logarithms of the free hyperparameters."""

    def __init__(self, description, theta, fi, x, y, pointnoise):
        self.description, self.theta, self.fi = description, theta.copy(), fi
        self.data = (x, y, pointnoise)
        self.evaluations = 0
        self.failures = 0  # evaluations where the objective was not finite

    def __call__(self, z):
        self.evaluations += 1
        p = np.exp(z)
        theta = self.theta.copy()
        theta[self.fi] = p
        try:
            f, g, _ = _evidence(self.description, theta, *self.data, True)
        except ValueError:
            f = math.inf
        if not math.isfinite(f):
            self.failures += 1
            return math.inf, np.zeros_like(z)
        return f, g[self.fi] * p


def _run(description, z0, bounds, theta, fi, data, gtol, maxiter):
    objective = _Objective(description, theta, fi, *data)
    f0 = objective(z0)[0]
    options = {"maxiter": maxiter, "gtol": gtol * (1 + abs(f0)), "ftol": 1e-13, "maxls": 40}
    result = minimize(objective, z0, jac=True, method="L-BFGS-B", bounds=bounds, options=options)
    # A trial point where the objective fails (an approximation that does not converge far from
    # the data's values) can end L-BFGS-B's line search where it began. Then the run goes on in
    # boxes of one log unit about the point it reached, as the toolbox's fit caps its steps,
    # until it stops inside a box.
    lo, hi = np.array([b[0] for b in bounds]), np.array([b[1] for b in bounds])
    for _ in range(100):
        if objective.failures == 0 or np.abs(_projected(result.x, result.jac, lo, hi)).max() \
                <= options["gtol"]:
            break
        box = list(zip(np.maximum(lo, result.x - 1), np.minimum(hi, result.x + 1)))
        failures = objective.failures
        step = minimize(objective, result.x, jac=True, method="L-BFGS-B", bounds=box,
                        options=options)
        if not step.fun < result.fun:
            break
        inside = np.all((np.abs(step.x - result.x) < 1 - 1e-9) | (step.x <= lo) | (step.x >= hi))
        result = step
        if inside and objective.failures == failures:
            break
    return result, objective.evaluations


def _at(theta, fi, z):
    t = theta.copy()
    t[fi] = np.exp(z)
    return t


def _two_rounds(description, coarse, z0, bounds, theta, fi, data, gtol, maxiter):
    """L-BFGS-B on the coarse model, then the Newton steps from its optimum at full size (see
    _newton_from_coarse), and where those leave the fit unfinished L-BFGS-B on the model
    itself from there; each run holds the orders chosen where it starts, and one more runs
    where they changed on the way. A result whose newton_done is set ends the fit."""
    evals = iterations = 0
    if not np.array_equal(coarse, description):
        held = _held(coarse, _at(theta, fi, z0), *data)
        first, ne = _run(held, z0, bounds, theta, fi, data, max(gtol, 1e-6), maxiter)
        z0 = first.x
        evals += ne
        iterations += first.nit
        held = _held(description, _at(theta, fi, z0), *data)
        zl, zu = np.array([b[0] for b in bounds]), np.array([b[1] for b in bounds])
        result, ne = _newton_from_coarse(_Objective(held, theta, fi, *data), z0, zl, zu, gtol)
        evals += ne
        if result.newton_done or result.polish_again:
            result.nit = iterations
            return result, evals, iterations, held
        z0 = result.x
    held = _held(description, _at(theta, fi, z0), *data)
    for run in range(2):
        result, ne = _run(held, z0, bounds, theta, fi, data, gtol, maxiter)
        evals += ne
        iterations += result.nit
        now = _held(description, _at(theta, fi, result.x), *data)
        if np.array_equal(now, held) or run == 1:
            break  # held stays the orders of the value the run ends at
        held, z0 = now, result.x
    return result, evals, iterations, held


def _projected(z, g, zl, zu):
    """The gradient less its entries that point out of the box at a bound."""
    pg = g.copy()
    pg[((z <= zl) & (g > 0)) | ((z >= zu) & (g < 0))] = 0
    return pg


def _newton_from_coarse(objective, z, zl, zu, gtol):
    """The Hessian by central differences at the coarse optimum and up to six Newton steps on
    it (three passes of two), as the toolbox's fit takes them: the fit ends there where the
    gradient meets gtol, or where it is within sqrt(gtol) along every direction the steps take
    and above it only along one too flat for them (unconverged); a step along those that holds
    to the quadratic model is taken and the steps go on from there (four times at most; the
    polish at the end then takes the Hessian again: polish_again); else the full-size runs go
    on from the steps' end."""
    f, g = objective(z)
    evals = 1
    result = OptimizeResult(x=z, fun=f, jac=g, success=False, nit=0, newton_done=False,
                            message="Newton steps from the coarse optimum")
    if not math.isfinite(f):
        return result, evals
    inside, hessian, ne = _hessian(objective, z, zl, zu)
    evals += ne
    result.polish_again = False  # a step went beyond the Newton steps' reach: polish at the end
    steps, saddle = 0, True
    for _ in range(4):
        for _ in range(3):
            z, f, g, taken, saddle, ne = _newton_steps(objective, z, f, g, zl, zu, inside,
                                                       hessian)
            evals += ne
            steps += taken
            if taken < 2:
                break
        result.x, result.fun, result.jac = z, f, g
        if inside.size == 0 or not np.all(np.isfinite(hessian)) or saddle:
            return result, evals
        done = flat = moved = False
        if np.abs(_projected(z, g, zl, zu)).max() <= gtol * (1 + abs(f)):
            done = True
            result.success = True
            result.message = f"projected gradient below tolerance after {steps} Newton steps"
        elif steps:
            flat, z, f, g, moved, ne = _flat_rest(objective, z, f, g, zl, zu, inside, hessian,
                                                  math.sqrt(gtol) * (1 + abs(f)))
            evals += ne
            result.x, result.fun, result.jac = z, f, g
            done = flat
            result.polish_again = result.polish_again or moved
        if flat:
            result.message = (f"{steps} Newton steps from the coarse optimum; the gradient above "
                              "tolerance along a direction too flat for them")
        if done or not moved:
            break
    if done:
        result.newton_done = not result.polish_again
    else:
        result.polish_again = False
    return result, evals


def _flat_rest(objective, z, f, g, zl, zu, inside, hessian, tol):
    """Whether g is within tol along every direction the Newton steps take, and above it only
    along the others, where the quadratic model does not hold: the Newton step along those
    (cut to one unit of z) gains less than a quarter of what the model predicts. Where it gains
    more the point moves there (moved). Returns flat, z, f, g, moved, the evaluations."""
    hessian = (hessian + hessian.T) / 2
    lam, vec = np.linalg.eigh(hessian)
    keep = lam > 1e-9 * np.abs(lam).max()
    c = (vec.T @ g[inside]) / lam
    taken = keep & (np.abs(c) <= 0.1)
    near = vec[:, taken] @ (vec[:, taken].T @ g[inside])
    if not np.any(~taken) or (near.size and np.abs(near).max() > tol):
        return False, z, f, g, False, 0
    far = keep & ~taken
    d = np.zeros(z.size)
    d[inside] = -vec[:, far] @ c[far]
    d *= min(1.0, 1.0 / max(np.abs(d).max(), np.finfo(float).eps))
    zn = np.minimum(np.maximum(z + d, zl), zu)
    d = zn - z
    if not np.any(d):
        return True, z, f, g, False, 0
    predicted = -(g @ d + d[inside] @ hessian @ d[inside] / 2)
    fn, gn = objective(zn)
    flat = not fn < f - 0.25 * predicted
    moved = False
    if fn < f:
        z, f, g = zn, fn, gn
        moved = not flat
    return flat, z, f, g, moved, 1


def _hessian(objective, z, zl, zu):
    """The Hessian by central differences (step 1e-4) of the exact gradient about z, over the
    hyperparameters inside their bounds (inside)."""
    inside = np.flatnonzero((np.abs(z - zl) > 1e-8) & (np.abs(z - zu) > 1e-8))
    step = 1e-4
    hessian = np.full((inside.size, inside.size), np.nan)
    for col, j in enumerate(inside):
        e = np.zeros(z.size)
        e[j] = step
        fp, gp = objective(z + e)
        fm, gm = objective(z - e)
        hessian[:, col] = (gp[inside] - gm[inside]) / (2 * step) + 0 * (fp + fm)
    return inside, hessian, 2 * inside.size


def _newton_polish(objective, z, f, g, zl, zu):
    """Up to two Newton steps on the Hessian by central differences (step 1e-4) of the exact
    gradient about z, each kept only where it lowers both the objective (to its rounding error)
    and the largest projected gradient entry, as the toolbox's fit takes them with its Laplace
    approximation: the optimiser stops anywhere within its tolerance, these steps drive the
    gradient to its rounding error, so that both hosts end at the same optimum where it is well
    determined. Directions of curvature within the differences' error of 0 (a flat direction)
    or below it, or too flat for the step along them to stay near, take no step; hyperparameters
    at a bound stay there. Returns z, its objective and gradient, the steps taken, whether the
    Hessian has a direction of negative curvature, and the evaluations."""
    inside, hessian, evals = _hessian(objective, z, zl, zu)
    z, f, g, steps, saddle, ne = _newton_steps(objective, z, f, g, zl, zu, inside, hessian)
    return z, f, g, steps, saddle, evals + ne


def _newton_steps(objective, z, f, g, zl, zu, inside, hessian):
    """Up to two of _newton_polish's steps on a Hessian over inside."""
    evals = 0
    if inside.size == 0 or not math.isfinite(f) or not np.all(np.isfinite(hessian)):
        return z, f, g, 0, True, evals
    lam, vec = np.linalg.eigh((hessian + hessian.T) / 2)
    flat = 1e-9 * np.abs(lam).max()
    saddle = bool(np.any(lam < -flat))
    keep = lam > flat
    vec, lam = vec[:, keep], lam[keep]
    pg = np.abs(_projected(z, g, zl, zu)).max()
    steps = 0
    for _ in range(2):
        # A direction whose own step goes far (more than 0.1 in z) is too flat for the
        # quadratic model: no step along it (the valley where two variances trade places).
        c = (vec.T @ g[inside]) / lam
        near = np.abs(c) <= 0.1
        d = np.zeros(z.size)
        d[inside] = -vec[:, near] @ c[near]
        zn = np.minimum(np.maximum(z + d, zl), zu)
        if not np.any(zn != z):
            break
        fn, gn = objective(zn)
        evals += 1
        pgn = np.abs(_projected(zn, gn, zl, zu)).max()
        # Near the optimum the decrease is below the rounding error of f (its sum over the
        # points): a step counts as lowering it where it is no higher than that.
        if not (fn <= f + 1e-12 * (1 + abs(f)) and pgn < pg):
            break
        z, f, g, pg = zn, fn, gn, pgn
        steps += 1
    return z, f, g, steps, saddle, evals


def _final_checks(description, theta, fi, lower, upper, names, data):
    notes = []

    def near(a, b):
        return abs(math.log(a) - math.log(b)) <= 1e-8 if a > 0 and b > 0 else a == b

    for j in fi:
        for side, bound in (("lower", lower[j]), ("upper", upper[j])):
            if math.isfinite(bound) and near(theta[j], bound):
                notes.append(f"{names[j]} = {theta[j]:.6g} is at its {side} bound")
                break
    try:
        report = _evidence(description, theta, *data, False)[2]
    except ValueError:
        return notes
    notes += [row[5] for row in report or [] if row[5]]
    return notes


def fit(x, y, kernel, *, pointnoise=None, restarts=0, seed=1, maxiter=200, gtol=1e-9,
        likelihood=None, exposure=None, trials=None):
    """Fit every free hyperparameter of ``kernel`` and the noise by the maximum of the evidence.

    L-BFGS-B (scipy) on the exact gradient in the logarithms of the hyperparameters, inside
    their bounds. Values left unset start from the data, as the Octave toolbox's ``mgp_fit``
    starts them: variances from the targets' variance shared among the parts of the outer sum,
    periods and oscillator frequencies from the periodogram's highest peaks, length-scales and
    then the noise by scans of the evidence. Approximate kernels run at a tolerance of 1e-3
    for the start and a first run, then at their own. One or two Newton steps on the Hessian
    by central differences of the gradient (two evaluations per free hyperparameter) finish
    the fit, as the toolbox's fit takes them on its Laplace approximation's Hessian.

    Parameters
    ----------
    x, y : array_like, shape (N,)
        Inputs (any order, repeats allowed) and targets (NaN: missing).
    kernel : Kernel
        A free noise term is added when it has none.
    pointnoise : array_like, shape (N,), optional
        Known noise variances per point, added to the fitted noise.
    restarts : int, optional
        Further runs from the start perturbed by seeded normals in the logarithms; the best
        is kept.
    seed : int, optional
        Of the restarts' perturbations.
    maxiter : int, optional
        Iterations per run; 0 returns the start.
    gtol : float, optional
        On the largest projected gradient entry, relative to ``1 + |log p(y)|``.
    likelihood : Likelihood, optional
        For targets that are not Gaussian: the free hyperparameters of ``kernel`` (which then
        holds no noise term) and of the likelihood are fitted on the Laplace approximation to
        the evidence and its exact gradient. Starts come from the targets on the latent scale
        (log rates of counts, log odds of labels, half a count added), a negative binomial's
        dispersion from the moments of the rates. Not with ``pointnoise``.
    exposure, trials : array_like, shape (N,), optional
        As for :func:`markovgp.log_evidence`.

    Returns
    -------
    FitResult
    """
    started = time.perf_counter()
    _check_kernel(kernel, "fit")
    for name, v in (("restarts", restarts), ("seed", seed), ("maxiter", maxiter)):
        if not isinstance(v, (int, np.integer)) or isinstance(v, bool) or v < 0:
            raise ValueError(f"fit: {name} must be a whole number >= 0, not {v!r}")
    if not (isinstance(gtol, (int, float)) and gtol > 0):
        raise ValueError(f"fit: gtol must be positive, not {gtol!r}")
    likelihood, extra = _likelihood_of("fit", likelihood, exposure, trials)
    if likelihood is None:
        x, y, pointnoise = _training_data(x, y, pointnoise)
    elif pointnoise is not None or kernel.has_noise:
        raise ValueError(f"fit: the {likelihood.name} likelihood holds the noise: give the "
                         "kernel no noise term and no pointnoise")
    else:
        x, y, extra = _training_data(x, y, extra, likelihood.extra or "extra")
        pointnoise = _LikelihoodData(likelihood, extra)
    if not np.any(~np.isnan(y)):
        raise ValueError("fit: there are no targets to fit")
    if not kernel.has_noise and likelihood is None:
        kernel = kernel + Noise()
    data = (x, y, pointnoise)
    description, coarse, theta, free, lower, upper, names, evals = _start(kernel, *data)
    fi = np.flatnonzero(free)
    with np.errstate(divide="ignore"):
        z0, zl, zu = np.log(theta[fi]), np.log(lower[fi]), np.log(upper[fi])
    bounds = list(zip(zl, zu))
    if fi.size == 0 or maxiter == 0:
        # maxiter=0 returns the start itself, as the toolbox's fit does.
        nle = _nle(description, theta, *data)
        result_x, iterations = z0, 0
        converged, message = fi.size == 0, "nothing to fit" if fi.size == 0 else "the start"
    else:
        result, ne, iterations, held = _two_rounds(description, coarse, z0, bounds, theta, fi,
                                                   data, gtol, maxiter)
        evals += ne
        state = seed
        for _ in range(restarts):
            u, state = _normals(state, z0.size)
            zr = np.minimum(np.maximum(z0 + u, zl), zu)
            other, ne, its, other_held = _two_rounds(description, coarse, zr, bounds, theta, fi,
                                                     data, gtol, maxiter)
            evals += ne
            if other.fun < result.fun:
                result, iterations, held = other, its, other_held
        converged, message = bool(result.success), str(result.message)
        if result.get("newton_done", False):
            result_x, nle, steps, saddle, g = result.x, float(result.fun), 0, True, result.jac
        else:
            objective = _Objective(held, theta, fi, *data)
            result_x, nle, g, steps, saddle, ne = _newton_polish(
                objective, result.x, float(result.fun), np.asarray(result.jac, dtype=float), zl,
                zu)
            evals += ne
        if steps and not saddle and \
                np.abs(_projected(result_x, g, zl, zu)).max() <= gtol * (1 + abs(nle)):
            converged = True
            message = f"projected gradient below tolerance after {steps} Newton steps"
    theta[fi] = np.exp(result_x)
    notes = _final_checks(description, theta, fi, lower, upper, names, data)
    if not converged:
        warnings.warn(f"fit: stopped without converging ({message})", RuntimeWarning,
                      stacklevel=2)
    for note in notes:
        warnings.warn(f"fit: {note}", RuntimeWarning, stacklevel=2)
    if notes:
        converged = False
        message = "; ".join([message] + notes)
    fitted_likelihood = None
    if likelihood is not None:
        own = len(likelihood.values)
        fitted_likelihood = likelihood.with_values(theta[theta.size - own:])
        theta = np.append(theta[:theta.size - own], np.nan)
    return FitResult(kernel.with_theta(theta), -nle, converged, message, iterations, evals,
                     notes, names, time.perf_counter() - started, fitted_likelihood)
