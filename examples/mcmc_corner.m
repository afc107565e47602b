function result = mcmc_corner (varargin)
  % mcmc_corner ()
  % result = mcmc_corner (name, value, ...)
  %
  % The posterior of a kernel's hyperparameters rather than one fit: 300 inputs on [0, 100]
  % from matern32 (length-scale 5, variance 1) plus noise of variance 0.1, and mgp_mcmc's four
  % chains of draws of ell, s2 and the noise from the No-U-Turn sampler, started at mgp_fit's
  % optimum. Prints the posterior mean, the 95 % interval, R-hat and the effective sample size
  % of each, and writes mcmc_corner.png: the corner plot of the draws (every pair as a scatter
  % on log axes, each one's histogram on the diagonal, the fit's optimum marked).
  % Options: "folder" for the PNG (default the current one), "n" (default 300), "draws" and
  % "warmup" per chain (default 1000 each), "seed".
  % result (when asked for): the draws ks and the summaries stats of mgp_mcmc, and the file.
  opts = example_options (struct ('folder', '.', 'n', 300, 'draws', 1000, 'warmup', 1000, ...
                                  'seed', 1), varargin);
  n = opts.n;
  rand ('seed', opts.seed); randn ('seed', opts.seed);
  x = sort (n / 3 * rand (n, 1));
  truth = mgp_kernel ('matern32', 5, 1) + mgp_kernel ('noise', 0.1);
  [model, theta] = mgp_model_vector (truth);
  f = markov_model_sampler (model, theta, zeros (0, 1), zeros (0, 1), [], x, [], 1, opts.seed);
  y = f(:) + sqrt (0.1) * randn (n, 1);
  start = tic ();
  [ks, stats] = mgp_mcmc (x, y, mgp_kernel ('matern32'), 'draws', opts.draws, ...
                          'warmup', opts.warmup, 'seed', opts.seed);
  fprintf ('%d points, matern32 + noise: %d draws in %.1f s (%.1f evaluations a draw, %d divergent)\n', ...
           n, size (ks.theta, 1), toc (start), stats.evaluations_per_draw, stats.divergent);
  for j = 1:numel (stats.names)
    fprintf ('  %-13s %8.4g  95%% in [%.4g, %.4g]  R-hat %.3f  ESS %.0f\n', stats.names{j}, ...
             stats.mean(j), stats.quantiles(j, 1), stats.quantiles(j, end), stats.rhat(j), ...
             stats.ess(j));
  end
  [~, optimum] = mgp_model_vector (stats.start);
  file = fullfile (opts.folder, 'mcmc_corner.png');
  corner_plot (file, ks.theta(:, ks.free), optimum(ks.free), stats.names);
  fprintf ('  plot written to %s\n', file);
  if (nargout > 0)
    result = struct ('draws', ks, 'stats', stats, 'file', file);
  end
end

function corner_plot (file, draws, optimum, names)
  % Pairs below the diagonal, histograms on it, all on the logarithmic scale the sampler used.
  d = size (draws, 2);
  [h, gnuplot] = offscreen_figure (800, 800);
  closer = onCleanup (@() close (h));
  z = log10 (draws);
  zo = log10 (optimum(:)');
  for i = 1:d
    for j = 1:i
      subplot (d, d, (i - 1) * d + j);
      if (i == j)
        hist (z(:, i), 30, 'facecolor', [0.55, 0.65, 0.9], 'edgecolor', [0.55, 0.65, 0.9]);
        hold on;
        plot (zo(i) * [1, 1], ylim (), '-', 'color', [0.85, 0.1, 0.1]);
        hold off;
      else
        plot (z(:, j), z(:, i), '.', 'color', [0, 0.25, 0.8], 'markersize', 2);
        hold on;
        plot (zo(j), zo(i), '+', 'color', [0.85, 0.1, 0.1], 'markersize', 8, 'linewidth', 1.5);
        hold off;
      end
      set (gca, 'fontsize', 7, 'xtick', few_ticks (z(:, j)));
      if (i ~= j)
        set (gca, 'ytick', few_ticks (z(:, i)));
      end
      if (i == d)
        xlabel (['log10 ', names{j}], 'interpreter', 'none');
      end
      if (j == 1 && i > 1)
        ylabel (['log10 ', names{i}], 'interpreter', 'none');
      end
    end
  end
  quiet = warning ('off', 'print:nogs');
  restore = onCleanup (@() warning (quiet));
  if (gnuplot)
    print (h, file, '-dpngcairo', '-S800,800');       % pngcairo needs no Ghostscript
  else
    set (h, 'paperunits', 'inches', 'paperposition', [0, 0, 8, 8]);
    print (h, file, '-dpng', '-r100');
  end
end

function t = few_ticks (v)
  % Three round ticks inside the range of v: the default ones crowd on a narrow axis.
  lo = min (v); hi = max (v);
  step = 10 ^ floor (log10 ((hi - lo) / 2));
  t = unique (round (linspace (lo + 0.1 * (hi - lo), hi - 0.1 * (hi - lo), 3) / step) * step);
end
