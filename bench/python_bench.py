"""Benchmarks of the Python package (doc/python.md):

1. the per-call cost of log_evidence on 10 points beside the bare engine call
   (markovgp._engine.evidence, the package's gateway without its Python layer), the two in
   turn in one process, and beside the Octave plug-in markov_model_evidence on the same call;
2. the evidence with its gradient at 10^6 points: the package (log_evidence) and the bare engine
   call in turn in this process, the Octave-native plug-in and the toolbox's mgp_evidence in turn
   in an octave-cli process; the two processes run by turns, rounds times, and each figure is
   the median of its rounds;
3. the fit at 10^6 points from the default start: the package's fit and the toolbox's mgp_fit,
   each in its own process beside that process's bare evidence call with its gradient (the
   floor both stand on), the processes by turns; the fits' seconds and their multiples of their
   own process's bare call.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--build build] [--rounds 5]
"""

import argparse
import pathlib
import statistics
import subprocess
import tempfile
import time

import numpy as np

import markovgp as mg
from markovgp import _engine

REPO = pathlib.Path(__file__).resolve().parents[1]


def per_call(f, calls):
    start = time.perf_counter()
    for _ in range(calls):
        f()
    return (time.perf_counter() - start) / calls


def octave(build, script):
    code = (f"addpath('{build / 'oct'}', '{REPO / 'toolbox'}'); {script}")
    out = subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", code],
                         capture_output=True, text=True, check=True).stdout
    return [float(v) for v in out.split()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(REPO / "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--n", type=int, default=1_000_000)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    k = mg.Matern32(ell=10.0, s2=1.0) + mg.Noise(s2=0.01)
    description, theta = k._engine_model()[:2]

    # 1. Per call, 10 points.
    x = np.arange(10.0)
    y = np.sin(x)
    calls = 20000
    package, engine = [], []
    for _ in range(args.rounds):
        package.append(per_call(lambda: mg.log_evidence(x, y, k), calls))
        engine.append(per_call(lambda: _engine.evidence(description, theta, x, y, None, False),
                               calls))
    plugin = octave(build, f"x = (0:9)'; y = sin (x); d = [2; 0]; t = [10; 1; 0.01]; "
                           f"for r = 1:{args.rounds} tic; for i = 1:{calls} "
                           f"markov_model_evidence (d, t, x, y, []); end; "
                           f"printf ('%.9g\\n', toc / {calls}); end")
    us = lambda v: 1e6 * statistics.median(v)  # noqa: E731
    print(f"10 points, per call (median of {args.rounds} rounds of {calls} calls):")
    print("| call | us |\n|---|---|")
    print(f"| markovgp.log_evidence | {us(package):.2f} |")
    print(f"| markovgp._engine.evidence (the bare engine call) | {us(engine):.2f} |")
    print(f"| the package's own share | {us(package) - us(engine):.2f} |")
    print(f"| Octave: markov_model_evidence (.oct) | {us(plugin):.2f} |")

    # 2. 10^6 points, evidence and gradient; the Octave side reads the same inputs. Each process
    # times its two calls in turn, `rounds` times after a warm-up, and the processes take turns
    # twice; each figure is the median over both turns.
    rng = np.random.default_rng(1)
    x = np.cumsum(0.05 + rng.random(args.n))
    y = np.sin(x / 10) + 0.1 * rng.standard_normal(args.n)
    value = mg.log_evidence(x, y, k, gradient=True)[0]  # and a warm-up
    with tempfile.TemporaryDirectory() as tmp:
        np.concatenate([x, y]).tofile(f"{tmp}/xy.bin")
        script = (f"f = fopen ('{tmp}/xy.bin'); v = fread (f, Inf, 'double'); fclose (f); "
                  f"n = numel (v) / 2; x = v(1:n); y = v(n+1:end); d = [2; 0]; t = [10; 1; 0.01];"
                  f" k = mgp_kernel ('matern32', 10, 1) + mgp_kernel ('noise', 0.01); "
                  f"[e, g] = markov_model_evidence (d, t, x, y, []); "  # warm-up
                  f"for r = 1:{args.rounds} "
                  f"tic; [e, g] = markov_model_evidence (d, t, x, y, []); a = toc; "
                  f"tic; [e2, g2] = mgp_evidence (x, y, k); b = toc; "
                  f"printf ('%.17g %.9g %.9g\\n', e, a, b); end")
        py_package, py_engine, oct_plugin, oct_toolbox = [], [], [], []
        for _ in range(2):
            for _ in range(args.rounds):
                start = time.perf_counter()
                mg.log_evidence(x, y, k, gradient=True)
                py_package.append(time.perf_counter() - start)
                start = time.perf_counter()
                _engine.evidence(description, theta, x, y, None, True)
                py_engine.append(time.perf_counter() - start)
            rows = np.array(octave(build, script)).reshape(-1, 3)
            assert np.all(np.abs(rows[:, 0] + value) <= 1e-12 * abs(value)), (rows, value)
            oct_plugin += rows[:, 1].tolist()
            oct_toolbox += rows[:, 2].tolist()
    med = statistics.median
    print(f"\n{args.n} points, evidence and gradient, Matern 3/2 (seconds, median of "
          f"2 x {args.rounds} calls):")
    print("| side | call | seconds | over its process's bare call |\n|---|---|---|---|")
    print(f"| Python | markovgp.log_evidence | {med(py_package):.4f} | "
          f"{med(py_package) / med(py_engine):.3f} |")
    print(f"| Python | markovgp._engine.evidence | {med(py_engine):.4f} | 1 |")
    print(f"| Octave | markov_model_evidence (.oct) | {med(oct_plugin):.4f} | 1 |")
    print(f"| Octave | mgp_evidence | {med(oct_toolbox):.4f} | "
          f"{med(oct_toolbox) / med(oct_plugin):.3f} |")
    print(f"\nmarkovgp.log_evidence / markov_model_evidence: "
          f"{med(py_package) / med(oct_plugin):.3f}; the bare calls: "
          f"{med(py_engine) / med(oct_plugin):.3f}")
    fits(build, x, y, args.rounds)


def fits(build, x, y, rounds):
    """Section 3: the fit at len(x) points from the default start, Python and Octave."""
    k0 = mg.Matern32()
    description, theta = (mg.Matern32(ell=10.0, s2=1.0) + mg.Noise(s2=0.01))._engine_model()[:2]
    with tempfile.TemporaryDirectory() as tmp:
        np.concatenate([x, y]).tofile(f"{tmp}/xy.bin")
        script = (f"f = fopen ('{tmp}/xy.bin'); v = fread (f, Inf, 'double'); fclose (f); "
                  f"n = numel (v) / 2; x = v(1:n); y = v(n+1:end); d = [2; 0]; t = [10; 1; 0.01];"
                  f" warning ('off', 'all'); [e, g] = markov_model_evidence (d, t, x, y, []); "
                  f"tic; [e, g] = markov_model_evidence (d, t, x, y, []); a = toc; "
                  f"tic; [kf, nlml, info] = mgp_fit (x, y, mgp_kernel ('matern32')); b = toc; "
                  f"printf ('%.17g %.9g %.9g %d\\n', nlml, a, b, info.evaluations);")
        py_fit, py_call, oct_fit, oct_call = [], [], [], []
        for _ in range(rounds):
            _engine.evidence(description, theta, x, y, None, True)
            start = time.perf_counter()
            _engine.evidence(description, theta, x, y, None, True)
            py_call.append(time.perf_counter() - start)
            start = time.perf_counter()
            result = mg.fit(x, y, k0)
            py_fit.append(time.perf_counter() - start)
            nlml, a, b, evals = octave(build, script)
            oct_call.append(a)
            oct_fit.append(b)
    med = statistics.median
    print(f"\n{len(x)} points, the fit of a Matern 3/2 from the default start (median of "
          f"{rounds} rounds; Python -log evidence {-result.log_evidence:.6f}, Octave {nlml:.6f}, "
          f"Octave {int(evals)} evaluations):")
    print("| side | fit, s | bare evidence call, s | fit over its bare call |\n|---|---|---|---|")
    print(f"| Python (fit) | {med(py_fit):.3f} | {med(py_call):.4f} | "
          f"{med(py_fit) / med(py_call):.1f} |")
    print(f"| Octave (mgp_fit) | {med(oct_fit):.3f} | {med(oct_call):.4f} | "
          f"{med(oct_fit) / med(oct_call):.1f} |")
    print(f"\nfit / mgp_fit: {med(py_fit) / med(oct_fit):.3f}; in multiples of each process's "
          f"bare call: {(med(py_fit) / med(py_call)) / (med(oct_fit) / med(oct_call)):.3f}")


if __name__ == "__main__":
    main()
