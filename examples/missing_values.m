function result = missing_values (varargin)
  % missing_values ()
  % result = missing_values (name, value, ...)
  %
  % A series with gaps and a known noise variance per point: 2000 inputs on [0, 200] from
  % matern52 (length-scale 3, variance 1), measured by two instruments, one of noise variance
  % 0.01 and one of 0.25 ("pointnoise"), with a tenth of the targets and the whole stretch
  % [80, 100] missing (NaN). The fit has no noise of its own to find beyond the known one
  % (a free noise term on top, which should come out small); the posterior fills the gaps with
  % a wider band. Prints the fit and the coverage of the truth, writes missing_values.png.
  % Options: "folder" for the PNG (default the current one), "n" (default 2000), "seed".
  % result (when asked for): the fitted kernel, theta, nlml, the coverage of the truth at the
  % observed and the missing inputs, the number missing and the file.
  opts = example_options (struct ('folder', '.', 'n', 2000, 'seed', 1), varargin);
  n = opts.n;
  rand ('seed', opts.seed); randn ('seed', opts.seed);
  span = n / 10;
  x = sort (span * rand (n, 1));
  f = mgp_sample ([], [], x, 5/2, log ([sqrt(5) / 3; 1; 1]), 1, opts.seed)';
  v = 0.01 + 0.24 * (rand (n, 1) < 0.5);
  y = f + sqrt (v) .* randn (n, 1);
  y(rand (n, 1) < 0.1 | (x > 0.4 * span & x < 0.5 * span)) = NaN;
  start = tic ();
  % The known noise leaves the free one nothing to take: at its lower bound it is as it
  % should be, and the line printed below shows it, so the fit's warning would only alarm.
  quiet = warning ('off', 'mgp_fit:atbound');
  [kfit, nlml] = mgp_fit (x, y, mgp_kernel ('matern52'), 'pointnoise', v);
  warning (quiet);
  seconds = toc (start);
  [model, theta] = mgp_model_vector (kfit);
  [mu, s2] = markov_model_posterior (model, theta, x, y, v, x, []);
  inside = abs (mu - f) <= 2 * sqrt (s2);
  gap = isnan (y);
  fprintf ('%d points, %d missing: matern52 with the known noise per point, fitted in %.2f s\n', ...
           n, nnz (gap), seconds);
  fprintf ('  %s, -log evidence %.2f\n', mgp_formula (kfit), nlml);
  fprintf ('  truth inside the 2 sd band: %.1f%% of the observed inputs, %.1f%% of the missing ones\n', ...
           100 * mean (inside(~ gap)), 100 * mean (inside(gap)));
  xs = linspace (0, span, 4000)';
  [ms, ss] = markov_model_posterior (model, theta, x, y, v, xs, []);
  file = fullfile (opts.folder, 'missing_values.png');
  labels = struct ('title', 'Missing targets and a known noise per point: the matern52 fit', ...
                   'xlabel', 'x', 'ylabel', 'y (synthetic, no unit)');
  example_plot (file, x, y, xs, ms, ss, labels);
  fprintf ('  plot written to %s\n', file);
  if (nargout > 0)
    result = struct ('kernel', kfit, 'theta', theta, 'nlml', nlml, 'coverage', mean (inside), ...
                     'coverage_missing', mean (inside(gap)), 'missing', nnz (gap), 'file', file);
  end
end
