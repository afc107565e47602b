"""markovgp: Gaussian-process regression on one-dimensional inputs in linear time.

The GP runs as a linear-Gaussian state-space model on the same C++ engine as the Octave
toolbox: kernels combine by ``+``, ``*`` and scaling, ``log_evidence`` gives the evidence and
its exact gradient, ``fit`` the maximum of the evidence, ``predict`` and ``sample`` the
posterior. Targets that are not Gaussian (counts, labels, successes of trials) take a
likelihood (``likelihood=Poisson()``, ...) and the Laplace approximation, also in linear time.

Examples
--------
>>> import numpy as np, markovgp as mg
>>> x = np.sort(100 * np.random.rand(2000)); y = np.sin(x / 3) + 0.2 * np.random.randn(2000)
>>> result = mg.fit(x, y, mg.Matern52())
>>> mean, variance, _ = mg.predict(x, y, np.linspace(0, 110, 1000), result.kernel)
"""

from .api import ApproximationWarning, Prediction, log_evidence, predict, sample
from .fit import FitResult, fit
from .many import fit_many
from .likelihoods import (Bernoulli, Binomial, Gaussian, Likelihood, NegativeBinomial, Poisson,
                          StudentT)
from .kernels import (RBF, RQ, SE, Bias, Constant, Cosine, Kernel, Linear, Matern12, Matern32,
                      Matern52, Matern72, Noise, Oscillator, Periodic, RatQuad, Scale, SqExp)

__version__ = "0.1.0"

__all__ = [
    "ApproximationWarning", "Prediction", "log_evidence", "predict", "sample", "FitResult",
    "fit", "fit_many", "Kernel", "Matern12", "Matern32", "Matern52", "Matern72", "SqExp", "SE",
    "RBF", "RatQuad", "RQ", "Periodic", "Oscillator", "Cosine", "Constant", "Bias", "Linear",
    "Noise", "Scale", "Likelihood", "Gaussian", "Poisson", "NegativeBinomial", "Bernoulli",
    "Binomial", "StudentT",
]
