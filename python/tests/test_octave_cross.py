"""The Python package and the Octave toolbox on the same inputs: the same engine gives the same
numbers. Runs octave-cli on the build tree's plug-ins (MARKOVGP_OCT_DIR, else the oct/ beside the
package's python/), and is skipped where either is missing."""

import os
import pathlib
import shutil
import subprocess
import textwrap
import warnings

import numpy as np
import pytest

import markovgp as mg

REPO = pathlib.Path(__file__).resolve().parents[2]
PLUGINS = pathlib.Path(os.environ.get(
    "MARKOVGP_OCT_DIR", pathlib.Path(mg.__file__).resolve().parents[2] / "oct"))
OCTAVE = shutil.which("octave-cli")

pytestmark = pytest.mark.skipif(
    OCTAVE is None or not (PLUGINS / "markov_model_evidence.oct").exists(),
    reason="octave-cli or the build tree's Octave plug-ins are missing")

# (Python kernel, the same kernel in the toolbox), every value set.
KERNELS = [
    (mg.Matern52(ell=3.0, s2=1.5) + mg.Periodic(period=5.0, ell=1.2, s2=0.7)
     * mg.Matern32(ell=30.0, s2=1.0, fixed="s2") + mg.Noise(s2=0.04),
     "mgp_kernel('matern52',3,1.5) + mgp_kernel('periodic',5,1.2,0.7) "
     "* mgp_kernel('matern32',30,1,'fixed','s2') + mgp_kernel('noise',0.04)"),
    (mg.Linear(offset=0.3, slope=0.002) + 2.0 * mg.Cosine(period=7.0, s2=0.5)
     * mg.Matern52(ell=25.0, s2=1.0) + mg.SqExp(ell=1.5, s2=0.4, tolerance=1e-3)
     + mg.Noise(s2=0.05),
     "mgp_kernel('linear',0.3,0.002) + 2 * mgp_kernel('cosine',7,0.5) "
     "* mgp_kernel('matern52',25,1) + mgp_kernel('sqexp',1.5,0.4,'tolerance',1e-3) "
     "+ mgp_kernel('noise',0.05)"),
    (mg.Scale(c=1.3) * mg.RatQuad(ell=2.0, s2=1.0, alpha=2.0, tolerance=1e-3) + mg.Oscillator(
        omega0=1.1, Q=3.0, s2=0.3) + mg.Constant(s2=0.2) + mg.Noise(s2=0.06),
     "mgp_kernel('scale',1.3) * mgp_kernel('ratquad',2,1,2,'tolerance',1e-3) "
     "+ mgp_kernel('oscillator',1.1,3,0.3) + mgp_kernel('constant',0.2) "
     "+ mgp_kernel('noise',0.06)"),
]


def run_octave(directory, script):
    """Runs script in octave-cli with the toolbox and the plug-ins, in directory."""
    code = f"addpath('{PLUGINS}', '{REPO / 'toolbox'}'); " \
           f"warning('off', 'markovgp:approximation'); cd('{directory}'); {script}"
    done = subprocess.run([OCTAVE, "--no-gui", "--norc", "--quiet", "--eval", code],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr


def write(directory, **arrays):
    for name, a in arrays.items():
        np.asarray(a, dtype=float).tofile(directory / f"{name}.bin")


def read(directory, name):
    return np.fromfile(directory / f"{name}.bin")


OCTAVE_HELPERS = textwrap.dedent("""\
    function v = rd (name)
      f = fopen ([name, '.bin'], 'r'); v = fread (f, Inf, 'double'); fclose (f);
    end
    function wr (name, v)
      f = fopen ([name, '.bin'], 'w'); fwrite (f, double (v(:)), 'double'); fclose (f);
    end
    """)


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(8)
    x = np.round(rng.uniform(0, 60, 300), 1)       # unsorted, with repeats
    y = np.sin(x / 2) + 0.4 * np.cos(x / 5) + 0.2 * rng.standard_normal(x.size) + 0.01 * x
    y[[5, 77, 200]] = np.nan
    xs = np.concatenate([np.linspace(-5, 70, 40), x[:3]])
    return x, y, xs


def rel_close(a, b, rel=1e-12):
    a, b = np.asarray(a), np.asarray(b)
    scale = np.maximum(np.abs(a), np.abs(b)).max()
    return np.abs(a - b).max() <= rel * scale


@pytest.mark.parametrize("case", range(len(KERNELS)))
def test_evidence_gradient_predictions_and_paths_are_the_toolboxs(tmp_path, series, case):
    kernel, octave_kernel = KERNELS[case]
    x, y, xs = series
    last = len(kernel.components())
    v = 0.01 + 0.02 * (np.arange(x.size) % 3)
    write(tmp_path, x=x, y=y, xs=xs, v=v)
    (tmp_path / "helpers.m").write_text("1;\n" + OCTAVE_HELPERS)
    run_octave(tmp_path, textwrap.dedent(f"""\
        source('helpers.m'); x = rd('x'); y = rd('y'); xs = rd('xs'); v = rd('v');
        k = {octave_kernel};
        [nle, grad] = mgp_evidence(x, y, k); wr('nle', nle); wr('grad', grad);
        [nle, grad] = mgp_evidence(x, y, k, 'pointnoise', v); wr('nlev', nle); wr('gradv', grad);
        [mu, s2] = mgp_predict(x, y, xs, k, 'pointnoise', v); wr('muv', mu); wr('s2v', s2);
        [mu, s2, ~, C] = mgp_predict(x, y, xs, k, 'covariance', true);
        wr('mu', mu); wr('s2', s2); wr('C', C);
        [mu, s2] = mgp_predict(x, y, xs, k, 'component', [1 {last}]);
        wr('mu13', mu); wr('s213', s2);
        [mu, s2] = mgp_predict(x, y, xs, k, 'component', 2, 'derivative', true);
        wr('mud', mu); wr('s2d', s2);
        [F, Fx] = mgp_sample(x, y, xs, k, 3, 42); wr('F', F'); wr('Fx', Fx');
        """))
    value, grad = mg.log_evidence(x, y, kernel, gradient=True)
    assert rel_close(-value, read(tmp_path, "nle"))
    assert rel_close(-grad, read(tmp_path, "grad"))
    value, grad = mg.log_evidence(x, y, kernel, pointnoise=v, gradient=True)
    assert rel_close(-value, read(tmp_path, "nlev"))
    assert rel_close(-grad, read(tmp_path, "gradv"))
    p = mg.predict(x, y, xs, kernel, pointnoise=v)
    assert rel_close(p.mean, read(tmp_path, "muv"))
    assert rel_close(p.variance, read(tmp_path, "s2v"))
    p = mg.predict(x, y, xs, kernel, covariance=True)
    assert rel_close(p.mean, read(tmp_path, "mu"))
    assert rel_close(p.variance, read(tmp_path, "s2"))
    assert rel_close(p.covariance.ravel(order="F"), read(tmp_path, "C"))
    p = mg.predict(x, y, xs, kernel, component=[0, last - 1])
    assert rel_close(p.mean, read(tmp_path, "mu13"))
    assert rel_close(p.variance, read(tmp_path, "s213"))
    p = mg.predict(x, y, xs, kernel, component=1, derivative=True)
    assert rel_close(p.mean, read(tmp_path, "mud"))
    assert rel_close(p.variance, read(tmp_path, "s2d"))
    F, Fx = mg.sample(x, y, xs, kernel, 3, 42)
    assert rel_close(F.ravel(), read(tmp_path, "F"))
    assert rel_close(Fx.ravel(), read(tmp_path, "Fx"))


FITS = [
    (mg.Matern52(), "mgp_kernel('matern52')"),
    (mg.Cosine() + mg.Matern32() + mg.Linear(),
     "mgp_kernel('cosine') + mgp_kernel('matern32') + mgp_kernel('linear')"),
    (mg.Matern32() + mg.Periodic() * mg.Matern32(s2=1.0, fixed="s2"),
     "mgp_kernel('matern32') + mgp_kernel('periodic') * mgp_kernel('matern32',NaN,1,'fixed','s2')"),
]


@pytest.mark.parametrize("case", range(len(FITS)))
def test_fits_reach_the_toolboxs_optimum(tmp_path, series, case):
    """The two optimisers differ (L-BFGS-B here, the toolbox's BFGS there), from the same start,
    and stop at different points within their tolerances; the Newton steps that finish both
    fits bring them to the same optimum: every value to about 1e-12 (they reach 2e-15, 4e-14
    and 4e-12 on these cases), bounds reached by both."""
    kernel, octave_kernel = FITS[case]
    x, y, _ = series
    write(tmp_path, x=x, y=y)
    (tmp_path / "helpers.m").write_text("1;\n" + OCTAVE_HELPERS)
    run_octave(tmp_path, textwrap.dedent(f"""\
        source('helpers.m'); x = rd('x'); y = rd('y');
        warning('off', 'all'); [kf, nlml, info] = mgp_fit(x, y, {octave_kernel});
        [~, theta] = mgp_model_vector(kf); wr('nlml', nlml); wr('theta', theta);
        f = fopen('warnings.txt', 'w'); fprintf(f, '%s\\n', info.warnings{{:}}); fclose(f);
        [k0, nlml] = mgp_fit(x, y, {octave_kernel}, 'maxiter', 0);
        [~, theta] = mgp_model_vector(k0); wr('start', theta);
        """))
    # The same start: shares, periodogram peaks and scans of the evidence.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        start = mg.fit(x, y, kernel, maxiter=0)
    assert rel_close(start.kernel.theta, read(tmp_path, "start"))
    with warnings.catch_warnings():
        # The product's envelope has nothing to decay to in these data: both sides end at its
        # upper bound and say so.
        warnings.simplefilter("ignore", RuntimeWarning)
        result = mg.fit(x, y, kernel)
    octave_theta = read(tmp_path, "theta")
    octave_nlml = read(tmp_path, "nlml")[0]
    # Each side's value at the other's point, by the same engine: the better optimum is at most
    # what a gradient tolerance of 1e-9 relative leaves above the other.
    at_octave = mg.log_evidence(x, y, kernel.with_theta(octave_theta))
    assert at_octave == pytest.approx(-octave_nlml, rel=1e-12)
    assert result.log_evidence == pytest.approx(at_octave, rel=1e-12)
    bounds = [line.split(" = ")[0] for line in
              (tmp_path / "warnings.txt").read_text().splitlines() if "bound" in line]
    assert sorted(bounds) == sorted(w.split(" = ")[0] for w in result.warnings if "bound" in w)
    assert np.allclose(result.kernel.theta, octave_theta, rtol=1e-11, atol=0)


# (Python likelihood, the toolbox's, the targets' key, the extra's keyword[, the latent kernel
# in place of LATENT]).
LIKELIHOODS = [
    (mg.Poisson(), "mgp_likelihood('poisson')", "c", "exposure"),
    (mg.NegativeBinomial(dispersion=2.5), "mgp_likelihood('negbinomial',2.5)", "c", "exposure"),
    (mg.Bernoulli(), "mgp_likelihood('bernoulli')", "b", None),
    (mg.Bernoulli(link="probit"), "mgp_likelihood('bernoulli','link','probit')", "b", None),
    (mg.Binomial(), "mgp_likelihood('binomial')", "s", "trials"),
    (mg.Gaussian(noise=0.1), "mgp_likelihood('gaussian',0.1)", "y", None),
    (mg.StudentT(scale=0.3, dof=4), "mgp_likelihood('studentt',0.3,4)", "y", None,
     (mg.Matern52(ell=4.0, s2=1.2), "mgp_kernel('matern52',4,1.2)")),
    (mg.StudentT(scale=0.3, dof=4, approximation="bound"),
     "mgp_likelihood('studentt',0.3,4,'approximation','bound')", "y", None),
]
LATENT = (mg.Matern52(ell=4.0, s2=1.2) + mg.SqExp(ell=10.0, s2=0.5, tolerance=1e-3),
          "mgp_kernel('matern52',4,1.2) + mgp_kernel('sqexp',10,0.5,'tolerance',1e-3)")


@pytest.fixture(scope="module")
def targets(series):
    """Counts with exposures, labels, successes of trials, at the series' inputs (unsorted,
    with repeats and missing targets)."""
    x, y, xs = series
    rng = np.random.default_rng(21)
    f = np.sin(x / 4)
    e = rng.uniform(0.5, 2.0, x.size)
    n = rng.integers(1, 6, x.size).astype(float)
    c = rng.poisson(e * np.exp(f + 1)).astype(float)
    b = (rng.uniform(size=x.size) < 1 / (1 + np.exp(-2 * f))).astype(float)
    s = rng.binomial(n.astype(int), 1 / (1 + np.exp(-f))).astype(float)
    c[[5, 77]] = b[[5, 77]] = s[[5, 77]] = np.nan
    return dict(x=x, xs=xs, y=y, e=e, n=n, c=c, b=b, s=s)


def extra_options(keyword, data):
    """The extra as Python's keyword and as the toolbox's option."""
    if keyword is None:
        return {}, ""
    key = "e" if keyword == "exposure" else "n"
    return {keyword: data[key]}, f", '{keyword}', {key}"


@pytest.mark.parametrize("case", range(len(LIKELIHOODS)))
def test_likelihood_evidence_gradient_and_predictions_are_the_toolboxs(tmp_path, targets, case):
    lik, octave_lik, key, keyword = LIKELIHOODS[case][:4]
    data = targets
    options, octave_options = extra_options(keyword, data)
    write(tmp_path, **data)
    (tmp_path / "helpers.m").write_text("1;\n" + OCTAVE_HELPERS)
    latent, octave_latent = LIKELIHOODS[case][4] if len(LIKELIHOODS[case]) > 4 else LATENT
    run_octave(tmp_path, textwrap.dedent(f"""\
        source('helpers.m'); x = rd('x'); t = rd('{key}'); xs = rd('xs');
        e = rd('e'); n = rd('n');
        k = {octave_latent}; lik = {octave_lik};
        [nle, grad] = mgp_evidence(x, t, k, 'likelihood', lik{octave_options});
        wr('nle', nle); wr('grad', grad);
        [mu, s2] = mgp_predict(x, t, xs, k, 'likelihood', lik{octave_options});
        wr('mu', mu); wr('s2', s2);
        [mu, s2] = mgp_predict(x, t, xs, k, 'likelihood', lik, 'predictive', true{octave_options});
        wr('pmu', mu); wr('ps2', s2);
        """))
    x, t, xs = data["x"], data[key], data["xs"]
    value, grad = mg.log_evidence(x, t, latent, likelihood=lik, gradient=True, **options)
    assert rel_close(-value, read(tmp_path, "nle"))
    assert rel_close(-grad, read(tmp_path, "grad"))
    p = mg.predict(x, t, xs, latent, likelihood=lik, **options)
    assert rel_close(p.mean, read(tmp_path, "mu"))
    assert rel_close(p.variance, read(tmp_path, "s2"))
    p = mg.predict(x, t, xs, latent, likelihood=lik, predictive=True, **options)
    assert rel_close(p.mean, read(tmp_path, "pmu"))
    assert rel_close(p.variance, read(tmp_path, "ps2"))


LIKELIHOOD_FITS = [
    (mg.NegativeBinomial(), "mgp_likelihood('negbinomial')", "c", "exposure"),
    (mg.Bernoulli(), "mgp_likelihood('bernoulli')", "b", None),
    (mg.Binomial(), "mgp_likelihood('binomial')", "s", "trials"),
    (mg.Gaussian(), "mgp_likelihood('gaussian')", "y", None),
    (mg.StudentT(), "mgp_likelihood('studentt')", "y", None),
    (mg.StudentT(approximation="bound"), "mgp_likelihood('studentt','approximation','bound')",
     "y", None),
]


@pytest.mark.parametrize("case", range(len(LIKELIHOOD_FITS)))
def test_likelihood_fits_start_where_the_toolboxs_do_and_reach_its_optimum(tmp_path, targets,
                                                                           case):
    lik, octave_lik, key, keyword = LIKELIHOOD_FITS[case]
    data = targets
    options, octave_options = extra_options(keyword, data)
    write(tmp_path, **data)
    (tmp_path / "helpers.m").write_text("1;\n" + OCTAVE_HELPERS)
    run_octave(tmp_path, textwrap.dedent(f"""\
        source('helpers.m'); x = rd('x'); t = rd('{key}'); e = rd('e'); n = rd('n');
        k = mgp_kernel('matern32'); lik = {octave_lik}; warning('off', 'all');
        [k0, ~, info] = mgp_fit(x, t, k, 'likelihood', lik, 'maxiter', 0{octave_options});
        [~, theta] = mgp_model_vector(k0);
        wr('start', [theta(1:end-1); info.likelihood.values]);
        [kf, nlml, info] = mgp_fit(x, t, k, 'likelihood', lik{octave_options});
        [~, theta] = mgp_model_vector(kf);
        wr('theta', [theta(1:end-1); info.likelihood.values]); wr('nlml', nlml);
        """))
    x, t = data["x"], data[key]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        start = mg.fit(x, t, mg.Matern32(), likelihood=lik, maxiter=0, **options)
        result = mg.fit(x, t, mg.Matern32(), likelihood=lik, **options)
    assert rel_close(np.append(start.kernel.theta[:-1], start.likelihood.values),
                     read(tmp_path, "start"))
    octave_theta = read(tmp_path, "theta")
    octave_lik_fit = lik.with_values(octave_theta[2:])
    at_octave = mg.log_evidence(x, t, mg.Matern32(*octave_theta[:2]),
                                likelihood=octave_lik_fit, **options)
    assert at_octave == pytest.approx(-read(tmp_path, "nlml")[0], rel=1e-12)
    assert abs(result.log_evidence - at_octave) <= 1e-6 * (1 + abs(at_octave))
    fitted = np.append(result.kernel.theta[:-1], result.likelihood.values)
    # Both hosts finish with Newton steps: a large dispersion (nearly Poisson) is the flattest
    # direction, within 2e-10 of each other there.
    assert np.allclose(fitted, octave_theta, rtol=1e-9, atol=0)
