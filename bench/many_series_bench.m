function r = many_series_bench (varargin)
  % r = many_series_bench ("series", 1000, "points", 1e4, "serial", 1000, "workers", true, ...
  %                        "kernel", "matern32", "seed", 1)
  %
  % Times mgp_fit on many series at once, a kernel with its values unset fitted to each from
  % the default start: series of sin (x / 10 + phase) + 0.1 randn at irregular inputs (gaps 0.05
  % to 1.05), each its own. Fits the first "serial" series with "parallel", false and all of
  % them with "parallel", workers (true: a worker per core), checks that the series fitted both
  % ways came out the same bit for bit, and prints the seconds per series both ways, the worker
  % count and the speed-up. Run with build-*/oct and toolbox on the path.
  opts = struct ('series', 1000, 'points', 1e4, 'serial', Inf, 'workers', true, ...
                 'kernel', 'matern32', 'seed', 1);
  for i = 1:2:numel (varargin)
    opts.(lower (char (varargin{i}))) = varargin{i + 1};
  end
  n = opts.series;
  ns = min (opts.serial, n);
  rand ('seed', opts.seed); randn ('seed', opts.seed + 1);
  X = cell (n, 1); Y = X;
  for i = 1:n
    X{i} = cumsum (0.05 + rand (opts.points, 1));
    Y{i} = sin (X{i} / 10 + 2 * pi * rand ()) + 0.1 * randn (opts.points, 1);
  end
  k = mgp_kernel (opts.kernel);
  cores = NaN;
  if (exist ('OCTAVE_VERSION', 'builtin'))
    cores = nproc ();
  end

  t0 = tic ();
  [kp, np, ip, run] = mgp_fit (X, Y, k, 'parallel', opts.workers);
  parallel_s = toc (t0);
  t0 = tic ();
  [ks, ns_nlml] = mgp_fit (X(1:ns), Y(1:ns), k, 'parallel', false);
  serial_s = toc (t0);

  same = isequal (ns_nlml, np(1:ns));
  for i = 1:ns
    [~, ts] = mgp_model_vector (ks{i});
    [~, tp] = mgp_model_vector (kp{i});
    same = same && isequal (ts, tp);
  end
  per_serial = serial_s / ns;
  per_parallel = parallel_s / n;
  r = struct ('series', n, 'points', opts.points, 'serial_series', ns, ...
              'serial_seconds', serial_s, 'parallel_seconds', parallel_s, ...
              'mode', run.mode, 'workers', run.workers, 'cores', cores, ...
              'speedup', per_serial / per_parallel, 'identical', same, ...
              'converged', sum ([ip.converged]), 'evaluations', mean ([ip.evaluations]));
  fprintf ('%d series of %g points, %s fits from the default start (%d converged, %.1f evaluations each)\n', ...
           n, opts.points, opts.kernel, r.converged, r.evaluations);
  fprintf ('serially:    %d series in %.2f s (%.2f ms a series)\n', ns, serial_s, 1e3 * per_serial);
  fprintf ('in parallel: %d series in %.2f s (%.2f ms a series), %s with %d workers on %g cores\n', ...
           n, parallel_s, 1e3 * per_parallel, run.mode, run.workers, cores);
  fprintf ('speed-up %.2f; serial and parallel fits identical: %d\n', r.speedup, same);
end
