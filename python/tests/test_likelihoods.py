"""Likelihoods that are not Gaussian: the Laplace approximation against a dense Newton iteration
from the textbook formulas, gradients against finite differences, predictive moments against
quadrature, paths against the posterior's moments, the fit, and the arguments refused."""

import math
import threading
import time
import warnings

import numpy as np
import pytest
from conftest import matern
from scipy import integrate, special

import markovgp as mg
from markovgp import _engine

ELL, S2 = 4.0, 1.3


def kernel():
    return mg.Matern52(ell=ELL, s2=S2)


def dense_laplace(x, y, extra, xs, derivatives):
    """The Laplace approximation by Newton's method on the dense covariance: -log q(y) and the
    latent posterior at xs. derivatives(f, y, n) gives log p(y | f) and its first two
    derivatives in f at every observed point."""
    obs = ~np.isnan(y)
    xo, yo, no = x[obs], y[obs], extra[obs]
    K = matern(5, xo[:, None] - xo[None, :], ELL, S2)
    f = np.zeros(xo.size)
    for _ in range(100):
        _, d1, d2 = derivatives(f, yo, no)
        w = np.sqrt(-d2)
        B = np.eye(xo.size) + w[:, None] * K * w[None, :]
        b = -d2 * f + d1
        a = b - w * np.linalg.solve(B, w * (K @ b))
        f_new = K @ a
        if np.abs(f_new - f).max() < 1e-13:
            f = f_new
            break
        f = f_new
    logp, d1, d2 = derivatives(f, yo, no)
    w = np.sqrt(-d2)
    B = np.eye(xo.size) + w[:, None] * K * w[None, :]
    nle = 0.5 * a @ f - logp.sum() + 0.5 * np.linalg.slogdet(B)[1]
    Ks = matern(5, xs[:, None] - xo[None, :], ELL, S2)
    mean = Ks @ d1
    v = np.linalg.solve(B, w[:, None] * Ks.T)
    var = S2 - np.sum((w[:, None] * Ks.T) * v, axis=0)
    return nle, mean, var


def poisson(f, y, e):
    mu = e * np.exp(f)
    return y * np.log(mu) - mu - special.gammaln(y + 1), y - mu, -mu


def negbin(r):
    def derivatives(f, y, e):
        mu = e * np.exp(f)
        logp = (special.gammaln(y + r) - special.gammaln(r) - special.gammaln(y + 1)
                + r * np.log(r / (r + mu)) + y * np.log(mu / (r + mu)))
        return logp, r * (y - mu) / (r + mu), -r * mu * (r + y) / (r + mu) ** 2
    return derivatives


def probit(f, y, _):
    s = 2 * y - 1
    z = s * f
    ratio = np.exp(-0.5 * z ** 2 - special.log_ndtr(z)) / math.sqrt(2 * math.pi)
    return special.log_ndtr(z), s * ratio, -ratio ** 2 - z * ratio


def binomial(f, y, n):
    p = special.expit(f)
    logp = (special.gammaln(n + 1) - special.gammaln(y + 1) - special.gammaln(n - y + 1)
            + y * f - n * np.logaddexp(0, f))
    return logp, y - n * p, -n * p * (1 - p)


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(11)
    x = rng.uniform(0, 30, 60)                      # unsorted: extras must follow the sort
    f = np.sin(x / 3)
    e = rng.uniform(0.5, 3.0, x.size)
    n = rng.integers(1, 8, x.size).astype(float)
    counts = rng.poisson(e * np.exp(f + 0.5)).astype(float)
    counts[[3, 40]] = np.nan
    labels = (rng.uniform(size=x.size) < special.ndtr(2 * f)).astype(float)
    successes = rng.binomial(n.astype(int), special.expit(f)).astype(float)
    return dict(x=x, e=e, n=n, counts=counts, labels=labels, successes=successes)


# (likelihood, targets, the keyword of the extra, its key, the dense derivatives)
CASES = [
    (mg.Poisson(), "counts", "exposure", "e", poisson),
    (mg.NegativeBinomial(dispersion=2.5), "counts", "exposure", "e", negbin(2.5)),
    (mg.Bernoulli(link="probit"), "labels", None, None, probit),
    (mg.Binomial(), "successes", "trials", "n", binomial),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c[0].name)
def test_laplace_evidence_and_posterior_are_the_dense_newton_iterations(series, case):
    lik, target, keyword, key, derivatives = case
    x, y = series["x"], series[target]
    extra = series[key] if key else np.ones(x.size)
    xs = np.array([-2.0, 0.0, 7.3, 15.0, 29.9, 35.0])
    options = {keyword: extra} if keyword else {}
    nle, mean, var = dense_laplace(x, y, extra, xs, derivatives)
    assert -mg.log_evidence(x, y, kernel(), likelihood=lik, **options) == pytest.approx(
        nle, rel=1e-10)
    p = mg.predict(x, y, xs, kernel(), likelihood=lik, **options)
    assert np.allclose(p.mean, mean, rtol=1e-8, atol=1e-10)
    assert np.allclose(p.variance, var, rtol=1e-8, atol=1e-12)


def test_the_gradient_is_the_finite_differences_in_the_kernels_and_the_likelihoods_values(
        series):
    x, y, e = series["x"], series["counts"], series["e"]

    def value(ell, s2, r):
        return mg.log_evidence(x, y, mg.Matern52(ell=ell, s2=s2),
                               likelihood=mg.NegativeBinomial(dispersion=r), exposure=e)

    theta = np.array([ELL, S2, 2.5])
    _, grad = mg.log_evidence(x, y, kernel(), likelihood=mg.NegativeBinomial(dispersion=2.5),
                              exposure=e, gradient=True)
    for j in range(theta.size):
        h = 1e-5 * theta[j]
        up, down = theta.copy(), theta.copy()
        up[j] += h
        down[j] -= h
        assert grad[j] == pytest.approx((value(*up) - value(*down)) / (2 * h), rel=1e-6)


def test_the_gaussian_likelihood_is_the_noise_term_bit_for_bit(series):
    x, y = series["x"], np.sin(series["x"])
    lik = mg.Gaussian(noise=0.2)
    k = kernel() + mg.Noise(s2=0.2)
    value, grad = mg.log_evidence(x, y, kernel(), likelihood=lik, gradient=True)
    noise_value, noise_grad = mg.log_evidence(x, y, k, gradient=True)
    assert value == noise_value and np.array_equal(grad, noise_grad)
    a = mg.predict(x, y, [1.0, 2.0], kernel(), likelihood=lik, predictive=True)
    b = mg.predict(x, y, [1.0, 2.0], k, predictive=True)
    assert np.array_equal(a.mean, b.mean) and np.array_equal(a.variance, b.variance)


def predictive_by_quadrature(lik, mu, s2):
    """The mean and variance of a new target when f ~ N(mu, s2), by integrating the conditional
    mean and variance over f."""
    def expect(g):
        density = lambda f: math.exp(-(f - mu) ** 2 / (2 * s2)) / math.sqrt(2 * math.pi * s2)
        span = 12 * math.sqrt(s2)
        return integrate.quad(lambda f: g(f) * density(f), mu - span, mu + span,
                              epsabs=0, epsrel=1e-13, limit=200)[0]

    if isinstance(lik, (mg.Poisson, mg.NegativeBinomial)):
        r = lik.values[0] if isinstance(lik, mg.NegativeBinomial) else math.inf
        m = expect(math.exp)
        return m, expect(lambda f: math.exp(f) + math.exp(2 * f) / r + math.exp(2 * f)) - m ** 2
    p = special.ndtr if lik.code == 5 else special.expit
    m = expect(p)
    return m, m * (1 - m)


@pytest.mark.parametrize("case", CASES + [
    (mg.Bernoulli(), "labels", None, None, None),
], ids=lambda c: f"{c[0].name}-{c[0].code}")
def test_predictive_moments_integrate_the_latent_posterior(series, case):
    lik, target, keyword, key, _ = case
    x, y = series["x"], series[target]
    options = {keyword: series[key]} if keyword else {}
    xs = np.array([0.0, 12.0, 40.0])                # the last far from the data: a wide s2
    latent = mg.predict(x, y, xs, kernel(), likelihood=lik, **options)
    new = mg.predict(x, y, xs, kernel(), likelihood=lik, predictive=True, **options)
    for i in range(xs.size):
        m, v = predictive_by_quadrature(lik, latent.mean[i], latent.variance[i])
        assert new.mean[i] == pytest.approx(m, rel=1e-9)
        assert new.variance[i] == pytest.approx(v, rel=1e-9)


def test_paths_have_the_laplace_posteriors_moments(series):
    x, y, e = series["x"], series["counts"], series["e"]
    xs = np.array([1.0, 10.0, 20.0])
    p = mg.predict(x, y, xs, kernel(), likelihood=mg.Poisson(), exposure=e)
    F, Fx = mg.sample(x, y, xs, kernel(), 4000, 3, likelihood=mg.Poisson(), exposure=e)
    assert F.shape == (4000, 3) and Fx.shape == (4000, x.size)
    assert np.all(np.abs(F.mean(axis=0) - p.mean) < 5 * np.sqrt(p.variance / 4000))
    assert np.allclose(F.var(axis=0), p.variance, rtol=0.15)
    at_x = mg.predict(x, y, x[:5], kernel(), likelihood=mg.Poisson(), exposure=e)
    assert np.all(np.abs(Fx[:, :5].mean(axis=0) - at_x.mean) < 5 * np.sqrt(at_x.variance / 4000))


def test_fit_reaches_a_stationary_point_of_the_laplace_evidence(series):
    x, y, e = series["x"], series["counts"], series["e"]
    result = mg.fit(x, y, mg.Matern52(), likelihood=mg.NegativeBinomial(), exposure=e)
    assert result.names == ["matern52.ell", "matern52.s2", "negbinomial.dispersion"]
    assert not result.kernel.has_noise
    theta = np.append(result.kernel.theta[:-1], result.likelihood.values)
    value, grad = mg.log_evidence(x, y, result.kernel, likelihood=result.likelihood,
                                  exposure=e, gradient=True)
    assert value == pytest.approx(result.log_evidence, rel=1e-12)
    at_bound = [j for j, name in enumerate(result.names)
                if any(name in w for w in result.warnings)]
    free = [j for j in range(theta.size) if j not in at_bound]
    assert np.all(np.abs(grad[free] * theta[free]) < 1e-4 * (1 + abs(value)))


def test_a_student_t_fit_lets_gross_outliers_go(series):
    """The Student-t's bound, fitted from the default start, ends where its gradient vanishes;
    with it and with EP the posterior mean keeps to the function the outliers leave, where a
    Gaussian fit's follows them. (EP's fit here ends where a smaller sigma leaves EP without a
    fixed point, its gradient not zero: the bound's is the fit to check for stationarity.)"""
    x = np.sort(series["x"])
    truth = np.sin(x / 3)
    y = truth + 0.05 * np.random.default_rng(4).standard_normal(x.size)
    y[::37] += 3
    gaussian = mg.fit(x, y, mg.Matern52() + mg.Noise())
    plain = mg.predict(x, y, x, gaussian.kernel).mean
    for approximation in ("bound", "ep"):
        result = mg.fit(x, y, mg.Matern52(), likelihood=mg.StudentT(approximation=approximation))
        assert result.names[-2:] == ["studentt.sigma", "studentt.nu"]
        value, grad = mg.log_evidence(x, y, result.kernel, likelihood=result.likelihood,
                                      gradient=True)
        assert value == pytest.approx(result.log_evidence, rel=1e-12)
        theta = np.append(result.kernel.theta[:-1], result.likelihood.values)
        if approximation == "bound":
            assert np.all(np.abs(grad * theta) < 1e-4 * (1 + abs(value)))
        robust = mg.predict(x, y, x, result.kernel, likelihood=result.likelihood).mean
        assert (np.sqrt(np.mean((robust - truth) ** 2))
                < 0.5 * np.sqrt(np.mean((plain - truth) ** 2)))


def test_student_t_takes_ep_or_the_bound_and_ep_sites_reach_new_inputs(series):
    """EP by default, the bound when asked (its evidence below EP's, which is nearer the exact
    one); EP's sites, negative at an outlier, give the posterior at new inputs and paths that
    follow it; a bad choice of approximation is refused."""
    x = np.sort(series["x"])
    y = np.sin(x / 3) + 0.05 * np.cos(5 * x)
    y[20] += 3
    kernel = mg.Matern52(ell=2.0, s2=1.0)
    ep, bound = mg.StudentT(sigma=0.1, nu=4), mg.StudentT(sigma=0.1, nu=4, approximation="bound")
    ep_value = mg.log_evidence(x, y, kernel, likelihood=ep)
    assert ep_value > mg.log_evidence(x, y, kernel, likelihood=bound) + 0.05
    description, theta, _ = kernel._engine_model()
    out = _engine.laplace(description, np.append(theta[:-1], [0.1, 4]), x, y, 7, None, False)
    assert -out[0] == pytest.approx(ep_value, rel=1e-12)
    assert out[5][20] < 0
    at_x = mg.predict(x, y, x, kernel, likelihood=ep)
    assert np.allclose(at_x.mean, out[2], atol=1e-10)
    assert np.allclose(at_x.variance, out[3], atol=1e-10)
    xs = np.array([x[20], 4.2, 31.0])
    p = mg.predict(x, y, xs, kernel, likelihood=ep)
    F, _ = mg.sample(x, y, xs, kernel, n_samples=4000, seed=2, likelihood=ep)
    assert np.all(np.abs(F.mean(axis=0) - p.mean) < 4.5 * np.sqrt(p.variance / 4000))
    with pytest.raises(ValueError, match="approximation"):
        mg.StudentT(approximation="laplace")
    with pytest.raises(ValueError, match="pointnoise"):
        _engine.posterior(description, np.append(theta[:-1], 0.0), x, out[4], out[5], xs, None,
                          [], False)


def test_fit_holds_a_fixed_likelihood_value_and_keeps_to_bounds(series):
    x, y = series["x"], series["counts"]
    held = mg.fit(x, y, mg.Matern52(), likelihood=mg.NegativeBinomial(dispersion=3.0,
                                                                      fixed="all"))
    assert held.likelihood.values == [3.0] and held.likelihood.free == [False]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        bounded = mg.fit(x, y, mg.Matern52(),
                         likelihood=mg.NegativeBinomial(lower=[0.5], upper=[1.0]))
    assert 0.5 <= bounded.likelihood.values[0] <= 1.0


def test_the_engine_runs_the_laplace_approximation_without_the_gil():
    x = np.arange(300_000, dtype=float)
    y = np.random.default_rng(1).poisson(np.exp(np.sin(x / 50))).astype(float)
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()
    start = time.perf_counter()
    mg.log_evidence(x, y, mg.Matern32(20.0, 1.0), likelihood=mg.Poisson(), gradient=True)
    end = time.perf_counter()
    done.set()
    t.join()
    during = [s for s in ticks if start < s < end]
    assert end - start > 0.05 and len(during) > 0.3 * (end - start) / 0.0011


X = np.arange(5.0)
COUNTS = np.array([0.0, 2, 1, 3, 0])


# (what is called, the error, what the message names)
REFUSED = [
    (dict(y=[0, 1.5, 1, 3, 0], likelihood=mg.Poisson()), ValueError, r"^y must hold counts"),
    (dict(y=[0, -1, 1, 3, 0], likelihood=mg.NegativeBinomial(2.0)), ValueError, r"^y .*counts"),
    (dict(y=[0, 1, 2, 1, 0], likelihood=mg.Bernoulli()), ValueError, r"^y must hold labels"),
    (dict(likelihood=mg.Binomial(), trials=[3, 3, 0.5, 3, 3]), ValueError, r"^trials must"),
    (dict(likelihood=mg.Binomial(), trials=[3, 1, 3, 3, 3]), ValueError, r"^y .*more succ"),
    (dict(likelihood=mg.Binomial()), ValueError, r"^y .*more successes"),
    (dict(likelihood=mg.Poisson(), exposure=[1, 1, 0, 1, 1]), ValueError, r"^exposure must"),
    (dict(likelihood=mg.Poisson(), exposure=[1, 1, 1]), ValueError, r"^exposure must have one"),
    (dict(likelihood=mg.Poisson(), trials=[1] * 5), ValueError, r"trials is not for the poi"),
    (dict(y=[0, 1, 1, 0, 0], likelihood=mg.Bernoulli(), exposure=[1] * 5), ValueError,
     r"exposure is not for the bernoulli"),
    (dict(exposure=[1] * 5, noise=0.1), ValueError, r"exposure is for a likelihood"),
    (dict(likelihood=mg.Poisson(), noise=0.1), ValueError, r"takes the place of the noise"),
    (dict(likelihood=mg.Poisson(), pointnoise=[0.1] * 5), ValueError, r"place of the noise"),
    (dict(likelihood=mg.NegativeBinomial()), ValueError, r"negbinomial.dispersion is not set"),
    (dict(likelihood="poisson"), TypeError, r"likelihood must be a markovgp likelihood"),
    (dict(likelihood=mg.Gaussian()), ValueError, r"gaussian.s2n is not set"),
]


@pytest.mark.parametrize("case", REFUSED, ids=lambda c: c[2])
def test_arguments_a_likelihood_does_not_take_are_refused_by_name(case):
    given, error, message = case
    given = dict(given)
    y = given.pop("y", COUNTS)
    with pytest.raises(error, match=message):
        mg.log_evidence(X, y, kernel(), **given)


@pytest.mark.parametrize("call, message", [
    (lambda: mg.predict(X, COUNTS, X, kernel() + mg.Noise(0.1), likelihood=mg.Poisson()),
     "takes the place of the noise"),
    (lambda: mg.predict(X, COUNTS, X, kernel(), likelihood=mg.Poisson(), predictive=True,
                        covariance=True), "not Gaussian"),
    (lambda: mg.fit(X, COUNTS, kernel() + mg.Noise(), likelihood=mg.Poisson()),
     "holds the noise"),
    (lambda: mg.sample(X, COUNTS, X, kernel(), likelihood=mg.Poisson(), trials=[1] * 5),
     "trials is not for the poisson"),
    (lambda: mg.Bernoulli(link="cauchit"), "logit"),
    (lambda: mg.NegativeBinomial(dispersion=-1.0), "positive"),
    (lambda: mg.StudentT(dof=3, fixed="shape"), "no hyperparameter 'shape'"),
], ids=lambda c: c if isinstance(c, str) else "")
def test_other_refusals_name_what_is_wrong(call, message):
    with pytest.raises((ValueError, TypeError), match=message):
        call()


def test_the_module_checks_its_own_arguments():
    description, theta, _ = kernel()._engine_model()
    kernel_theta = theta[:-1]
    laplace = mg._engine.laplace
    with pytest.raises(ValueError, match="^likelihood must be a likelihood code: 1 gaussian"):
        laplace(description, kernel_theta, X, COUNTS, 99, None, False)
    with pytest.raises(TypeError):
        laplace(description, kernel_theta, X, COUNTS, 2.0, None, False)
    with pytest.raises(ValueError, match="^theta must have 3 entries.*negbin likelihood's 1"):
        laplace(description, kernel_theta, X, COUNTS, 3, None, False)
    with pytest.raises(ValueError, match="^extra must be None for the logit likelihood"):
        laplace(description, kernel_theta, X, COUNTS, 4, np.ones(5), False)
    with pytest.raises(ValueError, match="^theta is out of range.*dispersion"):
        laplace(description, np.append(kernel_theta, 0.0), X, COUNTS, 3, None, False)
    with pytest.raises(ValueError, match="^x must be sorted"):
        laplace(description, kernel_theta, X[::-1].copy(), COUNTS, 2, None, False)
