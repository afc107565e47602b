function [kfit, nlml, info] = mgp_fit_kernel (x, y, k, varargin)
  % [kfit, nlml, info] = mgp_fit_kernel (x, y, k, name, value, ...)
  %
  % mgp_fit on an mgp_kernel: fits every free hyperparameter of k and the noise variance (a
  % free noise term is added when k has none) by quasi-Newton on the exact gradient of
  % markov_model_evidence, in the logarithms of the hyperparameters, inside the bounds. Values
  % left unset (NaN) start from the data: variances from the variance of the targets shared
  % among the parts of the outer sum, periods from the highest peaks of the periodogram, the
  % length-scales by a coarse scan of the evidence, and then the noise variance by a scan.
  % With priors on the hyperparameters it maximises the log evidence plus the log prior of the
  % free log hyperparameters (MAP); the Laplace approximation about the optimum follows.
  % With "likelihood" the evidence is markov_model_laplace's, the likelihood's hyperparameters
  % fitted after the kernel's (in place of the noise), and starts taken from the targets on the
  % latent scale; info.likelihood holds the fitted likelihood.
  start = tic ();
  given = mgp_options ('mgp_fit', {'display', 'maxiter', 'gtol', 'restarts', 'seed', ...
                                   'pointnoise', 'laplace', 'likelihood', 'exposure', ...
                                   'trials'}, varargin);
  opts = struct ('display', false, 'maxiter', 200, 'gtol', 1e-9, 'restarts', 0, 'seed', 1, ...
                 'pointnoise', [], 'laplace', true);
  names = fieldnames (given);
  for i = 1:numel (names)
    opts.(names{i}) = given.(names{i});
  end
  opts.display = display_option (opts.display);
  opts.maxiter = mgp_check_scalar ('mgp_fit', 'maxiter', opts.maxiter, 'count');
  opts.restarts = mgp_check_scalar ('mgp_fit', 'restarts', opts.restarts, 'count');
  opts.seed = mgp_check_scalar ('mgp_fit', 'seed', opts.seed, 'seed');
  opts.gtol = mgp_check_scalar ('mgp_fit', 'gtol', opts.gtol, 'positive');
  opts.laplace = mgp_check_scalar ('mgp_fit', 'laplace', opts.laplace, 'flag');

  lik = [];
  if (isfield (given, 'likelihood'))
    [lik, x, y, pointvar] = likelihood_data (x, y, k, given);
  else
    [x, y, pointvar] = mgp_kernel_data ('mgp_fit', x, y, opts.pointnoise);
  end
  obs = ~ isnan (y);
  if (~ any (obs))
    error ('markovgp:mgp_fit:data', 'mgp_fit: there are no targets to fit');
  end
  try
    if (~ mgp_has_noise (k) && isempty (lik))
      k = k + mgp_kernel ('noise');
    end
    [model, theta, free, lower, upper, pnames, kinds, priors] = mgp_model_vector (k);
  catch err
    mgp_own_error ('mgp_fit', err);
  end
  nk = numel (theta) - 1;                % the kernel's own hyperparameters
  if (~ isempty (lik))
    [theta, free, lower, upper, pnames, kinds, priors] = likelihood_vector (lik, nk, theta, free, ...
                                                                          lower, upper, pnames, kinds, priors);
  end
  has_prior = ~ cellfun (@isempty, priors);
  % The start and a first round of the fit take the approximate kernels at a coarse tolerance
  % (1e-3 where theirs is finer), whose states are a fraction of the size: only the last round
  % needs the kernels to the tolerance they name.
  coarse = coarse_model (model);
  nle = @(t) evidence_only (coarse, t, x, y, pointvar);
  % The approximations are checked once, at the end: not at every evaluation on the way.
  quiet = warning ('off', 'markovgp:approximation');
  restore = onCleanup (@() warning (quiet));

  % What the data say: the targets' level and spread, the span and the gaps of the inputs.
  yo = latent_targets (lik, y(obs), pointvar, obs);
  level = mean (yo);
  vy = var (yo, 1);
  if (~ (vy > 0))
    vy = max (mean (yo .^ 2), 1);
  end
  xo = x(obs);
  span = xo(end) - xo(1);
  gaps = diff (x);
  gaps = gaps(gaps > 0);
  if (isempty (gaps) || ~ (span > 0))
    span = 1; mingap = 1; medgap = 1;
  else
    mingap = min (gaps); medgap = median (gaps);
  end

  % Start and default bounds, by what each hyperparameter is; share is the variance each part
  % of the tree starts with.
  share = shares (model, nk, vy);
  share(nk + 1:numel (theta)) = vy;
  [init, lo, up] = defaults (kinds, share, level, vy, span, mingap, ...
                             isnumeric (pointvar) && ~ isempty (pointvar));
  init(strcmp (kinds, 'dispersion')) = dispersion_start (y(obs), pointvar, obs);
  unset = isnan (theta);
  theta(unset) = init(unset);
  % Default bounds widen to hold a value the caller set; the caller's own bounds hold.
  is = isnan (lower); lower(is) = min (lo(is), theta(is));
  is = isnan (upper); upper(is) = max (up(is), theta(is));
  [lower, upper] = prior_bounds (priors, lower, upper);
  theta = min (max (theta, lower), upper);
  % Every later evaluation counts a failure as +Inf (a step too far): a kernel the engine refuses
  % at its start is reported now, under mgp_fit's name.
  try
    model_evidence (model, theta, x, y, pointvar);
  catch err
    mgp_own_error ('mgp_fit', err);
  end
  evals = 1;

  % Periods (and oscillator frequencies) from the periodogram's highest peaks.
  wanted = find (unset & (strcmp (kinds, 'period') | strcmp (kinds, 'omega0')));
  if (~ isempty (wanted))
    f = periodogram_peaks (xo, yo - level, numel (wanted), span, medgap);
    for i = 1:min (numel (f), numel (wanted))
      j = wanted(i);
      if (strcmp (kinds{j}, 'period'))
        theta(j) = 1 / f(i);
      else
        theta(j) = 2 * pi * f(i);
      end
    end
  end
  % What was read off the data is not needed again: at 10^6 points these are a third of what
  % the fit holds besides the data.
  clear ('xo', 'yo', 'gaps');

  % Length-scales by a coarse scan of the evidence, one at a time, then the noise variance;
  % twice, since the best length-scale depends on the noise: at a large noise a smooth trend
  % wins, which is a local optimum a fit does not leave (the CO2 series with one Matern).
  grid = logspace (log10 (3 * medgap), log10 (span), 9);
  fnow = NaN;      % the -log evidence at theta, once a scan has found it
  for pass = 1:2
    for j = find (unset & strcmp (kinds, 'ell'))'
      [theta(j), ne, fnow] = scan (nle, theta, j, grid(grid >= lower(j) & grid <= upper(j)), fnow);
      evals = evals + ne;
    end
    j = numel (theta);
    if (unset(j) && strcmp (kinds{j}, 'noise'))
      [theta(j), ne, fnow] = scan (nle, theta, j, vy * [1e-4, 1e-3, 1e-2, 1e-1, 0.5], fnow);
      evals = evals + ne;
    end
  end
  theta = min (max (theta, lower), upper);

  % Quasi-Newton in the logarithms of the free hyperparameters.
  fi = find (free);
  z0 = log (theta(fi));
  zl = log (lower(fi));
  zu = log (upper(fi));
  report = [];
  if (opts.display)
    fprintf ('%5s %6s %17s %10s\n', 'iter', 'evals', '-log evidence', '|gradient|');
    report = @progress;
  end
  mopts = struct ('maxiter', opts.maxiter, 'gtol', opts.gtol, 'ftol', 1e-13, 'report', report, ...
                  'caller', 'mgp_fit', 'maxstep', 1, 'refresh', 3, ...
                  'polish', opts.laplace && opts.maxiter > 0, 'names', {pnames(fi)});
  pr = priors(fi);
  start_evals = evals;
  [z, fpost, info, held] = two_rounds (model, coarse, z0, zl, zu, theta, fi, x, y, pointvar, ...
                                       mopts, pr);
  evals = evals + info.evaluations;
  % Seeded restarts from perturbed starts; the best fit is kept.
  state = opts.seed;
  for r = 1:opts.restarts
    [u, state] = normals (state, numel (z0));
    zr = min (max (z0 + u, zl), zu);
    [zz, ff, ii, hh] = two_rounds (model, coarse, zr, zl, zu, theta, fi, x, y, pointvar, ...
                                   mopts, pr);
    evals = evals + ii.evaluations;
    if (ff < fpost)
      z = zz; fpost = ff; info = ii; held = hh;
    end
  end
  if (~ isfield (info, 'laplace'))    % else the Newton steps from the coarse optimum ended the fit
    fun = @(zz) objective (zz, held, theta, fi, x, y, pointvar, pr);
    info.laplace = laplace_report (opts.laplace, fun, z, zl, zu, pnames(fi));
    evals = evals + 2 * numel (z) * opts.laplace;
    info.newton_steps = 0;
    if (opts.laplace && opts.maxiter > 0)    % "maxiter", 0 returns the start itself
      [z, fpost, info, ne] = newton_polish (fun, z, fpost, info, zl, zu, opts.gtol);
      evals = evals + ne;
    end
  end
  info.map = any (has_prior(fi));
  info.log_prior = mgp_log_prior (pr, z);
  nlml = fpost + info.log_prior;         % the objective less the prior: -log evidence
  info.log_evidence = -nlml;
  info.stderr = NaN (numel (theta), 1);
  info.stderr(fi) = exp (z) .* sqrt (diag (info.laplace.covariance));
  theta(fi) = exp (z);
  if (isempty (lik))
    kfit = mgp_set_values (k, theta);
  else
    kfit = mgp_set_values (k, [theta(1:nk); NaN]);
    info.likelihood = lik;
    info.likelihood.values = theta(nk + 1:end);
  end
  info.evaluations = evals;
  info.start_evaluations = start_evals;   % of the start's scans: the -log evidence alone
  info.restarts = opts.restarts;
  info.names = pnames;
  info.lower = lower;    % the bounds the fit kept to, in natural units
  info.upper = upper;
  [info.warnings, ids] = final_checks (model, theta, fi, lower, upper, pnames, x, y, pointvar);
  stopped = ~ info.converged;
  if (~ isempty (info.warnings))
    info.converged = false;    % an optimum of another kernel, or only of the bounds
    info.message = strjoin ([{info.message}, info.warnings(:)'], '; ');
  end
  info.seconds = toc (start);
  if (opts.display)
    fprintf ('%s after %d iterations and %d evaluations (%.2f s): -log evidence %.10g\n', ...
             info.message, info.iterations, info.evaluations, info.seconds, nlml);
  end
  if (stopped)
    warning ('mgp_fit:notconverged', 'mgp_fit: stopped without converging (%s)', info.message);
  end
  for i = 1:numel (info.warnings)
    warning (ids{i}, 'mgp_fit: %s', info.warnings{i});
  end
end

function [notes, ids] = final_checks (model, theta, fi, lower, upper, pnames, x, y, pointvar)
  % What keeps the end of a fit from being an optimum of the kernel it names: a free
  % hyperparameter held at a bound, an approximation farther from its kernel than its tolerance.
  notes = {}; ids = {};
  near = @(a, b) abs (log (a) - log (b)) <= 1e-8;
  for j = fi(:)'
    if (near (theta(j), lower(j)) || near (theta(j), upper(j)))
      side = 'lower';
      if (near (theta(j), upper(j)))
        side = 'upper';
      end
      notes{end + 1} = sprintf ('%s = %.6g is at its %s bound', pnames{j}, theta(j), side);
      ids{end + 1} = 'mgp_fit:atbound';
    end
  end
  try
    [~, ~, approx] = model_evidence (model, theta, x, y, pointvar);
  catch
    return;  % the evaluation's failure is the fit's own report
  end
  [codes, units] = approximate_leaves (pnames);
  for i = find (approx(:, 2) > approx(:, 3))'
    text = sprintf (['%s at %s is %.2g (relative to its variance) from the kernel it ', ...
                     'names, above the tolerance %.2g'], codes{i}, ...
                    order_text (approx(i, 1), units{i}), approx(i, 2), approx(i, 3));
    if (approx(i, 4) > 0)
      text = sprintf ('%s (%s would meet it)', text, order_text (approx(i, 4), units{i}));
    else
      text = [text, ' (no order meets it: bound the hyperparameters)'];
    end
    notes{end + 1} = text;
    ids{end + 1} = 'mgp_fit:approximation';
  end
end

function s = order_text (n, unit)
  if (strcmp (unit, 'order'))
    s = sprintf ('order %d', n);
  elseif (strcmp (unit, 'terms') && n >= 1e8)
    % Orders graded over the terms: n 10^8 + slopes 10^6 .. 10^7 + M 10^4 + the graded run.
    s = sprintf ('%d terms of orders up to %d', mod (floor (n / 1e4), 100), floor (n / 1e8));
  elseif (strcmp (unit, 'terms'))
    % M terms, or 100 n + M: M terms of squared-exponential order n (6 by default).
    s = sprintf ('%d terms of order %d', mod (n, 100), max (floor (n / 100), 6 * (n < 100)));
  else
    s = sprintf ('%d %s', n, unit);
  end
end

function [names, units] = approximate_leaves (pnames)
  % The approximate leaves in prefix order, by the labels of their hyperparameters' names
  % ("sqexp_2" for the second squared exponential), with the name of their order.
  labels = regexprep (pnames(:)', '\..*$', '');
  [~, first] = unique (labels, 'first');
  labels = labels(sort (first));
  kinds = regexprep (labels, '_\d+$', '');
  ordered = approximate_kernels ();
  [keep, at] = ismember (kinds, {ordered.name});
  names = labels(keep);
  units = {ordered(at(keep)).order};
end

function kernels = approximate_kernels ()
  % The rows of the table of kernels whose kernels take an approximation order.
  kernels = markov_model_kernels ();
  kernels = kernels(~ cellfun (@isempty, {kernels.order}));
end

function [z, f, info] = minimize (fun, z0, zl, zu, mopts)
  if (isempty (z0))
    z = z0; [f, ~] = fun (z0);
    info = struct ('iterations', 0, 'evaluations', 1, 'converged', true, ...
                   'message', 'nothing to fit');
    return;
  end
  [z, f, info] = mgp_minimize (fun, z0, zl, zu, mopts);
end

function d = display_option (d)
  [ok, s] = mgp_is_text (d);
  flag = (islogical (d) || isa (d, 'double')) && isreal (d) && isscalar (d) && (d == 0 || d == 1);
  if (ok && any (strcmpi (s, {'off', 'iter'})))
    d = strcmpi (s, 'iter');
  elseif (~ ok && flag)
    d = logical (d);
  else
    error ('markovgp:mgp_fit:display', 'mgp_fit: display must be "off" or "iter" (or true or false), not %s', mgp_describe (d));
  end
end

function f = evidence_only (model, theta, x, y, pointvar)
  try
    f = model_evidence (model, theta, x, y, pointvar);
  catch
    f = Inf;
  end
  if (~ isfinite (f))
    f = Inf;
  end
end

function varargout = model_evidence (model, theta, x, y, pointvar)
  % The -log evidence and its gradient: of Gaussian noise (pointvar the per-point variances),
  % or the Laplace approximation's under a likelihood (pointvar a struct of its code and
  % extra), which reports no approximation orders: the fit then holds none fixed. The Laplace
  % evidence starts its Newton iteration from the mode of the last evaluation with a gradient
  % (pointvar.modes, a handle shared by the whole fit): some four smoother passes where
  % without a start it takes six or more.
  varargout = cell (1, max (nargout, 1));
  if (~ isstruct (pointvar))
    [varargout{:}] = markov_model_evidence (model, theta, x, y, pointvar);
  elseif (nargout > 2)
    error ('markovgp:mgp_fit:orders', 'mgp_fit: the Laplace evidence reports no approximation orders');
  else
    start = [];
    if (isKey (pointvar.modes, 'mean'))
      start = pointvar.modes('mean');
    end
    if (nargout < 2)
      varargout{1} = markov_model_laplace (model, theta, x, y, pointvar.code, pointvar.extra, start, ...
                                           pointvar.method{:});
    else
      [nle, grad, latent] = markov_model_laplace (model, theta, x, y, pointvar.code, pointvar.extra, start, ...
                                                  pointvar.method{:});
      pointvar.modes('mean') = latent;
      varargout = {nle, grad};
    end
  end
end

function [lik, x, y, data] = likelihood_data (x, y, k, given)
  % The likelihood, the sorted data and what the Laplace evidence takes in place of pointvar.
  lik = mgp_likelihood_arg ('mgp_fit', given.likelihood);
  if (isfield (given, 'pointnoise') || (isa (k, 'mgp_kernel') && mgp_has_noise (k)))
    error ('markovgp:mgp_fit:noise', 'mgp_fit: the %s likelihood holds the noise: give k no noise term and no "pointnoise"', ...
           lik.name);
  end
  [lik, x, y, extra] = mgp_likelihood_data ('mgp_fit', lik, x, y, given, true);
  data = struct ('code', lik.code, 'extra', extra, 'modes', containers.Map ());
  data.method = mgp_laplace_options (lik);
end

function [theta, free, lower, upper, pnames, kinds, priors] = likelihood_vector (lik, nk, theta, free, lower, upper, pnames, kinds, priors)
  % The kernel's hyperparameters, then the likelihood's in place of the noise variance.
  np = numel (lik.values);
  theta = [theta(1:nk); lik.values];
  free = [free(1:nk); lik.free];
  lower = [lower(1:nk); lik.lower];
  upper = [upper(1:nk); lik.upper];
  pnames = [pnames(1:nk); strcat([lik.name, '.'], lik.pnames)];
  own = repmat ({'dispersion'}, np, 1);
  own(strcmp (lik.pnames, 's2n')) = {'noise'};
  own(strcmp (lik.pnames, 'sigma')) = {'tscale'};
  own(strcmp (lik.pnames, 'nu')) = {'dof'};
  kinds = [kinds(1:nk); own];
  own_priors = cell (np, 1);
  if (isfield (lik, 'priors') && numel (lik.priors) == np)   % one saved before priors has none
    own_priors = lik.priors(:);
  end
  priors = [priors(1:nk); own_priors];
end

function z = latent_targets (lik, y, data, obs)
  % The targets on the scale of the latent function, for the starts: log rates for counts,
  % log odds for labels and successes, with half a count added so that zeros stay finite.
  z = y;
  if (isempty (lik) || any (strcmp (lik.name, {'gaussian', 'studentt'})))
    return;
  end
  n = ones (size (y));
  if (~ isempty (data.extra))
    n = data.extra(obs);
  end
  switch (lik.name)
    case {'poisson', 'negbinomial'}
      z = log ((y + 0.5) ./ n);
    otherwise
      z = log ((y + 0.5) ./ (n - y + 0.5));
  end
end

function r = dispersion_start (y, data, obs)
  % The negative binomial's dispersion by the moments of the rates, var = m + m^2 / r.
  r = 1;
  if (~ isstruct (data) || numel (y) < 2)
    return;
  end
  e = ones (size (y));
  if (~ isempty (data.extra))
    e = data.extra(obs);
  end
  m = mean (y ./ e);
  v = var (y ./ e, 1);
  if (v > m && m > 0)
    r = min (max (m ^ 2 / (v - m), 1e-2), 1e4);
  else
    r = 1e4;
  end
end

function [f, g] = objective (z, model, theta, fi, x, y, pointvar, pr)
  % -log evidence - log prior of the free log hyperparameters z, and its gradient in z.
  p = exp (z);
  theta(fi) = p;
  try
    [f, gt] = model_evidence (model, theta, x, y, pointvar);
    g = gt(fi) .* p;
  catch
    f = Inf; g = zeros (size (z));
    return;
  end
  [lp, dlp] = mgp_log_prior (pr, z);
  f = f - lp;
  g = g - dlp;
end

function [lower, upper] = prior_bounds (priors, lower, upper)
  % The bounds within a log-uniform prior's support: the density is 0 outside, and a default
  % bound gives way to the prior's end.
  for j = find (~ cellfun (@isempty, priors(:)'))
    p = priors{j};
    if (strcmp (p.mgp_prior, 'loguniform'))
      lower(j) = max (lower(j), p.parameters(1));
      upper(j) = min (upper(j), p.parameters(2));
    end
  end
end

function r = laplace_report (wanted, fun, z, zl, zu, names)
  % The Laplace approximation of the posterior of the free log hyperparameters about the
  % optimum z of the objective fun: the Hessian by central differences of the exact gradient,
  % symmetrised, and its inverse. A hyperparameter at a bound is left out (its rows and columns
  % NaN): the optimum is there a corner, not a stationary point, so the Gaussian does not
  % hold for it. A Hessian that is not positive definite has no Gaussian: the covariance is
  % then all NaN and message says so.
  n = numel (z);
  r = struct ('names', {names(:)}, 'hessian', NaN (n), 'covariance', NaN (n), ...
              'atbound', false (n, 1), 'message', 'not computed ("laplace", false)');
  if (~ wanted)
    return;
  end
  r.atbound = abs (z - zl) <= 1e-8 | abs (z - zu) <= 1e-8;
  in = find (~ r.atbound);
  if (isempty (in))
    r.message = 'every free hyperparameter is at a bound: no Laplace approximation';
    return;
  end
  step = 1e-4;
  H = NaN (n);
  for j = in(:)'
    e = zeros (n, 1);
    e(j) = step;
    [fp, gp] = fun (z + e);
    [fm, gm] = fun (z - e);
    H(in, j) = (gp(in) - gm(in)) / (2 * step) + 0 * (fp + fm);   % NaN where one failed
  end
  Hin = (H(in, in) + H(in, in)') / 2;
  H(in, in) = Hin;
  r.hessian = H;
  if (~ all (isfinite (Hin(:))))
    r.message = 'the gradient is not finite about the optimum: no Laplace approximation';
    return;
  end
  % An eigenvalue within the differences' error of 0 is a flat direction, whatever its sign.
  ev = eig (Hin);
  [R, fail] = chol (Hin);
  if (fail || min (ev) <= 1e-9 * max (abs (ev)))
    r.message = 'the Hessian is not positive definite (not a maximum, or a flat direction): no Laplace approximation';
  else
    Ri = R \ eye (numel (in));
    r.covariance(in, in) = Ri * Ri';
    r.message = 'positive definite';
    if (any (r.atbound))
      r.message = sprintf ('positive definite; %s at a bound, left out (NaN)', strjoin (names(r.atbound), ', '));
    end
  end
end

function [z, f, info, evals] = newton_polish (fun, z, f, info, zl, zu, gtol)
  % Up to two Newton steps on the Laplace approximation's Hessian (central differences of the
  % exact gradient, about z), each kept only where it lowers both the objective (to its rounding
  % error) and the largest projected gradient entry. Quasi-Newton stops anywhere within its
  % gradient tolerance; these steps drive the gradient to its rounding error, so that fits from
  % different starts or by different optimisers end at the same optimum where it is well
  % determined. Directions of
  % curvature within the differences' error of 0 (a flat direction, such as a free scale times
  % a free variance) or below it, or too flat for the step along them to stay near, take no
  % step, and hyperparameters at a bound stay there.
  evals = 0;
  if (isempty (z) || ~ isfield (info, 'gradient'))
    return;
  end
  r = info.laplace;
  g = info.gradient;
  in = find (~ r.atbound);
  H = r.hessian(in, in);
  usable = ~ isempty (in) && all (isfinite (H(:)));
  saddle = true;
  if (usable)
    [V, lambda] = eig (H, 'vector');
    flat = 1e-9 * max (abs (lambda));
    saddle = any (lambda < -flat);
    keep = lambda > flat;
    V = V(:, keep); lambda = lambda(keep);
  end
  pg = max (abs (projected (z, g, zl, zu)));
  for step = 1:2 * usable
    % A direction whose own step goes far (more than 0.1 in z) is too flat for the quadratic
    % model: no step along it (the valley where two variances trade places).
    c = (V' * g(in)) ./ lambda;
    near = abs (c) <= 0.1;
    d = zeros (size (z));
    d(in) = -V(:, near) * c(near);
    zn = min (max (z + d, zl), zu);
    if (~ any (zn ~= z))
      break;
    end
    [fn, gn] = fun (zn);
    evals = evals + 1;
    pgn = max (abs (projected (zn, gn, zl, zu)));
    % Near the optimum the decrease is below the rounding error of f (its sum over the
    % points): a step counts as lowering it where it is no higher than that.
    if (~ (fn <= f + 1e-12 * (1 + abs (f)) && pgn < pg))
      break;
    end
    z = zn; f = fn; g = gn; pg = pgn;
    info.newton_steps = step;
  end
  info.gradient = g;
  % The verdict on the user's tolerance, as the optimiser gives it: the rounds stopped at a
  % looser one, for these steps to finish.
  if (pg <= gtol * (1 + abs (f)) && ~ saddle)
    info.converged = true;
    info.message = sprintf ('projected gradient below tolerance after %d Newton steps', ...
                            info.newton_steps);
  elseif (pg <= sqrt (gtol) * (1 + abs (f)))
    info.converged = true;
  else
    info.converged = false;
    if (isempty (strfind (info.message, 'above tolerance')))
      info.message = [info.message, ' with the gradient above tolerance'];
    end
  end
end

function pg = projected (z, g, zl, zu)
  % The gradient less its entries that point out of the box at a bound.
  pg = g;
  pg((z <= zl & g > 0) | (z >= zu & g < 0)) = 0;
end

function [best, evals, fbest] = scan (nle, theta, j, values, fbest)
  % The value of theta(j) among values (and its current one, of -log evidence fbest where
  % known, else NaN) with the least -log evidence, and that least value.
  best = theta(j);
  evals = 0;
  if (isnan (fbest))
    fbest = nle (theta);
    evals = 1;
  end
  for v = values(:)'
    theta(j) = v;
    f = nle (theta);
    evals = evals + 1;
    if (f < fbest)
      best = v; fbest = f;
    end
  end
end

function [z, f, info, held] = two_rounds (model, coarse, z0, zl, zu, theta, fi, x, y, pointvar, mopts, pr)
  % Quasi-Newton from z0 on the coarse model, then on the model itself from there with the
  % inverse Hessian the first round learnt: near the optimum, a few evaluations at full size.
  % Each round holds the orders chosen where it starts (fix_orders); where the orders chosen
  % at the end of the last round differ, one more round runs with those. With Newton steps to
  % finish the fit, the full-size phase starts with them, from the coarse optimum (see
  % newton_from_coarse); info.laplace is then set.
  evals = 0; iterations = 0; coarse_evals = 0;
  % The coarse round starts from the coordinates' own curvatures (cheap at its size), the next
  % from the inverse Hessian the last one learnt.
  if (~ isequal (coarse, model) && ~ isempty (z0))
    held = fix_orders (coarse, at_point (theta, fi, z0), x, y, pointvar);
    fun = @(z) objective (z, held, theta, fi, x, y, pointvar, pr);
    loose = mopts;
    loose.gtol = max (mopts.gtol, 1e-6);   % the coarse optimum is only near the one sought
    loose.window = [5, 1e-6];
    % Without Newton steps the full-size round starts from the coarse optimum's curvature;
    % with them, from that of the differences they take.
    loose.endcurvature = ~ mopts.polish;
    [loose.hessian, coarse_evals] = diagonal_preconditioner (fun, z0, zu, mopts.maxstep);
    [z0, ~, first] = minimize (fun, z0, zl, zu, loose);
    coarse_evals = coarse_evals + first.evaluations; iterations = first.iterations;
    mopts.hessian = first.hessian;
    mopts.refresh = 0;    % the full-size rounds start from the coarse round's curvature
    if (mopts.polish)
      held = fix_orders (model, at_point (theta, fi, z0), x, y, pointvar);
      fun = @(z) objective (z, held, theta, fi, x, y, pointvar, pr);
      [z, f, info, ne, done] = newton_from_coarse (fun, z0, zl, zu, mopts);
      evals = evals + ne;
      if (done)
        info.evaluations = evals + coarse_evals;
        info.coarse_evaluations = coarse_evals;
        info.iterations = iterations;
        return;
      end
      % What the steps left is a flat direction's (they take none along one), along which
      % the rounds gain little per iteration: they stop as the coarse one does.
      z0 = z; mopts.hessian = info.hessian; mopts.window = loose.window;
    end
  end
  if (mopts.polish)
    % Newton steps on the Laplace approximation's Hessian finish the fit: the rounds need only
    % come within their reach, not crawl to the tolerance along a flat or a stiff direction.
    mopts.gtol = max (mopts.gtol, 1e-6);
    if (~ isfield (mopts, 'window'))
      mopts.window = [5, 1e-8];
    end
  end
  held = fix_orders (model, at_point (theta, fi, z0), x, y, pointvar);
  for round = 1:2
    fun = @(z) objective (z, held, theta, fi, x, y, pointvar, pr);
    [z, f, info] = minimize (fun, z0, zl, zu, mopts);
    evals = evals + info.evaluations; iterations = iterations + info.iterations;
    now = fix_orders (model, at_point (theta, fi, z), x, y, pointvar);
    if (isequal (now, held) || round == 2)
      break;     % held stays the orders of the value and the gradient the round ends at
    end
    held = now; z0 = z; mopts.hessian = info.hessian;
  end
  info.evaluations = evals + coarse_evals;
  info.coarse_evaluations = coarse_evals;
  info.iterations = iterations;
end

function [z, f, info, evals, done] = newton_from_coarse (fun, z, zl, zu, mopts)
  % The Laplace approximation's Hessian at the coarse optimum and the Newton steps on it. The
  % coarse optimum is near the full-size one (the kernels' approximations differ by 1e-3 of
  % their variance), in the reach of the Newton steps along every well-determined direction:
  % where they bring the gradient within the rounds' tolerance, the fit ends there (done),
  % without a quasi-Newton round at full size crawling along a flat direction at several times
  % the coarse cost per evaluation. Else the rounds go on from the steps' end, from the inverse
  % of that Hessian (info.hessian).
  [f, g] = fun (z);
  evals = 1;
  info = struct ('iterations', 0, 'evaluations', 0, 'converged', false, ...
                 'message', 'Newton steps from the coarse optimum', 'hessian', [], ...
                 'gradient', g, 'newton_steps', 0);
  done = false;
  if (~ (isfinite (f) && all (isfinite (g))))
    return;
  end
  info.laplace = laplace_report (true, fun, z, zl, zu, mopts.names);
  evals = evals + 2 * numel (z);
  % The Hessian is that at the coarse optimum, not at the steps' end: its steps close in on
  % the optimum by a factor per step, not quadratically, and take up to six steps to the
  % gradient's rounding error (a fit from another start then ends at the same point).
  % Where a step along the directions too far for them holds to the quadratic model, the
  % steps go on from there (on the CO2 series one such step gains 0.3 nat).
  steps = 0;
  far = false;     % whether a step went beyond the Newton steps' reach
  [Hi, saddle] = hessian_inverse (info.laplace.hessian);
  for outer = 1:4
    for pass = 1:3
      info.newton_steps = 0;
      [z, f, info, ne] = newton_polish (fun, z, f, info, zl, zu, mopts.gtol);
      evals = evals + ne;
      steps = steps + info.newton_steps;
      if (info.newton_steps < 2)
        break;    % a step that gained nothing, or none left to take
      end
    end
    pg = max (abs (projected (z, info.gradient, zl, zu)));
    done = pg <= mopts.gtol * (1 + abs (f)) && ~ saddle;
    flat = false;
    moved = false;
    if (~ done && ~ saddle && steps > 0)
      [flat, z, f, info, ne, moved] = flat_rest (fun, z, f, info, zl, zu, ...
                                                 sqrt (mopts.gtol) * (1 + abs (f)), mopts.maxstep);
      evals = evals + ne;
      done = flat;
      far = far || moved;
    end
    if (done || ~ moved)
      break;
    end
  end
  info.newton_steps = steps;
  if (done && ~ flat)
    info.message = sprintf ('projected gradient below tolerance after %d Newton steps', steps);
  end
  if (~ done || far)
    % The rounds go on, or the Laplace approximation is taken again where the fit ends: the
    % one here is of a point too far from there.
    info = rmfield (info, 'laplace');
    info.hessian = Hi;
  end
  if (done && flat)
    % What is left is along a direction too flat for the steps, where quasi-Newton at full
    % size crawls (the valley where the noise and a short length-scale trade places: a
    % hundred evaluations for half a nat on the CO2 series). The fit stops, unconverged.
    info.converged = false;
    info.message = sprintf (['%d Newton steps from the coarse optimum; the gradient above ', ...
                             'tolerance along a direction too flat for them'], steps);
  end
end

function [flat, z, f, info, evals, moved] = flat_rest (fun, z, f, info, zl, zu, tol, maxstep)
  % Whether the gradient is within tol along every direction the Newton steps take (those
  % whose curvature the Laplace Hessian holds well above 0 and whose own step stays within 0.1
  % of z, as newton_polish takes them), and above it only along the others, where the
  % quadratic model does not hold: the Newton step along those (cut to maxstep) gains less than
  % a quarter of what the model predicts. Where it gains more, the direction is a well-shaped
  % one the coarse optimum was far from along, and the point moves there (flat false, moved).
  evals = 0;
  flat = false;
  moved = false;
  r = info.laplace;
  g = info.gradient;
  in = find (~ r.atbound);
  H = r.hessian(in, in);
  if (isempty (in) || ~ all (isfinite (H(:))))
    return;
  end
  [V, lambda] = eig (H, 'vector');
  keep = lambda > 1e-9 * max (abs (lambda));
  c = (V' * g(in)) ./ lambda;
  taken = keep & abs (c) <= 0.1;
  near = V(:, taken) * (V(:, taken)' * g(in));
  if (~ any (~ taken) || max ([abs(near); 0]) > tol)
    return;
  end
  far = keep & ~ taken;
  d = zeros (size (z));
  d(in) = -V(:, far) * c(far);
  d = d * min (1, maxstep / max ([abs(d); eps]));
  zn = min (max (z + d, zl), zu);
  d = zn - z;
  flat = true;
  if (~ any (d))
    return;
  end
  predicted = -(g' * d + d(in)' * H * d(in) / 2);
  [fn, gn] = fun (zn);
  evals = 1;
  flat = ~ (fn < f - 0.25 * predicted);
  if (fn < f)
    z = zn; f = fn; info.gradient = gn;
    moved = ~ flat;
  end
end

function [Hi, saddle] = hessian_inverse (H)
  % An inverse Hessian for quasi-Newton from the differences' Hessian: its eigenvalues by
  % modulus (a direction of negative curvature taken downhill) and kept from 0; the identity in
  % the rows left out (NaN: at a bound). saddle: a curvature below minus the differences' error.
  n = size (H, 1);
  in = all (isfinite (H), 2);
  Hi = eye (n);
  saddle = false;
  if (~ any (in))
    return;
  end
  [V, lambda] = eig (H(in, in), 'vector');
  scale = max (abs (lambda));
  saddle = any (lambda < -1e-9 * scale);
  lambda = max (abs (lambda), 1e-8 * max (scale, 1));
  Hi(in, in) = V * diag (1 ./ lambda) * V';
end

function [H, evals] = diagonal_preconditioner (fun, z, zu, maxstep)
  % An inverse Hessian to start quasi-Newton from: the inverse of the objective's curvature
  % along each coordinate, by a forward difference of the exact gradient. Where a series holds
  % many cycles its log-period is pinned a thousand times tighter than the other
  % log-hyperparameters, and quasi-Newton from a scaled identity crawls up the period's flank
  % one evaluation at a time. A curvature that is small or negative (far from the optimum it
  % says little) is raised so that the coordinate's own first step stays within maxstep.
  n = numel (z);
  evals = 1;
  [~, g] = fun (z);
  H = [];
  if (~ all (isfinite (g)))
    return;
  end
  step = 1e-3;
  h = zeros (n, 1);
  for j = 1:n
    e = zeros (n, 1);
    e(j) = step * (1 - 2 * (z(j) + step > zu(j)));
    [~, gj] = fun (z + e);
    h(j) = (gj(j) - g(j)) / e(j);
  end
  evals = evals + n;
  h(~ isfinite (h)) = 0;
  h = max (h, abs (g) / maxstep);
  h = max (h, 1e-8 * max ([h; 1]));
  H = diag (1 ./ h);
end

function theta = at_point (theta, fi, z)
  theta(fi) = exp (z);
end

function held = fix_orders (model, theta, x, y, pointvar)
  % The description with each approximate leaf's order held at the one chosen at theta. Within
  % a round of quasi-Newton the objective is then smooth: orders chosen anew at each evaluation
  % jump as the hyperparameters move, by up to the tolerance's share of the evidence, and a line
  % search stalls on the jumps.
  held = model;
  try
    [~, ~, approx] = model_evidence (model, theta, x, y, pointvar);
  catch
    return;   % the round's own evaluations report it
  end
  held(approximate_options (model)) = approx(:, 1);
end

function at = approximate_options (model)
  % The rows of the description holding the option of an approximate leaf (the squared
  % exponential, the rational quadratic, the periodic kernel), in prefix order: every node is a
  % code and a count (or option), its parts after it.
  nodes = 1:2:numel (model) - 1;
  ordered = approximate_kernels ();
  at = nodes(ismember (model(nodes), [ordered.code])) + 1;
end

function model = coarse_model (model)
  % The description with its automatic approximations (the squared exponential, the rational
  % quadratic and the periodic kernel at option 0, or -t for a tolerance of 10^-t) at a
  % tolerance of 1e-3 where theirs is finer.
  at = approximate_options (model);
  model(at(model(at) == 0 | model(at) < -3)) = -3;
end

function share = shares (model, np, vy)
  % The variance each hyperparameter's part of the tree starts with: vy at the root, shared
  % evenly among the parts of a sum; the first factor of a product takes its product's, the
  % others 1.
  share = zeros (np, 1);
  [share, pos, used] = walk (model, 1, vy, share, 0);
  if (pos ~= numel (model) + 1 || used ~= np)
    error ('markovgp:mgp_fit:internal', 'mgp_fit: internal error: the description does not match its hyperparameters');
  end
end

function [share, pos, used] = walk (model, pos, s, share, used)
  code = model(pos);
  n = model(pos + 1);
  pos = pos + 2;
  if (code == 100)
    for i = 1:n
      [share, pos, used] = walk (model, pos, s / n, share, used);
    end
  elseif (code == 101)
    for i = 1:n
      [share, pos, used] = walk (model, pos, s * (i == 1) + (i > 1), share, used);
    end
  elseif (code == 102)
    share(used + 1) = 1;
    [share, pos, used] = walk (model, pos, s, share, used + 1);
  else
    kernels = markov_model_kernels ();
    count = numel (kernels([kernels.code] == code).params);
    share(used + (1:count)) = s;
    used = used + count;
  end
end

function [init, lo, up] = defaults (kinds, share, level, vy, span, mingap, pointnoise)
  n = numel (kinds);
  init = NaN (n, 1); lo = init; up = init;
  for i = 1:n
    s = share(i);
    switch (kinds{i})
      case 'ell'
        init(i) = span / 10; lo(i) = mingap / 100; up(i) = 100 * span;
      case 's2'
        init(i) = s; lo(i) = 1e-10 * s; up(i) = 1e4 * s;
      case 'period'
        init(i) = span / 10; lo(i) = 2 * mingap; up(i) = 10 * span;
      case 'omega0'
        init(i) = 20 * pi / span; lo(i) = 2 * pi / (100 * span); up(i) = 100 * pi / mingap;
      case 'pell'
        % At 0.15 the periodic kernel needs 33 harmonics for 1e-6 (63 at most); a product with
        % a matern52 then still fits the engine's 256 states.
        init(i) = 1; lo(i) = 0.15; up(i) = 1e2;
      case 'alpha'
        init(i) = 1; lo(i) = 1e-3; up(i) = 1e3;
      case 'Q'
        init(i) = 1; lo(i) = 1e-2; up(i) = 1e4;
      case 'c'
        init(i) = 1; lo(i) = 1e-8; up(i) = 1e8;
      case 'level'
        init(i) = max (level ^ 2, s); lo(i) = 1e-10 * s; up(i) = 1e4 * init(i);
      case 'offset'
        init(i) = max (level ^ 2, s); lo(i) = 1e-10 * init(i); up(i) = 1e4 * init(i);
      case 'slope'
        init(i) = s / span ^ 2; lo(i) = 1e-10 * init(i); up(i) = 1e4 * init(i);
      case 'dispersion'
        init(i) = 1; lo(i) = 1e-4; up(i) = 1e6;
      case 'tscale'
        % The Student-t's scale as the noise's standard deviation would start.
        init(i) = sqrt (vy / 10); lo(i) = 1e-5 * sqrt (vy); up(i) = 1e2 * sqrt (vy);
      case 'dof'
        init(i) = 4; lo(i) = 0.2; up(i) = 1e4;
      case 'noise'
        init(i) = vy / 10; lo(i) = 1e-10 * vy; up(i) = 1e4 * vy;
        if (pointnoise)
          lo(i) = 1e-14 * vy;
        end
    end
  end
end

function f = periodogram_peaks (x, y, count, span, medgap)
  % The frequencies of the count highest peaks of the periodogram of (x, y), between two
  % cycles over the span and the Nyquist frequency of the median gap: the data, less their
  % linear trend, interpolated onto a regular grid and transformed, then each peak refined by
  % the Lomb-Scargle periodogram of (a subsample of) the data itself. A trend left in, or the
  % data summed into bins, puts the largest peaks where the sampling pattern beats with the
  % grid (the weekly CO2 series: 0.024 years, above its annual cycle).
  [xu, ~, at] = unique (x);
  if (numel (xu) < 2)
    f = zeros (0, 1);
    return;
  end
  xc = x - mean (x);
  y = y - mean (y) - ((xc' * y) / (xc' * xc)) * xc;   % less its least-squares line
  yu = accumarray (at, y) ./ accumarray (at, 1);
  m = min (2 ^ 20, 2 ^ nextpow2 (max (64, ceil (span / medgap))));
  step = span / (m - 1);
  power = abs (fft (interp1 (xu, yu, x(1) + step * (0:m - 1)', 'linear', 0), 4 * m)) .^ 2;
  freq = (0:4 * m - 1)' / (4 * m * step);
  keep = freq >= 2 / span & freq <= 0.5 * m / span;
  power(~ keep) = 0;
  peak = [false; power(2:end-1) > power(1:end-2) & power(2:end-1) >= power(3:end); false];
  idx = find (peak & keep);
  [~, order] = sort (power(idx), 'descend');
  idx = idx(order(1:min (count, numel (order))));
  f = freq(idx);
  step = 1 / (4 * span);
  sub = 1:max (1, floor (numel (x) / 20000)):numel (x);
  for i = 1:numel (f)
    grid = f(i) + step * (-4:0.25:4)';
    grid = grid(grid > 0);
    p = lomb_scargle (x(sub), y(sub), grid);
    [~, j] = max (p);
    f(i) = grid(j);
  end
end

function p = lomb_scargle (x, y, f)
  p = zeros (numel (f), 1);
  for i = 1:numel (f)
    w = 2 * pi * f(i);
    tau = atan2 (sum (sin (2 * w * x)), sum (cos (2 * w * x))) / (2 * w);
    c = cos (w * (x - tau)); s = sin (w * (x - tau));
    p(i) = (y' * c) ^ 2 / (c' * c) + (y' * s) ^ 2 / max (s' * s, realmin);
  end
end

function [u, state] = normals (state, n)
  % n standard normal numbers from a Park-Miller stream started at state: the same in every
  % host for the same seed, and the host's own generators are left alone.
  state = mod (state, 2147483646) + 1;
  v = zeros (2 * ceil (n / 2), 1);
  for i = 1:numel (v)
    state = mod (16807 * state, 2147483647);
    v(i) = state / 2147483647;
  end
  a = v(1:2:end); b = v(2:2:end);
  r = sqrt (-2 * log (a));
  u = [r .* cos(2 * pi * b); r .* sin(2 * pi * b)];
  u = u(1:n);
end

function progress (it, z, f, pg, evals) %#ok<INUSL>
  fprintf ('%5d %6d %17.8f %10.3e\n', it, evals, f, max (abs (pg)));
  if (exist ('OCTAVE_VERSION', 'builtin'))
    fflush (stdout);
  end
end
