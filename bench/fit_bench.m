function results = fit_bench (varargin)
  % results = fit_bench ("sizes", [1e5 1e6], "seed", 1, "kernel", "matern32")
  %
  % Times mgp_fit on a kernel from the default start: sin (x / 10) + 0.1 randn at irregular
  % inputs (gaps 0.05 to 1.05), the kernel's values unset. Prints, per size, the seconds, the
  % evaluations and iterations, -log evidence, the fitted kernel, the same fit started at the
  % right length-scale (which the default start must match), and the process's peak resident
  % memory (Linux: VmHWM, which only grows, so run sizes in increasing order). Run with
  % build-*/oct and toolbox on the path.
  opts = struct ('sizes', [1e5, 1e6], 'seed', 1, 'kernel', 'matern32');
  for i = 1:2:numel (varargin)
    opts.(lower (char (varargin{i}))) = varargin{i + 1};
  end
  results = struct ('n', {}, 'seconds', {}, 'evaluations', {}, 'iterations', {}, ...
                    'nlml', {}, 'reference', {}, 'peak_mb', {});
  for n = opts.sizes(:)'
    rand ('seed', opts.seed); randn ('seed', opts.seed + 1);
    x = cumsum (0.05 + rand (n, 1));
    y = sin (x / 10) + 0.1 * randn (n, 1);
    t0 = tic ();
    [k, nlml, info] = mgp_fit (x, y, mgp_kernel (opts.kernel));
    seconds = toc (t0);
    [~, reference] = mgp_fit (x, y, mgp_kernel (opts.kernel, 10, 0.5) + mgp_kernel ('noise', 0.01));
    r = struct ('n', n, 'seconds', seconds, 'evaluations', info.evaluations, ...
                'iterations', info.iterations, 'nlml', nlml, 'reference', reference, ...
                'peak_mb', peak_memory ());
    results(end + 1) = r;
    fprintf ('n = %g: %.2f s, %d evaluations, %d iterations, -log evidence %.6f (from ell = 10: %.6f), peak RSS %.0f MB\n', ...
             n, seconds, r.evaluations, r.iterations, nlml, reference, r.peak_mb);
    fprintf ('  %s\n', mgp_formula (k));
  end
end

function mb = peak_memory ()
  mb = NaN;
  fid = fopen ('/proc/self/status', 'r');
  if (fid < 0)
    return;
  end
  text = fread (fid, Inf, 'char=>char')';
  fclose (fid);
  tok = regexp (text, 'VmHWM:\s*(\d+)\s*kB', 'tokens', 'once');
  if (~ isempty (tok))
    mb = str2double (tok{1}) / 1024;
  end
end
