function result = mgp_demo (varargin)
  % mgp_demo ()
  % result = mgp_demo (name, value, ...)
  %
  % Fits the classic model of the weekly Mauna Loa CO2 series that ships with markovgp (weeks
  % without a value left out, the mean removed) by maximising the evidence from mgp_fit's
  % default start:
  %   sqexp                                         smooth long-term trend
  %   + periodic (period 1 year) * matern32         seasonal cycle that changes slowly
  %   + matern32                                    medium-term irregularities
  %   + matern12 (length-scale at most a year)      short-term irregularities
  %   + noise
  % and beside it the best single Matern kernel (nu = 1/2, 3/2, 5/2 plus noise); prints the
  % fitted hyperparameters in natural units (years, ppmv), the evidence of each, their
  % difference and the fitting times. Checks the state-space evidence at the fit against the
  % dense Gaussian evidence of the covariance the state-space model implies, and writes a PNG
  % plot by mgp_plot: the data, a forecast with its two-standard-deviation band, and the trend
  % and the seasonal part in panels of their own (headless through gnuplot in Octave).
  %
  % Options (name, value pairs):
  %   "output"    the PNG file (default "mgp_demo.png"; "" for no plot; ".png" is added to a
  %               name without an extension, and the file written is reported)
  %   "rows"      use only the first values of the series (at least 50; default: all)
  %   "forecast"  years plotted beyond the data (default 20)
  %   "nu"        the single Matern smoothnesses to compare with (default [1/2, 3/2, 5/2])
  % result: a structure with the data t, co2; the fitted kernel, nlml, names, theta, seconds
  % and evaluations of the CO2 model; the single Matern fits (nu, kernel, nlml, seconds) and
  % the index of the best; the dense check (dense_nlml, dense_relative, dense_seconds); the
  % posterior at xs (mean mu and variance s2, and the trend and the seasonal part as columns
  % of mean and variance); the plot file written (output).
  %
  % See also MGP_FIT, MGP_KERNEL, MGP_CO2, MARKOV_MODEL_EVIDENCE, MARKOV_MODEL_POSTERIOR.

  opts = options (mgp_options ('mgp_demo', {'output', 'rows', 'forecast', 'nu'}, varargin));

  [t, co2, skipped] = mgp_co2 ();
  if (isfinite (opts.rows))
    keep = 1:min (opts.rows, numel (t));
    t = t(keep); co2 = co2(keep);
  end
  n = numel (t);
  offset = mean (co2);
  y = co2 - offset;
  fprintf ('markovgp demo: the Mauna Loa weekly CO2 series\n');
  fprintf ('  %d weekly values from %.2f to %.2f (%d weeks without a value left out), ', ...
           n, t(1), t(end), skipped);
  fprintf ('mean %.2f ppmv removed\n\n', offset);

  % The model, every value left to the data but the period, which a user knows: a year. The
  % short-term part's length-scale is bounded by a year, which tells it from the trend; the
  % seasonal decay's variance is fixed at 1, the periodic factor's carries the amplitude.
  k = mgp_kernel ('sqexp') ...
      + mgp_kernel ('periodic', 1, 'fixed', 'period', 'harmonics', 5) ...
        * mgp_kernel ('matern32', NaN, 1, 'fixed', 'variance') ...
      + mgp_kernel ('matern32') ...
      + mgp_kernel ('matern12', NaN, NaN, 'upper', [1, NaN]) ...
      + mgp_kernel ('noise');
  [kfit, nlml, info] = mgp_fit (t, y, k);
  [model, theta, free] = mgp_model_vector (kfit);
  fprintf ('  CO2 model: trend + seasonal + medium + short + noise, fitted from the default start\n');
  fprintf ('    -log evidence %.6f, %d evaluations, %.2f s\n', nlml, info.evaluations, info.seconds);
  print_values (info.names, theta, free);

  % The best single Matern kernel, each from its own default start.
  fprintf ('\n  single Matern kernels (+ noise):\n');
  fits = struct ('nu', {}, 'kernel', {}, 'nlml', {}, 'seconds', {});
  for nu = opts.nu(:)'
    name = sprintf ('matern%d2', round (2 * nu));
    [km, fm, im] = mgp_fit (t, y, mgp_kernel (name));
    fits(end+1) = struct ('nu', nu, 'kernel', km, 'nlml', fm, 'seconds', im.seconds);
    [~, tm] = mgp_model_vector (km);
    fprintf ('    nu = %-4s length-scale %9.4f yr, sd %8.3f ppmv, noise sd %7.4f ppmv: ', ...
             strtrim (rats (nu)), tm(1), sqrt (tm(2)), sqrt (tm(3)));
    fprintf ('-log evidence %10.3f (%.2f s)\n', fm, im.seconds);
  end
  [~, best] = min ([fits.nlml]);
  fprintf ('  log evidence of the CO2 model over the best Matern (nu = %s): %.2f\n\n', ...
           strtrim (rats (fits(best).nu)), fits(best).nlml - nlml);

  % The dense check: the Gaussian evidence of the N x N covariance that the state-space model
  % implies, by a Cholesky factorisation, beside markov_model_evidence at the same values. The
  % Matern parts are exact, and the periodic part is its truncated Fourier series (the exact
  % coefficients 2 s2 exp(-x) I_j(x), x = 1 / ell^2, up to the fifth harmonic), so their
  % kernels are written out. The squared exponential's state-space form has no closed-form
  % kernel: it is read from the model itself, as the posterior mean of that part alone given a
  % single target y = 1 at 0 with noise variance s2, which is k(tau) / (k(0) + s2) = k(tau) /
  % (2 s2) at every lag tau.
  tic;
  [dense_nlml, state_nlml] = dense_check (t, y, model, theta);
  dense_seconds = toc;
  relative = abs (dense_nlml - state_nlml) / abs (dense_nlml);
  fprintf ('  dense check, the %d x %d covariance the state-space model implies:\n', n, n);
  fprintf ('    -log evidence %.10f dense, %.10f state space: relative difference %.1e (%.2f s)\n\n', ...
           dense_nlml, state_nlml, relative, dense_seconds);

  % The forecast and the parts, with their bands.
  xs = unique ([linspace(floor (t(1)), t(end) + opts.forecast, 4000)'; t]);
  [mu, s2] = markov_model_posterior (model, theta, t, y, [], xs, []);
  [mt, st] = markov_model_posterior (model, theta, t, y, [], xs, 1);
  [ms, ss] = markov_model_posterior (model, theta, t, y, [], xs, 2);
  if (~ isempty (opts.output))
    [h, opts.output] = mgp_plot (t, y, xs, kfit, 'components', {1, 2}, 'output', opts.output, ...
                  'xlabel', 'year', 'ylabel', sprintf ('CO2 - %.1f ppmv', offset), ...
                  'title', sprintf ('Mauna Loa weekly CO2 (mean %.1f ppmv removed), the fit and a %.0f-year forecast', ...
                                    offset, xs(end) - t(end)));
    close (h);
    fprintf ('  plot written to %s\n', opts.output);
  end

  if (nargout > 0)
    result = struct ('t', t, 'co2', co2, 'skipped', skipped, 'kernel', kfit, 'nlml', nlml, ...
                     'names', {info.names}, 'theta', theta, 'seconds', info.seconds, ...
                     'evaluations', info.evaluations, 'fits', fits, 'best', best, ...
                     'dense_nlml', dense_nlml, 'state_nlml', state_nlml, ...
                     'dense_relative', relative, 'dense_seconds', dense_seconds, ...
                     'xs', xs, 'mu', mu + offset, 's2', s2, 'trend', [mt + offset, st], ...
                     'season', [ms, ss], 'output', opts.output);
  end
end

function opts = options (given)
  opts = struct ('output', 'mgp_demo.png', 'rows', Inf, 'forecast', 20, 'nu', [1/2, 3/2, 5/2]);
  if (isfield (given, 'output'))
    [text, opts.output] = mgp_is_text (given.output);
    if (~ text)
      error ('mgp_demo: output must be a file name, not %s', mgp_describe (given.output));
    end
  end
  if (~ isempty (opts.output))
    opts.output = mgp_output_file ('mgp_demo', opts.output);  % refused before the fit, if at all
  end
  if (isfield (given, 'rows'))
    % Enough values for a seasonal cycle: about a year.
    opts.rows = mgp_check_scalar ('mgp_demo', 'rows', given.rows, 'count', 50);
  end
  if (isfield (given, 'forecast'))
    opts.forecast = mgp_check_scalar ('mgp_demo', 'forecast', given.forecast, 'count', 0);
  end
  if (isfield (given, 'nu'))
    nu = given.nu;
    if (~ (isa (nu, 'double') && isreal (nu) && ~ issparse (nu) && isvector (nu) ...
           && all (arrayfun (@(v) any (abs (v - [1/2, 3/2, 5/2]) < 1e-12), nu))))
      error ('mgp_demo: nu must list smoothnesses 1/2, 3/2 or 5/2, not %s', mgp_describe (nu));
    end
    opts.nu = nu;
  end
end

function print_values (names, theta, free)
  % The hyperparameters in natural units: length-scales and periods in years, variances in
  % ppmv^2 with their standard deviations; a fixed value as given.
  for i = 1:numel (theta)
    name = names{i};
    if (~ free(i))
      fprintf ('    %-18s %12.6g (fixed)\n', name, theta(i));
      continue;
    end
    if (strcmp (name, 'noise') || ~ isempty (strfind (name, 's2')))
      fprintf ('    %-18s %12.6g ppmv^2  (sd %.4g ppmv)\n', name, theta(i), sqrt (theta(i)));
    else
      fprintf ('    %-18s %12.6g years\n', name, theta(i));
    end
  end
end

function [dense, state] = dense_check (t, y, model, p)
  % p: sqexp (ell, s2), periodic (period, ell, s2), matern32 (ell, s2), matern32 (ell, s2),
  % matern12 (ell, s2), noise.
  n = numel (t);
  r = abs (t - t');
  [u, ~, j] = unique (r(:));
  [ms, ts] = mgp_model_vector (mgp_kernel ('sqexp', p(1), p(2)) + mgp_kernel ('noise', p(2)));
  k = 2 * p(2) * markov_model_posterior (ms, ts, 0, 1, [], u, []);
  x = 1 / p(4) ^ 2;
  q = 2 * p(5) * besseli (0:5, x, 1);
  q(1) = q(1) / 2;
  a = sqrt (3) * u / p(6);
  k = k + (cos (2 * pi * u / p(3) * (0:5)) * q(:)) .* (p(7) * (1 + a) .* exp (-a));
  b = sqrt (3) * u / p(8);
  k = k + p(9) * (1 + b) .* exp (-b) + p(11) * exp (-u / p(10));
  K = reshape (k(j), n, n);
  K(1:n+1:end) = K(1:n+1:end) + p(12);
  L = chol (K, 'lower');
  z = L \ y;
  dense = 0.5 * (z' * z) + sum (log (diag (L))) + n / 2 * log (2 * pi);
  state = markov_model_evidence (model, p, t, y, []);
end
