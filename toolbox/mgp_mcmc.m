function [ks, stats] = mgp_mcmc (x, y, k, varargin)
  % [ks, stats] = mgp_mcmc (x, y, k)
  % [ks, stats] = mgp_mcmc (x, y, k, name, value, ...)
  %
  % Draws from the posterior of the free hyperparameters of the mgp_kernel k (and the noise
  % variance; a free noise term is added when k has none) given the targets y at the inputs x,
  % by the No-U-Turn sampler (the multinomial variant with the generalised no-U-turn criterion,
  % Hoffman and Gelman 2014, Betancourt 2017) on the exact gradient of markov_model_evidence.
  % The sampler moves in the logarithms of the free hyperparameters; its target is the log
  % evidence plus the log prior plus the log-Jacobian of the logarithm. The prior is the
  % kernel's (mgp_kernel's "prior" option, mgp_prior), and uniform in the logarithm for a
  % hyperparameter without one, inside a box: the bounds mgp_fit keeps to (each
  % hyperparameter's bounds as k gives them, a prior's support, else the fit's default bounds
  % from the data: variances from 1e-10 to 1e4 times the variance each part of the sum starts
  % with, length-scales from a hundredth of the smallest gap to a hundred times the span, ...).
  % The box is kept by rejection, not by a transform: a leapfrog step that leaves it has zero
  % density and ends the trajectory's growth there, as a divergence would (counted apart, as
  % stats.boundary). Inside the box the sampler sees the posterior itself, with no transform
  % to bend it near a bound, and the wide default box is seldom reached; a posterior that runs
  % into a bound shows as boundary hits. Targets may be NaN (left out); x need not be sorted.
  %
  % Each chain starts at mgp_fit's optimum (or at the option "start"), moved by a seeded
  % normal perturbation of 0.1 in each logarithm. Warm-up adapts the step size by dual
  % averaging towards a mean acceptance statistic of 0.8 ("acceptance"), and a diagonal mass
  % matrix from the draws' variances in windows of 25, 50, 100, ... draws after a first 75
  % (15 %, 75 % and the last 10 % of a warm-up under 150), regularised towards 1e-3.
  %
  % Options (name, value pairs; names in any case):
  %   "draws"       draws per chain after warm-up (default 1000)
  %   "warmup"      warm-up iterations per chain, discarded (default 1000; 0 is allowed)
  %   "chains"      number of chains (default 4)
  %   "seed"        whole number (default 1): every chain draws from streams of its own that
  %                 the seed and the chain's number fix, so that the same seed gives the same
  %                 draws bit for bit, serially or in parallel
  %   "start"       an mgp_kernel of the same form as k with every free value set: the start
  %                 in place of mgp_fit's optimum
  %   "maxdepth"    maximum tree depth (default 10: at most 1023 leapfrog steps a draw)
  %   "acceptance"  the mean acceptance statistic warm-up aims at (default 0.8; in (0, 1))
  %   "pointnoise"  per-point noise variances added to the sampled one, as in mgp_fit
  %   "likelihood"  an mgp_likelihood (or its name) for targets that are not Gaussian, with
  %                 "exposure" or "trials" as for mgp_fit: k holds no noise term, and the
  %                 target is the Laplace approximation's log evidence (markov_model_laplace,
  %                 with its exact gradient) plus the log prior, over the free
  %                 hyperparameters of k and then of the likelihood; the start mgp_fit's
  %                 optimum under the likelihood (with "start", the likelihood's own values,
  %                 which must then be set). ks.theta ends with the likelihood's values,
  %                 ks.likelihood is the likelihood at the start and ks.likelihood_at (i) that
  %                 of draw i; ks.at (i) is the kernel alone. Not with "pointnoise"
  %   "parallel"    true (default for more than one chain: a worker per core through
  %                 parcellfun of Octave's parallel package or MATLAB's parfor, when there),
  %                 false, or a number of workers
  %   "display"     "off" (default) or "iter" (or true): a progress line per chain at every
  %                 tenth of its iterations (in parallel, each chain's lines come when it
  %                 ends) and a summary table at the end
  %
  % ks: the draws, as a matrix and a way to the kernels (cheaper than a kernel per draw):
  %   ks.theta    draws x P, every hyperparameter in natural units in mgp_model_vector order
  %               (the fixed ones repeated), the chains one after another
  %   ks.chain    the chain of each row
  %   ks.lp       the log posterior density (up to a constant) of each row
  %   ks.names, ks.free   the P names and which are sampled
  %   ks.kernel   k with its noise term; ks.model its description for markov_model_*
  %   ks.at (i)   the kernel of draw i: mgp_set_values (ks.kernel, ks.theta(i, :)')
  % stats, per free hyperparameter (in stats.names order): mean, sd, quantiles (at
  % stats.probabilities, 2.5 % to 97.5 %) in natural units; rhat (rank-normalised split R-hat),
  % ess (bulk effective sample size, Vehtari et al. 2021) and mcse (sd / sqrt (ess)); and of
  % the run: divergent (after warm-up), divergent_warmup, boundary, depth, accept and
  % leapfrogs (draws x chains), stepsize and inverse_metric (per chain, as adapted),
  % evaluations (of the evidence, warm-up included), evaluations_per_draw, start (the kernel
  % the chains started from), seconds and run (mode, workers). Warnings: mgp_mcmc:divergent
  % when any draw after warm-up diverged, mgp_mcmc:rhat when an R-hat exceeds 1.01,
  % mgp_mcmc:ess when a bulk ESS is below 100 per chain, mgp_mcmc:treedepth when draws hit the
  % maximum depth. Bad arguments are refused before any sampling (identifiers
  % markovgp:mgp_mcmc:<argument or option>).
  %
  % Example:
  %   x = sort (100 * rand (300, 1));  y = sin (x / 5) + 0.2 * randn (300, 1);
  %   [ks, stats] = mgp_mcmc (x, y, mgp_kernel ("matern32"), "draws", 500, "warmup", 500);
  %   [stats.mean, stats.sd, stats.rhat, stats.ess]    % ell, s2, noise
  %   k7 = ks.at (7);                                   % the kernel of the 7th draw
  %
  % See also MGP_FIT, MGP_EVIDENCE, MGP_KERNEL, MARKOV_MODEL_EVIDENCE.

  if (nargin < 3)
    fail ('usage', 'usage: [ks, stats] = mgp_mcmc (x, y, k, name, value, ...) with k an mgp_kernel');
  end
  timer = tic ();
  opts = options (varargin);
  if (~ isempty (opts.likelihood))
    [ks, stats] = likelihood_chains (x, y, k, opts, timer);
    return;
  end
  try
    [x, y, pointvar] = mgp_kernel_data ('mgp_mcmc', x, y, opts.pointnoise);
  catch err
    what = regexp (err.message, '^mgp_mcmc: (x|y|pointnoise)', 'tokens', 'once');
    if (isempty (what))
      rethrow (err);
    end
    fail (what{1}, '%s', err.message(11:end));
  end
  if (~ any (~ isnan (y)))
    fail ('y', 'there are no targets: y is empty or all NaN');
  end
  if (~ isa (k, 'mgp_kernel'))
    fail ('k', 'k must be an mgp_kernel, not %s', mgp_describe (k));
  end
  if (~ mgp_has_noise (k))
    k = k + mgp_kernel ('noise');
  end
  try
    [model, theta, free, ~, ~, names, ~, priors] = mgp_model_vector (k);
  catch err
    fail ('k', '%s', regexprep (err.message, '^mgp_kernel: ', ''));
  end
  fi = find (free);
  if (isempty (fi))
    fail ('k', 'the kernel has nothing free to sample: every hyperparameter and the noise are fixed');
  end
  if (~ isempty (opts.start))
    theta = start_values (opts.start, model, theta, fi);
    start = mgp_set_values (k, theta);
    % The box of a fit from the data (its default bounds, a prior's support), without fitting.
    quiet = warning ('off', 'all');
    [~, ~, info] = mgp_fit (x, y, k, 'maxiter', 0, 'laplace', false, 'pointnoise', pointvar);
    warning (quiet);
  else
    [start, ~, info] = mgp_fit (x, y, k, 'pointnoise', pointvar);
    [~, theta] = mgp_model_vector (start);
  end
  lower = info.lower;
  upper = info.upper;
  % The box widens to hold the start, as the fit's default bounds do.
  lower(fi) = min (lower(fi), theta(fi));
  upper(fi) = max (upper(fi), theta(fi));

  problem = struct ('model', held_orders (model, theta, x, y, pointvar), 'theta', theta, ...
                    'free', fi, 'zlower', log (lower(fi)), 'zupper', log (upper(fi)), ...
                    'pointvar', pointvar, 'prior', {priors(fi)}, 'code', [], 'extra', []);
  run = struct ('z0', log (theta(fi)), 'jitter', 0.1, 'draws', opts.draws, ...
                'warmup', opts.warmup, 'maxdepth', opts.maxdepth, 'delta', opts.acceptance, ...
                'seed', opts.seed, 'display', opts.display);
  [results, how] = run_chains (x, y, problem, run, opts);
  [ks, stats] = assemble (results, model, theta, fi, names, k, start, opts);
  stats.run = how;
  stats.seconds = toc (timer);
  report (stats, opts);
end

function [ks, stats] = likelihood_chains (x, y, k, opts, timer)
  % mgp_mcmc under a likelihood that is not Gaussian: the chains on the Laplace evidence over
  % the kernel's free hyperparameters and the likelihood's.
  lik = opts.likelihood;
  if (strcmp (lik.name, 'gaussian'))
    fail ('likelihood', 'the gaussian likelihood is the noise term: give k a noise term in its place');
  end
  if (~ isa (k, 'mgp_kernel'))
    fail ('k', 'k must be an mgp_kernel, not %s', mgp_describe (k));
  end
  if (mgp_has_noise (k))
    fail ('noise', 'the %s likelihood takes the place of the noise: give k no noise term', lik.name);
  end
  [lik, x, y, extra] = mgp_likelihood_data ('mgp_mcmc', lik, x, y, opts.given, true);
  if (~ any (~ isnan (y)))
    fail ('y', 'there are no targets: y is empty or all NaN');
  end
  try
    [model, theta, free, ~, ~, names, ~, priors] = mgp_model_vector (k);
  catch err
    fail ('k', '%s', regexprep (err.message, '^mgp_kernel: ', ''));
  end
  nk = numel (theta) - 1;
  lik_priors = cell (numel (lik.values), 1);
  if (isfield (lik, 'priors') && numel (lik.priors) == numel (lik.values))
    lik_priors = lik.priors(:);
  end
  theta = [theta(1:nk); lik.values];
  free = [free(1:nk); lik.free];
  names = [names(1:nk); strcat([lik.name, '.'], lik.pnames)];
  priors = [priors(1:nk); lik_priors];
  fi = find (free);
  if (isempty (fi))
    fail ('k', 'nothing is free to sample: every hyperparameter of the kernel and the likelihood is fixed');
  end
  fit_args = [{'likelihood', lik}, extra_args(opts.given)];
  if (~ isempty (opts.start))
    if (mgp_has_noise (opts.start))
      fail ('start', 'start must be a kernel of the same form as k, with no noise term under a likelihood');
    end
    t = start_values (opts.start, model, [theta(1:nk); 1], fi(fi <= nk));
    theta(1:nk) = t(1:nk);
    if (any (isnan (theta)))
      fail ('likelihood', 'with "start" every value of the likelihood must be set');
    end
    start = mgp_set_values (k, [theta(1:nk); NaN]);
    quiet = warning ('off', 'all');
    [~, ~, info] = mgp_fit (x, y, start, 'maxiter', 0, 'laplace', false, fit_args{:});
    warning (quiet);
  else
    [start, ~, info] = mgp_fit (x, y, k, fit_args{:});
    [~, tk] = mgp_model_vector (start);
    theta = [tk(1:nk); info.likelihood.values];
  end
  lower = info.lower; upper = info.upper;
  lower(fi) = min (lower(fi), theta(fi));
  upper(fi) = max (upper(fi), theta(fi));
  held = held_orders (model, [theta(1:nk); 1], x, zeros (size (y)), []);
  problem = struct ('model', held, 'theta', theta, 'free', fi, 'zlower', log (lower(fi)), ...
                    'zupper', log (upper(fi)), 'pointvar', [], 'prior', {priors(fi)}, ...
                    'code', lik.code, 'extra', extra);
  problem.method = mgp_laplace_options (lik);
  run = struct ('z0', log (theta(fi)), 'jitter', 0.1, 'draws', opts.draws, ...
                'warmup', opts.warmup, 'maxdepth', opts.maxdepth, 'delta', opts.acceptance, ...
                'seed', opts.seed, 'display', opts.display);
  [results, how] = run_chains (x, y, problem, run, opts);
  [ks, stats] = assemble (results, model, theta, fi, names, k, start, opts);
  lik.values = theta(nk + 1:end);
  all_theta = ks.theta;
  ks.at = @(i) mgp_set_values (k, [all_theta(i, 1:nk)'; NaN]);
  ks.likelihood = lik;
  ks.likelihood_at = @(i) setfield (lik, 'values', all_theta(i, nk + 1:end)');
  stats.run = how;
  stats.seconds = toc (timer);
  report (stats, opts);
end

function args = extra_args (given)
  args = {};
  for f = {'exposure', 'trials'}
    if (isfield (given, f{1}))
      args = [args, f(1), {given.(f{1})}];
    end
  end
end

function fail (what, varargin)
  % An error of mgp_mcmc, identified by the argument or option at fault.
  error (struct ('message', ['mgp_mcmc: ', sprintf(varargin{:})], ...
                 'identifier', ['markovgp:mgp_mcmc:', what]));
end

function opts = options (args)
  names = {'draws', 'warmup', 'chains', 'seed', 'start', 'maxdepth', 'acceptance', ...
           'pointnoise', 'parallel', 'display', 'likelihood', 'exposure', 'trials'};
  opts = struct ('draws', 1000, 'warmup', 1000, 'chains', 4, 'seed', 1, 'start', [], ...
                 'maxdepth', 10, 'acceptance', 0.8, 'pointnoise', [], 'parallel', [], ...
                 'display', false, 'likelihood', [], 'given', struct ());
  if (mod (numel (args), 2) ~= 0)
    fail ('options', 'options must come in name, value pairs (options: %s)', strjoin (names, ', '));
  end
  for i = 1:2:numel (args)
    [ok, name] = mgp_is_text (args{i});
    if (~ ok)
      fail ('options', 'expected an option name, not %s (options: %s)', ...
            mgp_describe (args{i}), strjoin (names, ', '));
    end
    j = find (strcmpi (name, names), 1);
    if (isempty (j))
      fail ('options', 'unknown option "%s" (options: %s)', name, strjoin (names, ', '));
    end
    opts.(names{j}) = args{i + 1};
    if (any (strcmp (names{j}, {'likelihood', 'exposure', 'trials'})))
      opts.given.(names{j}) = args{i + 1};
    end
  end
  if (~ isempty (opts.likelihood))
    opts.likelihood = mgp_likelihood_arg ('mgp_mcmc', opts.likelihood);
    if (~ isempty (opts.pointnoise))
      fail ('pointnoise', 'the %s likelihood takes the place of the noise: no "pointnoise"', opts.likelihood.name);
    end
  elseif (isfield (opts.given, 'exposure') || isfield (opts.given, 'trials'))
    fail ('likelihood', '"exposure" and "trials" are for a likelihood: give "likelihood"');
  end
  opts.draws = checked ('draws', opts.draws, 'count', 1);
  opts.warmup = checked ('warmup', opts.warmup, 'count', 0);
  opts.chains = checked ('chains', opts.chains, 'count', 1);
  opts.seed = checked ('seed', opts.seed, 'seed');
  opts.maxdepth = checked ('maxdepth', opts.maxdepth, 'count', 1);
  if (opts.maxdepth > 30)
    fail ('maxdepth', 'maxdepth must be at most 30 (2^30 leapfrog steps a draw), not %d', opts.maxdepth);
  end
  a = opts.acceptance;
  if (~ (isa (a, 'double') && isreal (a) && isscalar (a) && a > 0 && a < 1))
    fail ('acceptance', 'acceptance must be a number between 0 and 1, not %s', mgp_describe (a));
  end
  opts.display = display_option (opts.display);
  opts.parallel = parallel_option (opts.parallel, opts.chains);
  if (~ (isempty (opts.start) || isa (opts.start, 'mgp_kernel')))
    fail ('start', 'start must be an mgp_kernel, not %s', mgp_describe (opts.start));
  end
end

function v = checked (name, v, varargin)
  try
    v = mgp_check_scalar ('mgp_mcmc', name, v, varargin{:});
  catch err
    fail (name, '%s', err.message(11:end));
  end
end

function d = display_option (d)
  [ok, s] = mgp_is_text (d);
  if (ok && any (strcmpi (s, {'off', 'iter'})))
    d = strcmpi (s, 'iter');
  elseif (~ ok && (islogical (d) || isa (d, 'double')) && isreal (d) && isscalar (d) ...
          && (d == 0 || d == 1))
    d = logical (d);
  else
    fail ('display', 'display must be "off" or "iter" (or true or false), not %s', mgp_describe (d));
  end
end

function w = parallel_option (v, chains)
  % The number of workers asked for: Inf for a worker per core.
  if (isempty (v))
    v = chains > 1;
  end
  if (islogical (v) && isscalar (v))
    w = 1 + (Inf - 1) * v;
  elseif (isa (v, 'double') && isreal (v) && isscalar (v) && v >= 0 && v == fix (v))
    w = max (v, 1);
  else
    fail ('parallel', 'parallel must be true, false or a number of workers, not %s', mgp_describe (v));
  end
end

function theta = start_values (kstart, model, theta, fi)
  % The start's values, its form checked against k's.
  if (~ mgp_has_noise (kstart))
    kstart = kstart + mgp_kernel ('noise', theta(end));
  end
  [m, t] = mgp_model_vector (kstart);
  if (~ isequal (m, model) || numel (t) ~= numel (theta))
    fail ('start', 'start must be a kernel of the same form as k (the same leaves, sums and products)');
  end
  if (any (isnan (t(fi))))
    fail ('start', 'start must set every free value (NaN in %d of them)', nnz (isnan (t(fi))));
  end
  theta(fi) = t(fi);
  if (any (isnan (theta)))
    fail ('k', 'every fixed value of k must be set (a NaN value is fixed)');
  end
end

function model = held_orders (model, theta, x, y, pointvar)
  % The description with each automatic approximation's order held at the one chosen at the
  % start: orders chosen afresh at every step would make the density jump as they change, and
  % a Hamiltonian trajectory needs it smooth. The rows of the description holding the order of
  % a squared exponential, rational quadratic or periodic leaf are those after their codes.
  nodes = 1:2:numel (model) - 1;
  at = nodes(ismember (model(nodes), [5, 6, 7])) + 1;
  if (isempty (at))
    return;
  end
  try
    [~, ~, approx] = markov_model_evidence (model, theta, x, y, pointvar);
  catch err
    mgp_own_error ('mgp_mcmc', err);
  end
  model(at) = approx(:, 1);
end

function [results, how] = run_chains (x, y, problem, run, opts)
  % Each chain alone and the same way wherever it runs: serially here, or on the many-series
  % machinery's workers (which capture what a chain prints and replay it when it ends).
  n = opts.chains;
  if (n > 1 && opts.parallel > 1)
    xs = repmat ({x}, n, 1);
    ys = repmat ({y}, n, 1);
    numbers = num2cell ((1:n)');
    [outs, how] = mgp_many ('mgp_mcmc_chain', 1, ...
                            {xs, ys, numbers, problem, run, 'parallel', opts.parallel});
    results = [outs{:}];
    how = rmfield (how, 'seconds');
    return;
  end
  results = cell (1, n);
  for c = 1:n
    results{c} = mgp_mcmc_chain (x, y, c, problem, run);
  end
  results = [results{:}];
  how = struct ('mode', 'serial', 'workers', 1);
end

function [ks, stats] = assemble (results, model, theta, fi, names, k, start, opts)
  n = opts.draws;
  m = opts.chains;
  d = numel (fi);
  z = zeros (n, m, d);
  for c = 1:m
    z(:, c, :) = reshape (results(c).z, n, 1, d);
  end
  t = exp (z);
  all_theta = repmat (theta(:)', n * m, 1);
  all_theta(:, fi) = reshape (t, n * m, d);
  ks = struct ('theta', all_theta, 'chain', reshape (repmat (1:m, n, 1), [], 1), ...
               'lp', vertcat (results.lp), 'names', {names}, 'free', false (numel (theta), 1), ...
               'kernel', k, 'model', model);
  ks.free(fi) = true;
  ks.at = @(i) mgp_set_values (k, all_theta(i, :)');
  [rhat, ess] = mgp_mcmc_diagnostics (z);
  flat = reshape (t, n * m, d);
  probabilities = [0.025, 0.25, 0.5, 0.75, 0.975];
  sd = std (flat, 0, 1)';
  stats = struct ('names', {names(fi)}, 'mean', mean (flat, 1)', 'sd', sd, ...
                  'quantiles', quantiles (flat, probabilities), ...
                  'probabilities', probabilities, 'rhat', rhat, 'ess', ess, ...
                  'mcse', sd ./ sqrt (ess));
  per_draw = @(f) reshape ([results.(f)], n, m);
  stats.divergent = nnz (per_draw ('divergent'));
  stats.divergent_warmup = sum ([results.divergent_warmup]);
  stats.boundary = nnz (per_draw ('boundary'));
  stats.depth = per_draw ('depth');
  stats.accept = per_draw ('accept');
  stats.leapfrogs = per_draw ('leapfrogs');
  stats.stepsize = [results.stepsize];
  stats.inverse_metric = [results.inverse_metric];
  stats.evaluations = sum ([results.evaluations]);
  stats.evaluations_per_draw = stats.evaluations / (m * (n + opts.warmup));
  stats.maxdepth_hits = nnz (stats.depth >= opts.maxdepth);
  stats.start = start;
end

function q = quantiles (v, p)
  % Per column of v, at the probabilities p: linear between order statistics, at (n - 1) p + 1.
  [n, d] = size (v);
  s = sort (v, 1);
  h = (n - 1) * p + 1;
  lo = floor (h);
  hi = min (lo + 1, n);
  w = h - lo;
  q = zeros (d, numel (p));
  for j = 1:d
    q(j, :) = s(lo, j)' .* (1 - w) + s(hi, j)' .* w;
  end
end

function report (stats, opts)
  if (opts.display)
    fprintf ('%-24s %12s %12s %12s %12s %8s %8s\n', 'hyperparameter', 'mean', 'sd', '2.5%', ...
             '97.5%', 'R-hat', 'ESS');
    for j = 1:numel (stats.names)
      fprintf ('%-24s %12.5g %12.5g %12.5g %12.5g %8.4f %8.0f\n', stats.names{j}, ...
               stats.mean(j), stats.sd(j), stats.quantiles(j, 1), stats.quantiles(j, end), ...
               stats.rhat(j), stats.ess(j));
    end
    fprintf ('%d chains of %d draws after %d warm-up in %.2f s, %.1f evaluations a draw, %d divergent\n', ...
             opts.chains, opts.draws, opts.warmup, stats.seconds, stats.evaluations_per_draw, ...
             stats.divergent);
  end
  if (stats.divergent > 0)
    warning ('mgp_mcmc:divergent', ['mgp_mcmc: %d of %d transitions after warm-up diverged: ' ...
             'the draws may miss part of the posterior (a longer warm-up or a higher ' ...
             '"acceptance" takes smaller steps)'], stats.divergent, numel (stats.depth));
  end
  bad = find (stats.rhat > 1.01);
  if (~ isempty (bad))
    warning ('mgp_mcmc:rhat', 'mgp_mcmc: R-hat above 1.01 (the chains disagree) for %s', ...
             listed (stats.names(bad), stats.rhat(bad)));
  end
  low = find (stats.ess < 100 * opts.chains);
  if (~ isempty (low))
    warning ('mgp_mcmc:ess', 'mgp_mcmc: bulk effective sample size below %d for %s: draw more', ...
             100 * opts.chains, listed (stats.names(low), stats.ess(low)));
  end
  if (stats.maxdepth_hits > 0)
    warning ('mgp_mcmc:treedepth', ['mgp_mcmc: %d draws stopped at the maximum tree depth %d ' ...
             '(raise "maxdepth")'], stats.maxdepth_hits, opts.maxdepth);
  end
end

function s = listed (names, values)
  parts = cell (1, numel (names));
  for i = 1:numel (names)
    parts{i} = sprintf ('%s (%.4g)', names{i}, values(i));
  end
  s = strjoin (parts, ', ');
end
