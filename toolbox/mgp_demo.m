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
  % and the seasonal cycle in panels of their own (headless through gnuplot in Octave). Says
  % what it does before each step that takes a while (about 40 s in all).
  %
  % The seasonal part's periodic kernel has a constant term (its zeroth harmonic): times its
  % slow decay it is a level that the trend could carry as well, which the data cannot divide
  % between the two, so each part alone is uncertain by about 2 ppmv where the cycle itself is
  % known to a few hundredths. The parts are therefore shown and returned with that level moved
  % from the seasonal part to the trend, by the same kernel written as its harmonics (the same
  % evidence, split_nlml): the trend with the level, and the cycle, its band how well it is
  % known.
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
  % posterior at xs (mean mu and variance s2, and the trend with the seasonal level and the
  % seasonal cycle as columns of mean and variance); the kernel split so (split_kernel) and its
  % -log evidence (split_nlml); the plot file written (output).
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
  say ('  fitting the CO2 model (11 hyperparameters; about %.0f s)...\n', max (1, 8 * n / 2225));
  [kfit, nlml, info] = mgp_fit (t, y, k);
  [model, theta, free, ~, ~, ~, kinds] = mgp_model_vector (kfit);
  fprintf ('  CO2 model: trend + seasonal + medium + short + noise, fitted from the default start\n');
  fprintf ('    -log evidence %.6f, %d evaluations, %.2f s\n', nlml, info.evaluations, info.seconds);
  print_values (info.names, theta, free, kinds);

  % The best single Matern kernel, each from its own default start.
  say ('\n  single Matern kernels (+ noise):\n');
  fits = struct ('nu', {}, 'kernel', {}, 'nlml', {}, 'seconds', {});
  % nu = 1/2, rough enough to take the weekly scatter for signal, leaves its noise at the
  % lower bound, as its line shows: a comparison, whose warning would only alarm.
  quiet = warning ('off', 'mgp_fit:atbound');
  restore = onCleanup (@() warning (quiet));
  for nu = opts.nu(:)'
    name = sprintf ('matern%d2', round (2 * nu));
    [km, fm, im] = mgp_fit (t, y, mgp_kernel (name));
    fits(end+1) = struct ('nu', nu, 'kernel', km, 'nlml', fm, 'seconds', im.seconds);
    [~, tm] = mgp_model_vector (km);
    fprintf ('    nu = %-4s length-scale %9.4f yr, sd %8.3f ppmv, noise sd %7.4f ppmv: ', ...
             strtrim (rats (nu)), tm(1), sqrt (tm(2)), sqrt (tm(3)));
    say ('-log evidence %10.3f (%.2f s)\n', fm, im.seconds);
  end
  clear restore;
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
  say ('  dense check: factorising the %d x %d covariance (about %.0f s)...\n', n, n, ...
       max (1, 12 * (n / 2225) ^ 3));
  tic;
  [dense_nlml, state_nlml] = dense_check (t, y, model, theta);
  dense_seconds = toc;
  relative = abs (dense_nlml - state_nlml) / abs (dense_nlml);
  fprintf ('    -log evidence %.10f dense, %.10f state space: relative difference %.1e (%.2f s)\n\n', ...
           dense_nlml, state_nlml, relative, dense_seconds);

  % The forecast and the parts, with their bands: the trend with the seasonal part's level,
  % the cycle alone.
  xs = unique ([linspace(floor (t(1)), t(end) + opts.forecast, 4000)'; t]);
  [split, trend_parts, cycle_parts] = seasonal_split (theta);
  [split_model, split_theta] = mgp_model_vector (split);
  split_nlml = markov_model_evidence (split_model, split_theta, t, y, []);
  [mu, s2] = markov_model_posterior (model, theta, t, y, [], xs, []);
  [mt, st] = markov_model_posterior (split_model, split_theta, t, y, [], xs, trend_parts);
  [ms, ss] = markov_model_posterior (split_model, split_theta, t, y, [], xs, cycle_parts);
  [~, sl] = markov_model_posterior (model, theta, t, y, [], xs, 2);
  inside = xs >= t(1) & xs <= t(end);
  fprintf ('  seasonal part: sd %.3f ppmv where there are data, %.3f ppmv without its level, ', ...
           median (sqrt (sl(inside))), median (sqrt (ss(inside))));
  fprintf ('which the plot moves to the trend\n');
  if (~ isempty (opts.output))
    say ('  plotting...\n');
    [h, opts.output] = plot_fit (t, y, xs, kfit, split, offset, trend_parts, cycle_parts, ...
                                 opts.output);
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
                     'season', [ms, ss], 'split_kernel', split, 'split_nlml', split_nlml, ...
                     'output', opts.output);
  end
end

function opts = options (given)
  opts = struct ('output', 'mgp_demo.png', 'rows', Inf, 'forecast', 20, 'nu', [1/2, 3/2, 5/2]);
  if (isfield (given, 'output'))
    [text, opts.output] = mgp_is_text (given.output);
    if (~ text)
      error ('markovgp:mgp_demo:output', 'mgp_demo: output must be a file name, not %s', mgp_describe (given.output));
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
      error ('markovgp:mgp_demo:nu', 'mgp_demo: nu must list smoothnesses 1/2, 3/2 or 5/2, not %s', mgp_describe (nu));
    end
    opts.nu = nu;
  end
end

function print_values (names, theta, free, kinds)
  % The hyperparameters in natural units: length-scales and periods in years, variances in
  % ppmv^2 with their standard deviations. The periodic kernel's length-scale is a ratio (to
  % the period's sine), and the seasonal decay's fixed variance a factor: neither has a unit.
  for i = 1:numel (theta)
    fixed = '';
    if (~ free(i))
      fixed = ' (fixed)';
    end
    switch (kinds{i})
      case {'ell', 'period'}
        fprintf ('    %-18s %12.6g years%s\n', names{i}, theta(i), fixed);
      case {'s2', 'noise'}
        if (free(i))
          fprintf ('    %-18s %12.6g ppmv^2  (sd %.4g ppmv)\n', names{i}, theta(i), ...
                   sqrt (theta(i)));
        else
          fprintf ('    %-18s %12.6g%s\n', names{i}, theta(i), fixed);
        end
      otherwise
        fprintf ('    %-18s %12.6g%s\n', names{i}, theta(i), fixed);
    end
  end
end

function say (varargin)
  % Progress, shown before the step it announces starts.
  fprintf (varargin{:});
  if (exist ('OCTAVE_VERSION', 'builtin'))
    fflush (stdout);
  end
end

function [k, trend_parts, cycle_parts] = seasonal_split (p)
  % The fitted kernel (p as in dense_check) with its periodic factor written as its harmonics,
  % exactly as the engine truncates it (coefficients 2 s2 exp(-x) I_j(x), x = 1 / ell^2, half
  % that for the constant): the constant harmonic times the decay is the seasonal level, made
  % a part of its own, and each further harmonic a cosine times the same decay.
  q = 2 * p(5) * besseli (0:5, 1 / p(4) ^ 2, 1);
  q(1) = q(1) / 2;
  decay = mgp_kernel ('matern32', p(6), p(7), 'fixed', 'variance');
  k = mgp_kernel ('sqexp', p(1), p(2)) + mgp_kernel ('matern32', p(6), q(1) * p(7));
  for j = 1:5
    k = k + mgp_kernel ('cosine', p(3) / j, q(j + 1)) * decay;
  end
  k = k + mgp_kernel ('matern32', p(8), p(9)) + mgp_kernel ('matern12', p(10), p(11)) ...
      + mgp_kernel ('noise', p(12));
  trend_parts = [1, 2];
  cycle_parts = 3:7;
end

function [h, file] = plot_fit (t, y, xs, kfit, split, offset, trend_parts, cycle_parts, file)
  % The plot of the fit (its kernel in the caption) and of its parts from the split kernel.
  [~, p] = mgp_model_vector (kfit);
  [~, ~, formulas] = mgp_kernel_components (kfit);
  level_sd = sqrt (2 * p(5) * besseli (0, 1 / p(4) ^ 2, 1) / 2 * p(7));
  trend = sprintf (['%s plus the seasonal part''s level (its constant harmonic times its ', ...
                    'decay, sd %.2g ppmv a priori)'], formulas{1}, level_sd);
  cycle = sprintf (['%s less its level, which the trend carries: the band is how well the ', ...
                    'cycle is known'], formulas{2});
  captions = {['kernel: ', mgp_formula(kfit)], trend, cycle};
  ylabels = {sprintf('CO2 - %.1f (ppmv)', offset), 'ppmv', 'ppmv'};
  [h, file] = mgp_plot (t, y, xs, split, 'components', {trend_parts, cycle_parts}, ...
                        'names', {'trend', 'seasonal cycle'}, 'output', file, ...
                        'xlabel', 'year', 'caption', captions, ...
                        'ylabel', ylabels, ...
                        'title', sprintf ('Mauna Loa weekly CO2, the fit and a %.0f-year forecast', ...
                                          xs(end) - t(end)));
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
