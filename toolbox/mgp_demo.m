function result = mgp_demo (varargin)
  % mgp_demo ()
  % result = mgp_demo (name, value, ...)
  %
  % Fits Matern Gaussian processes (nu = 1/2, 3/2 and 5/2) to the weekly Mauna Loa CO2 series
  % that ships with markovgp (weeks without a value left out, the mean removed) by maximising
  % the evidence, prints the fitted hyperparameters, the evidence and the fitting time beside
  % the time a dense GP takes on the same data, and writes a PNG plot of the data with the
  % posterior mean, a two-standard-deviation band and a few posterior samples of the best fit,
  % headless through gnuplot.
  %
  % Options (name, value pairs):
  %   "output"   the PNG file (default "mgp_demo.png")
  %   "rows"     use only the first values of the series (at least 2; default: all), for a
  %              quick run
  %   "nu"       the smoothnesses to fit (default [1/2, 3/2, 5/2])
  %   "samples"  number of posterior sample paths drawn in the plot (default 3)
  % result: a structure with the data, the fits (one per nu: nu, hyp, nlml, seconds,
  % evaluations), the index of the best fit, the dense-GP check and the plot file.
  %
  % See also MGP_FIT, MGP_PREDICT, MGP_SAMPLE, MGP_CO2.

  opts = options (mgp_options ('mgp_demo', {'output', 'rows', 'nu', 'samples'}, varargin));

  [t, co2, skipped] = mgp_co2 ();
  if (isfinite (opts.rows))
    keep = 1:min (opts.rows, numel (t));
    t = t(keep); co2 = co2(keep);
  end
  n = numel (t);
  offset = mean (co2);
  y = co2 - offset;
  fprintf ('markovgp demo: Matern GPs fitted to the Mauna Loa weekly CO2 series\n');
  fprintf ('  %d weekly values from %.2f to %.2f (%d weeks without a value left out), ', ...
          n, t(1), t(end), skipped);
  fprintf ('mean %.2f ppmv removed\n\n', offset);

  % Fit each smoothness from the same start: a length-scale of a year, the variance of the
  % data, and a noise variance of 1 ppmv^2.
  fprintf ('  %-4s %12s %12s %12s %15s %9s %6s\n', 'nu', 'length-scale', 'sigvar', ...
          'noise var', '-log evidence', 'fit time', 'evals');
  fits = struct ('nu', {}, 'hyp', {}, 'nlml', {}, 'seconds', {}, 'evaluations', {});
  for nu = opts.nu(:)'
    hyp0 = log ([sqrt(2 * nu) / 1; var(y); 1]);
    [hyp, nlml, info] = mgp_fit (t, y, nu, hyp0);
    fits(end+1) = struct ('nu', nu, 'hyp', hyp, 'nlml', nlml, 'seconds', info.seconds, ...
                          'evaluations', info.evaluations);
    p = exp (hyp);
    fprintf ('  %-4s %9.4f yr %12.4g %12.4g %15.6f %7.2f s %6d\n', strtrim (rats (nu)), ...
            sqrt (2 * nu) / p(1), p(2), p(3), nlml, info.seconds, info.evaluations);
  end
  [~, best] = min ([fits.nlml]);
  f = fits(best);
  fprintf ('  best evidence: nu = %s, length-scale %.3f years, signal sd %.2f ppmv, ', ...
          strtrim (rats (f.nu)), sqrt (2 * f.nu) / exp (f.hyp(1)), sqrt (exp (f.hyp(2))));
  fprintf ('noise sd %.3f ppmv\n\n', sqrt (exp (f.hyp(3))));

  % The dense GP on the same data: the evidence and its gradient from the N x N covariance,
  % by a Cholesky factorisation and the inverse (what one step of a dense fit needs).
  tic;
  [dense_nlml, dense_grad] = dense_evidence (t, y, f.nu, f.hyp);
  dense_seconds = toc;
  fprintf ('  dense GP, %d x %d covariance (%s):\n', n, n, blas_name ());
  fprintf ('    -log evidence %.8f, state space %.8f (relative difference %.1e)\n', ...
          dense_nlml, f.nlml, abs (dense_nlml - f.nlml) / abs (dense_nlml));
  fprintf ('    largest gradient entry at the fit, dense: %.1e\n', max (abs (dense_grad)));
  fprintf ('    one evaluation with gradient: %.3f s dense, %.4f s state space\n', ...
          dense_seconds, f.seconds / f.evaluations);
  fprintf ('    the fit''s %d evaluations: %.1f s dense (estimated), %.2f s state space\n\n', ...
          f.evaluations, f.evaluations * dense_seconds, f.seconds);

  % Posterior mean, band and sample paths on a fine grid, finer over the last years.
  lo = floor (t(1)); hi = t(end) + 2;
  zoom = [max(lo, t(end) - 4), t(end) + 0.75];
  xs = unique ([linspace(lo, hi, 3000), linspace(zoom(1), zoom(2), 2000)]');
  tic;
  [mu, s2] = mgp_predict (t, y, xs, f.nu, f.hyp);
  F = mgp_sample (t, y, xs, f.nu, f.hyp, opts.samples, 1);
  predict_seconds = toc;
  fprintf ('  posterior mean, variance and %d sample paths at %d inputs: %.2f s\n', ...
          opts.samples, numel (xs), predict_seconds);

  plot_fit (opts.output, t, co2, xs, mu + offset, sqrt (s2), F + offset, f, zoom);
  fprintf ('  plot written to %s\n', opts.output);

  if (nargout > 0)
    result = struct ('t', t, 'co2', co2, 'fits', fits, 'best', best, ...
                     'dense_nlml', dense_nlml, 'dense_seconds', dense_seconds, ...
                     'output', opts.output, 'skipped', skipped);
  end
end

function opts = options (given)
  opts = struct ('output', 'mgp_demo.png', 'rows', Inf, 'nu', [1/2, 3/2, 5/2], 'samples', 3);
  if (isfield (given, 'output'))
    [text, opts.output] = mgp_is_text (given.output);
    if (~ text || isempty (opts.output))
      error ('mgp_demo: output must be a file name, not %s', mgp_describe (given.output));
    end
  end
  if (isfield (given, 'rows'))
    % Two values at least: one has no variance to start the fit from.
    opts.rows = mgp_check_scalar ('mgp_demo', 'rows', given.rows, 'count', 2);
  end
  if (isfield (given, 'nu'))
    nu = given.nu;
    if (~ (isa (nu, 'double') && isreal (nu) && ~ issparse (nu) && isvector (nu) ...
           && all (arrayfun (@(v) any (abs (v - [1/2, 3/2, 5/2]) < 1e-12), nu))))
      error ('mgp_demo: nu must list smoothnesses 1/2, 3/2 or 5/2, not %s', mgp_describe (nu));
    end
    opts.nu = nu;
  end
  if (isfield (given, 'samples'))
    opts.samples = mgp_check_scalar ('mgp_demo', 'samples', given.samples, 'count', 1);
  end
end

function [nlml, grad] = dense_evidence (x, y, nu, hyp)
  % -log N(y | 0, K) and its gradient with respect to hyp = log ([lambda; sigvar; noise]),
  % from the dense Matern covariance.
  p = exp (hyp);
  lambda = p(1); s = p(2); sn = p(3);
  r = abs (x - x');
  e = exp (-lambda * r);
  switch (nu)
    case 1/2
      k = e; dk = -r .* e;
    case 3/2
      k = (1 + lambda * r) .* e; dk = -lambda * r .^ 2 .* e;
    case 5/2
      k = (1 + lambda * r + (lambda * r) .^ 2 / 3) .* e;
      dk = -lambda / 3 * r .^ 2 .* (1 + lambda * r) .* e;
  end
  K = s * k + sn * eye (numel (x));
  L = chol (K, 'lower');
  alpha = L' \ (L \ y);
  nlml = 0.5 * (y' * alpha) + sum (log (diag (L))) + numel (x) / 2 * log (2 * pi);
  Li = L \ eye (numel (x));
  W = Li' * Li - alpha * alpha';
  g_lambda = lambda * s * sum (sum (W .* dk));
  g_sigvar = s * sum (sum (W .* k));
  g_noise = sn * trace (W);
  grad = 0.5 * [g_lambda; g_sigvar; g_noise];
end

function name = blas_name ()
  name = 'the BLAS of the host';
  if (exist ('OCTAVE_VERSION', 'builtin'))
    lines = strsplit (version ('-blas'), char (10));
    if (~ isempty (strtrim (lines{1})))
      name = strtrim (lines{1});
    end
  end
end

function plot_fit (file, t, co2, xs, mu, sd, F, f, zoom)
  % In Octave headless through gnuplot, which draws into the file (no window, no display); its
  % terminal renders text about 2.4 times larger on a 1100 x 800 canvas, hence the smaller sizes.
  gnuplot = false;
  if (exist ('OCTAVE_VERSION', 'builtin') && any (strcmp ('gnuplot', available_graphics_toolkits ())))
    state = warning ();
    restore = onCleanup (@() warning (state));
    warning ('off', 'Octave:gnuplot-graphics');
    warning ('off', 'print:nogs');                % pngcairo needs no Ghostscript
    graphics_toolkit ('gnuplot');
    gnuplot = true;
  end
  text_size = 10; title_size = 11;
  if (gnuplot)
    text_size = 5; title_size = 6;
  end
  h = figure ('visible', 'off', 'position', [0, 0, 1100, 800]);
  closer = onCleanup (@() close (h));
  band = [0.78, 0.86, 1];
  mean_colour = [0, 0.25, 0.8];
  colours = [0.85, 0.33, 0.10; 0.30, 0.65, 0.15; 0.55, 0.20, 0.60; 0.93, 0.60, 0.10];
  ell = sqrt (2 * f.nu) / exp (f.hyp(1));
  titles = {sprintf('Mauna Loa weekly CO2 and a Matern-%s GP fit: length-scale %.2f years, noise sd %.2f ppmv', ...
                    strtrim (rats (f.nu)), ell, sqrt (exp (f.hyp(3)))), ...
            sprintf('The last years and beyond: posterior mean, 2 sd band and %d posterior sample paths', ...
                    size (F, 1))};
  for panel = 1:2
    axes ('position', [0.07, 0.56 - 0.49 * (panel - 1), 0.9, 0.39]);
    if (panel == 1)
      in = true (size (xs)); tin = true (size (t));
    else
      in = xs >= zoom(1) & xs <= zoom(2); tin = t >= zoom(1);
    end
    xp = xs(in);
    hb = fill ([xp; flipud(xp)], [mu(in) + 2 * sd(in); flipud(mu(in) - 2 * sd(in))], band, ...
               'edgecolor', band);
    hold on;
    hs = [];
    if (panel == 2)
      for s = 1:size (F, 1)
        hs(end+1) = plot (xp, F(s, in), '-', 'color', colours(mod (s-1, 4) + 1, :), ...
                          'linewidth', 0.75);
      end
    end
    hd = plot (t(tin), co2(tin), '.', 'color', [0, 0, 0], 'markersize', 2 + 4 * (panel == 2));
    hm = plot (xp, mu(in), '-', 'color', mean_colour, 'linewidth', 1.5);
    hold off;
    xlim ([min(xp), max(xp)]);
    if (panel == 2)
      top = max ([co2(tin); mu(in) + 2 * sd(in)]);
      bottom = min ([co2(tin); mu(in) - 2 * sd(in)]);
      ylim ([bottom - 0.45 * (top - bottom), top + 0.05 * (top - bottom)]);
    end
    grid on;
    set (gca, 'fontsize', text_size);
    if (panel == 2)
      xlabel ('year');
    end
    ylabel ('CO2 (ppmv)');
    title (titles{panel}, 'fontsize', title_size);
    if (panel == 1)
      legend ([hd, hm, hb], {'weekly data', 'posterior mean', '2 sd band'}, ...
              'location', 'northwest');
    else
      names = arrayfun (@(s) sprintf ('sample %d', s), 1:numel (hs), 'uniformoutput', false);
      legend ([hd, hm, hs], [{'weekly data', 'posterior mean'}, names], ...
              'location', 'southwest', 'orientation', 'horizontal');
    end
    legend ('boxoff');
  end
  if (gnuplot)
    print (h, file, '-dpngcairo', '-S1100,800');
  else
    set (h, 'paperunits', 'inches', 'paperposition', [0, 0, 11, 8]);
    print (h, file, '-dpng', '-r100');
  end
end
