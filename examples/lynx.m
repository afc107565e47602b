function result = lynx (varargin)
  % lynx ()
  % result = lynx (name, value, ...)
  %
  % The yearly numbers of Canadian lynx trapped in the Mackenzie River district, 1821 to 1934
  % (data/lynx.csv), counts with a cycle of about ten years, under a negative binomial
  % likelihood whose log mean is a constant plus a quasi-periodic process, periodic (the period
  % from the periodogram) times a matern32 that lets the cycle drift. A 20-year forecast with
  % the predictive mean of a year's count and its 95.4 % interval in whole counts (never below
  % zero), beside the Gaussian fit of the same kernel (plus noise) to the log counts, whose
  % band is symmetric on the log scale. Writes lynx.png and prints both fits.
  % Options: "folder" for the PNG (default the current one), "ahead" (years forecast, 20).
  % The interval is between the 2.3 % and 97.7 % quantiles, the 2 sd band's level.
  % result (when asked for): the negative binomial's kernel, likelihood and nlml, the Gaussian
  % kernel and nlml, the forecast's years xs, mean and interval (lo, hi), and the file.
  opts = example_options (struct ('folder', '.', 'ahead', 20), varargin);
  here = fileparts (mfilename ('fullpath'));
  d = dlmread (fullfile (here, '..', 'data', 'lynx.csv'), ',', 1, 0);
  t = d(:, 1); y = d(:, 2);
  k = mgp_kernel ('constant') + mgp_kernel ('periodic', NaN, 'harmonics', 6) ...
      * mgp_kernel ('matern32', NaN, 1, 'fixed', 'variance');
  start = tic ();
  [kn, nlml, info] = mgp_fit (t, y, k, 'likelihood', 'negbinomial');
  seconds = toc (start);
  lik = info.likelihood;
  [kg, nlml_log] = mgp_fit (t, log (y), k + mgp_kernel ('noise'));
  [~, tn] = mgp_model_vector (kn);
  [~, tg] = mgp_model_vector (kg);
  fprintf ('lynx, %d years: negative binomial, log mean constant + periodic * matern32, fitted in %.1f s\n', ...
           numel (t), seconds);
  fprintf ('  period %.2f years, drift %.0f years, dispersion %.1f; -log evidence %.2f\n', ...
           tn(2), tn(5), lik.values, nlml);
  fprintf ('  Gaussian fit of log counts: period %.2f years, drift %.0f years, noise sd %.2f\n', ...
           tg(2), tg(5), sqrt (tg(end)));
  xs = linspace (t(1), t(end) + opts.ahead, 1200)';
  level = 0.5 * erfc ([2, -2] / sqrt (2));
  [m, ~, ~, Q] = mgp_predict (t, y, xs, kn, 'likelihood', lik, 'predictive', true, ...
                              'quantiles', level);
  [mg, vg, ~, Qg] = mgp_predict (t, log (y), xs, kg, 'predictive', true, 'quantiles', level);
  ahead = xs > t(end);
  fprintf ('  forecast %d-%d: intervals from %d to %d trappings (log-Gaussian: %.0f to %.0f)\n', ...
           t(end) + 1, t(end) + opts.ahead, min (Q(ahead, 1)), max (Q(ahead, 2)), ...
           min (exp (Qg(ahead, 1))), max (exp (Qg(ahead, 2))));
  file = fullfile (opts.folder, 'lynx.png');
  panels = struct ('x', {t, t}, 'y', {y, log(y)}, 'xs', {xs, xs}, 'mean', {m, mg}, ...
                   'lo', {Q(:, 1), Qg(:, 1)}, 'hi', {Q(:, 2), Qg(:, 2)}, ...
                   'band', {'95.4 % interval', '2 sd band'}, ...
                   'title', {sprintf('Lynx trapped: negative binomial, period %.1f years, a %d-year forecast', ...
                                     tn(2), opts.ahead), ...
                             'The Gaussian fit of log counts, the same kernel plus noise'}, ...
                   'xlabel', {'', 'year'}, 'ylabel', {'lynx trapped', 'log (lynx trapped)'});
  example_bands (file, panels);
  fprintf ('  plot written to %s\n', file);
  if (nargout > 0)
    result = struct ('kernel', kn, 'likelihood', lik, 'nlml', nlml, 'gaussian', kg, ...
                     'nlml_log', nlml_log, 'xs', xs, 'mean', m, 'lo', Q(:, 1), 'hi', Q(:, 2), ...
                     'file', file);
  end
end
