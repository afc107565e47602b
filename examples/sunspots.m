function result = sunspots (varargin)
  % sunspots ()
  % result = sunspots (name, value, ...)
  %
  % The yearly sunspot numbers 1700 to 2008 (data/sunspots.csv) with a quasi-periodic model,
  % periodic (the period from the periodogram) times a matern32 that lets the cycle drift,
  % plus noise, beside the best single Matern kernel; a 40-year forecast that carries the
  % cycle on, written to sunspots.png.
  % Options: "folder" for the PNG (default the current one), "rows" (the first years only).
  % result (when asked for): the fitted kernel, its nlml, the Matern fits' nlml, the margin,
  % the forecast (xs, mu) and the file.
  opts = example_options (struct ('folder', '.', 'rows', Inf), varargin);
  here = fileparts (mfilename ('fullpath'));
  d = dlmread (fullfile (here, '..', 'data', 'sunspots.csv'), ',', 1, 0);
  d = d(1:min (opts.rows, size (d, 1)), :);
  t = d(:, 1); level = mean (d(:, 2)); y = d(:, 2) - level;
  k = mgp_kernel ('periodic', NaN, 'harmonics', 10) ...
      * mgp_kernel ('matern32', NaN, 1, 'fixed', 'variance') + mgp_kernel ('noise');
  start = tic ();
  [kfit, nlml] = mgp_fit (t, y, k);
  seconds = toc (start);
  matern = zeros (1, 3);
  names = {'matern12', 'matern32', 'matern52'};
  % matern12, rough enough to take the scatter from year to year for signal, leaves its noise
  % at the lower bound: a comparison, whose warning would only alarm.
  quiet = warning ('off', 'mgp_fit:atbound');
  for i = 1:3
    [~, matern(i)] = mgp_fit (t, y, mgp_kernel (names{i}));
  end
  warning (quiet);
  [best, which] = min (matern);
  [~, theta] = mgp_model_vector (kfit);
  fprintf ('sunspots, %d years: periodic * matern32 + noise, -log evidence %.2f (%.2f s)\n', ...
           numel (t), nlml, seconds);
  fprintf ('  period %.2f years, periodic length-scale %.3f, amplitude sd %.1f, drift %.1f years, noise sd %.2f\n', ...
           theta(1), theta(2), sqrt (theta(3)), theta(4), sqrt (theta(6)));
  fprintf ('  best single Matern (%s): %.2f; the quasi-periodic model is %.1f nats better\n', ...
           names{which}, best, best - nlml);
  xs = linspace (t(1), t(end) + 40, 3000)';
  [model, theta] = mgp_model_vector (kfit);
  [mu, s2] = markov_model_posterior (model, theta, t, y, [], xs, []);
  file = fullfile (opts.folder, 'sunspots.png');
  labels = struct ('title', sprintf ('Sunspots: periodic (%.1f years) * matern32, a 40-year forecast', ...
                                     theta(1)), ...
                   'xlabel', 'year', 'ylabel', 'sunspot number (yearly mean)');
  example_plot (file, t, y + level, xs, mu + level, s2, labels);
  fprintf ('  plot written to %s\n', file);
  if (nargout > 0)
    result = struct ('kernel', kfit, 'nlml', nlml, 'matern', matern, 'margin', best - nlml, ...
                     'period', theta(1), 'xs', xs, 'mu', mu + level, 'file', file);
  end
end
