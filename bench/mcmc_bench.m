function result = mcmc_bench (varargin)
  % mcmc_bench ()
  % result = mcmc_bench ("n", 1e4, "chains", 4, "draws", 1000, "warmup", 1000, "workers", 4)
  %
  % mgp_mcmc on n points (default 10^4) of a Matern-3/2 path plus noise: its chains of draws
  % after warm-up on a worker each (parcellfun), the start from mgp_fit timed apart. Prints the
  % seconds, the cores used, the evaluations of the evidence per draw (warm-up included), the
  % step sizes, depths, R-hat and ESS. From the repository's folder, after building:
  %
  %   octave-cli --no-gui --norc --eval "addpath ('build/oct', 'toolbox', 'bench'); mcmc_bench"
  opts = struct ('n', 1e4, 'chains', 4, 'draws', 1000, 'warmup', 1000, 'workers', 4, 'seed', 1);
  for i = 1:2:numel (varargin)
    opts.(lower (varargin{i})) = varargin{i + 1};
  end
  n = opts.n;
  rand ('seed', opts.seed); randn ('seed', opts.seed);
  x = sort (n / 10 * rand (n, 1));
  k = mgp_kernel ('matern32', 5, 1) + mgp_kernel ('noise', 0.1);
  [model, theta] = mgp_model_vector (k);
  f = markov_model_sampler (model, theta, zeros (0, 1), zeros (0, 1), [], x, [], 1, opts.seed);
  y = f(:) + sqrt (0.1) * randn (n, 1);
  t0 = tic ();
  kfit = mgp_fit (x, y, mgp_kernel ('matern32'));
  fit_seconds = toc (t0);
  t0 = tic ();
  [ks, stats] = mgp_mcmc (x, y, mgp_kernel ('matern32'), 'start', kfit, 'chains', opts.chains, ...
                          'draws', opts.draws, 'warmup', opts.warmup, 'parallel', opts.workers, ...
                          'seed', opts.seed);
  seconds = toc (t0);
  if (exist ('OCTAVE_VERSION', 'builtin'))
    cores = nproc ();
  else
    cores = maxNumCompThreads ();
  end
  fprintf ('mgp_mcmc on %d points (matern32 + noise): %d chains of %d draws after %d warm-up\n', ...
           n, opts.chains, opts.draws, opts.warmup);
  fprintf ('  %.1f s on %d workers (%s; %d cores here), the fit for the start %.2f s apart\n', ...
           seconds, stats.run.workers, stats.run.mode, cores, fit_seconds);
  fprintf ('  %.2f evaluations a draw (%.0f in all), %.0f us each with the sampler''s own work\n', ...
           stats.evaluations_per_draw, stats.evaluations, ...
           1e6 * seconds * stats.run.workers / stats.evaluations);
  fprintf ('  step sizes %s, mean depth %.2f, %d divergent\n', mat2str (stats.stepsize, 3), ...
           mean (stats.depth(:)), stats.divergent);
  for j = 1:numel (stats.names)
    fprintf ('  %-14s mean %.5g sd %.3g R-hat %.4f ESS %.0f\n', stats.names{j}, stats.mean(j), ...
             stats.sd(j), stats.rhat(j), stats.ess(j));
  end
  if (nargout > 0)
    result = struct ('seconds', seconds, 'fit_seconds', fit_seconds, 'stats', stats, 'draws', ks);
  end
end
