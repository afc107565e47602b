"""The Python layer's cost on the Laplace evidence (doc/python.md): log_evidence with a Poisson
likelihood and exposures, with its gradient, beside the bare engine call
markovgp._engine.laplace on the same sorted inputs, the two in turn in one process, the order
reversed every other round; the median of the within-round ratios, at 10 points (per call) and
at 10^5 points.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_laplace_bench.py [--rounds 9]
"""

import argparse
import statistics
import time

import numpy as np

import markovgp as mg
from markovgp import _engine


def per_call(f, calls):
    start = time.perf_counter()
    for _ in range(calls):
        f()
    return (time.perf_counter() - start) / calls


def compare(n, calls, rounds):
    rng = np.random.default_rng(3)
    x = np.sort(rng.uniform(0, n / 10, n))
    e = rng.uniform(0.5, 2.0, n)
    y = rng.poisson(e * np.exp(np.sin(x / 5))).astype(float)
    k = mg.Matern32(ell=10.0, s2=1.0)
    lik = mg.Poisson()
    description, theta = k._engine_model()[:2]
    theta = theta[:-1]

    def package():
        return mg.log_evidence(x, y, k, likelihood=lik, exposure=e, gradient=True)

    def engine():
        return _engine.laplace(description, theta, x, y, lik.code, e, True)

    assert package()[0] == -engine()[0]
    times, ratios = {"package": [], "engine": []}, []
    for r in range(rounds):
        order = [("package", package), ("engine", engine)]
        if r % 2:
            order.reverse()
        got = {name: per_call(f, calls) for name, f in order}
        for name in got:
            times[name].append(got[name])
        ratios.append(got["package"] / got["engine"])
    return (statistics.median(times["package"]), statistics.median(times["engine"]),
            statistics.median(ratios))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    print("| points | log_evidence (s) | _engine.laplace (s) | ratio (median of rounds) |")
    print("|---|---|---|---|")
    for n, calls in ((10, 5000), (100_000, 3)):
        package, engine, ratio = compare(n, calls, args.rounds)
        print(f"| {n} | {package:.3g} | {engine:.3g} | {ratio:.3f} |")


if __name__ == "__main__":
    main()
