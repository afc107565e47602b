"""fit_many: serial, local processes and a Dask cluster of processes give the same fits."""

import numpy as np
import pytest

import markovgp as mg


@pytest.fixture(scope="module")
def many():
    rng = np.random.default_rng(3)
    series = []
    for i in range(6):
        x = rng.uniform(0, 50, 150)
        y = np.sin(x / (2 + i)) + 0.2 * rng.standard_normal(x.size)
        series.append((x, y))
    series[2] = series[2] + (np.full(150, 0.01),)   # one with a known noise per point
    return series


def key(results):
    return [(r.kernel.theta.tolist(), r.log_evidence, r.evaluations) for r in results]


@pytest.fixture(scope="module")
def serial(many):
    return mg.fit_many(many, mg.Matern32())


def test_serial_fits_are_the_fits_one_by_one(many, serial):
    one = mg.fit(*many[2][:2], mg.Matern32(), pointnoise=many[2][2])
    assert key([one]) == key(serial[2:3])
    assert len(serial) == 6


def test_local_processes_give_the_serial_fits(many, serial):
    assert key(mg.fit_many(many, mg.Matern32(), workers=2)) == key(serial)


def test_a_dask_cluster_of_processes_gives_the_serial_fits(many, serial):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        assert key(mg.fit_many(many, mg.Matern32(), client)) == key(serial)


def test_a_kernel_per_series_and_what_is_refused(many):
    kernels = [mg.Matern32(), mg.Matern52()] * 3
    results = mg.fit_many(many, kernels, maxiter=50)
    assert [r.kernel.names[0] for r in results] == ["matern32.ell", "matern52.ell"] * 3
    with pytest.raises(ValueError, match="one per series"):
        mg.fit_many(many, kernels[:2])
    with pytest.raises(ValueError, match="workers must be"):
        mg.fit_many(many, mg.Matern32(), workers=-1)
