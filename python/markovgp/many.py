"""Many series fitted alone: serially, on local processes, or on a Dask cluster."""

import concurrent.futures
import os

from .fit import fit
from .kernels import Kernel

__all__ = ["fit_many"]


def _fit_one(task):
    x, y, kernel, options = task
    return fit(x, y, kernel, **options)


def fit_many(series, kernel, client=None, *, workers=None, **options):
    """Fit a kernel to each of many series, each alone.

    Every fit is deterministic, so the results are the same serially, on local processes and
    on a cluster.

    Parameters
    ----------
    series : sequence of (x, y) or (x, y, pointnoise)
        The series.
    kernel : Kernel or sequence of Kernel
        One kernel for every series, or one per series.
    client : distributed.Client, optional
        Fits on the Dask cluster the client is connected to (its workers need markovgp
        importable); the series travel to the workers with the tasks.
    workers : int, optional
        Without a client: the number of local processes (None: serially in this process;
        0: one per core).
    **options
        Passed to :func:`markovgp.fit` (``restarts``, ``seed``, ``maxiter``, ``gtol``).

    Returns
    -------
    list of FitResult
        In the order of ``series``.

    Examples
    --------
    >>> from distributed import Client                        # doctest: +SKIP
    >>> client = Client("tcp://scheduler.example.org:8786")   # doctest: +SKIP
    >>> results = fit_many(series, Matern32(), client)        # doctest: +SKIP
    """
    series = list(series)
    kernels = [kernel] * len(series) if isinstance(kernel, Kernel) else list(kernel)
    if len(kernels) != len(series):
        raise ValueError(f"kernel must be one kernel or one per series ({len(series)}), not "
                         f"{len(kernels)}")
    if "pointnoise" in options:
        raise TypeError("give a series' point noise as its third entry, (x, y, pointnoise)")
    tasks = []
    for i, (item, k) in enumerate(zip(series, kernels)):
        if not isinstance(k, Kernel):
            raise TypeError(f"kernel {i} is not a markovgp kernel")
        if len(item) not in (2, 3):
            raise ValueError(f"series {i} must be (x, y) or (x, y, pointnoise)")
        extra = dict(options)
        if len(item) == 3:
            extra["pointnoise"] = item[2]
        tasks.append((item[0], item[1], k, extra))
    if client is not None:
        futures = client.map(_fit_one, tasks, pure=False)
        return client.gather(futures)
    if workers is None:
        return [_fit_one(t) for t in tasks]
    if not isinstance(workers, int) or isinstance(workers, bool) or workers < 0:
        raise ValueError(f"workers must be a whole number >= 0, not {workers!r}")
    count = workers or os.cpu_count() or 1
    with concurrent.futures.ProcessPoolExecutor(max_workers=count) as pool:
        chunk = max(1, len(tasks) // (4 * count))
        return list(pool.map(_fit_one, tasks, chunksize=chunk))
