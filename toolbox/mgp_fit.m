function [hyp, nlml, info, run] = mgp_fit (x, y, nu, hyp0, varargin)
  % [hyp, nlml, info] = mgp_fit (x, y, nu)
  % [hyp, nlml, info] = mgp_fit (x, y, nu, hyp0, name, value, ...)
  % [k, nlml, info] = mgp_fit (x, y, k, name, value, ...)
  % [ks, nlml, info, run] = mgp_fit ({x1, x2, ...}, {y1, y2, ...}, k, name, value, ...)
  % [hyps, nlml, info, run] = mgp_fit ({x1, x2, ...}, {y1, y2, ...}, nu, hyp0, name, value, ...)
  %
  % With an mgp_kernel k in place of nu: fits every free hyperparameter of k and the noise
  % variance (a free noise term is added when k has none) by quasi-Newton on the exact gradient
  % of markov_model_evidence, in the logarithms of the hyperparameters and inside their bounds,
  % and returns the fitted kernel with its noise term. Targets may be NaN (left out). Values
  % left unset start from the data: variances from var (y) shared among the parts of the outer
  % sum, periods and frequencies from the periodogram's highest peaks (of the data less their
  % linear trend), length-scales by a coarse scan of the evidence, then the noise variance by a
  % scan. The approximate kernels (sqexp, ratquad, periodic) take a tolerance of 1e-3 for the
  % start and a first round of the fit, then their own; within a round each holds the order
  % chosen where the round starts, and a round ends with the orders chosen there (one more
  % round where they moved). Options: "display", "maxiter",
  % "gtol" as below, "pointnoise", v (per-point noise variances added to the fitted one),
  % "restarts", n (n more fits from perturbed starts, the best kept) and "seed", s (their
  % stream), "laplace", false (no Laplace approximation). info also has restarts, names
  % (the hyperparameters in mgp_model_vector order) and lower and upper (the bounds the fit
  % kept to, in natural units and the same order: the kernel's own, else the defaults). A fit that stops without converging warns
  % (identifier mgp_fit:notconverged). k may be a saved kernel (mgp_kernel_struct).
  %
  % A likelihood: mgp_fit (x, y, k, "likelihood", lik, "exposure", e) (or "trials", n; as for
  % mgp_evidence) fits the free hyperparameters of k, which holds no noise term, and then of
  % lik (an mgp_likelihood) on the Laplace approximation to the evidence of markov_model_laplace
  % and its exact gradient; starts come from the targets on the latent scale (log rates of
  % counts, log odds of labels, half a count added), a negative binomial's dispersion from the
  % moments. k comes back without a noise term and info.likelihood is the fitted likelihood;
  % info.names end with its hyperparameters ("negbinomial.dispersion"). The Laplace evidence
  % reports no approximation orders: approximate kernels keep choosing theirs at every
  % evaluation. Not with "pointnoise".
  %   [k, nlml, info] = mgp_fit (x, counts, mgp_kernel ('matern52'), 'likelihood', 'poisson');
  %
  % With priors on hyperparameters (mgp_kernel's "prior" option) the fit is a MAP estimate:
  % it maximises the log evidence plus the log prior of the free log hyperparameters z =
  % log (theta), each prior's density of z (mgp_prior (p, theta, "log")). nlml is still
  % -log p(y | theta) at the fitted theta; info.log_evidence is -nlml, info.log_prior the log
  % prior there (0 without priors) and info.map whether any prior entered. Every kernel fit
  % gives the Laplace approximation of the posterior of z about the optimum (a flat prior in z
  % where none is given), in info.laplace: names (the free hyperparameters), hessian (of
  % -log evidence - log prior in z, by central differences of the exact gradient with step
  % 1e-4, symmetrised), covariance (its inverse), atbound (free hyperparameters held at a bound:
  % left out, their rows and columns NaN, since the optimum is no stationary point in them) and
  % message; a Hessian that is not positive definite gives a covariance of NaN and says so.
  % The fit ends with up to two Newton steps on that Hessian (each kept only where it lowers
  % the objective and the gradient; info.newton_steps), which take the gradient to its
  % rounding error where the optimum is well determined: the rounds before them stop at a
  % gradient of 1e-6 (relative) and converged is judged on gtol after them. After a coarse
  % round (approximate kernels) the Hessian is taken at its end and up to six steps follow
  % there, and a step along the directions too far for them where it holds to the quadratic
  % model; the fit ends there where the gradient meets gtol, or (unconverged) where it is left
  % only along a direction where the model fails; else full-size rounds follow. The Hessian is
  % taken again at the end where the point moved beyond the steps' reach. info also has
  % start_evaluations (the start's scans) and coarse_evaluations (the coarse round's).
  % info.stderr (one per name) is the standard error in natural units by the delta method,
  % theta sqrt (covariance(i, i)); NaN for fixed and left-out hyperparameters.
  %
  % With nu (1/2, 3/2 or 5/2):
  % Fits a zero-mean Gaussian process with the Matern kernel of smoothness nu (1/2, 3/2 or
  % 5/2) to the targets y at the inputs x by maximising the evidence, in time linear in
  % numel (x) per evaluation. The hyperparameters are
  %   hyp = log ([lambda; sigvar; noise])
  % with the kernel of mgp_matern (length-scale sqrt (2 nu) / lambda, signal variance sigvar)
  % and the observation-noise variance noise: the vector the commands take as hyp. nlml is
  % the negative log evidence -log p(y | hyp) at the fitted hyp. Subtract a mean from y first
  % if it has one.
  %
  % x need not be sorted (equal inputs are allowed); x and y are vectors of the same length.
  % hyp0 is the starting point (empty or omitted: from the data, as mgp_fit on the kernel
  % mgp_kernel ("maternNN") starts, by scans of the length-scale and the noise on the
  % evidence, followed by up to 20 of its iterations, whose inverse Hessian the fit in hyp
  % starts from: a start with the length-scale a tenth of the range of x can end at the
  % noise-only solution).
  %
  % Options (name, value pairs):
  %   "display"   "off" (default) or "iter": one progress line per iteration
  %   "maxiter"   iteration limit (default 200)
  %   "lower", "upper"  3 x 1 bounds on hyp (default: length-scales from a hundredth of the
  %               smallest gap to a hundred times the range of x, variances from 1e-10 to 1e4
  %               times the variance of y)
  %   "gtol"      tolerance on the gradient with respect to hyp, relative to 1 + |nlml|
  %               (default 1e-9; finite and positive)
  % Option names are matched without regard to case; text values may be character vectors or
  % strings. info: iterations, evaluations, converged, message and seconds (from the default
  % start, the evaluations and time of its kernel fit included); converged is true
  % only when the projected gradient passed the gtol test (within sqrt (gtol) where the
  % decrease stalled first). hyp0 empty and y all zeros, or with a variance that overflows,
  % is an error: no default start can be formed from them.
  %
  % The optimiser is quasi-Newton (BFGS) with a strong-Wolfe line search inside the bounds, on
  % the exact gradient of the evidence: one call of markov_model_evidence per evaluation, on
  % the kernel maternNN with ell = sqrt (2 nu) / lambda, variance sigvar and noise variance
  % noise, gives the evidence and its gradient (no per-step arrays are made). It converges in
  % a few tens of evaluations, where EM through markov_expect and markov_maximize needs
  % hundreds of slower iterations.
  %
  % Example:
  %   x = sort (100 * rand (500, 1));  y = sin (x / 5) + 0.1 * randn (500, 1);
  %   [hyp, nlml] = mgp_fit (x, y, 3/2, log ([1; 1; 0.1]), "display", "iter");
  %   ell = sqrt (3) / exp (hyp(1))          % the fitted length-scale
  %
  % Many series: mgp_fit ({x1, x2, ...}, {y1, y2, ...}, k, ...) fits each series alone, k (or
  % nu) the same for all or a cell of one per series; any other argument or option value given
  % as a cell gives one value per series (e.g. hyp0, "pointnoise", "seed"), the rest hold for
  % all. Restarts draw from a stream of their own in each series, started at its seed. hyp is
  % a cell of the fits, nlml an array and info a struct array, in the shape of the cell x and
  % the order of the series. Option "parallel": true (default when there is more than one
  % series: a worker per core through parcellfun of Octave's parallel package, or parfor with
  % MATLAB's Parallel Computing Toolbox, when there), false (serially) or a number of workers;
  % the results are the same bit for bit in each. What a fit prints comes in the series'
  % order; its warnings and errors name the series ('mgp_fit: series 3: ...'). run: mode
  % ('serial', 'parcellfun', 'parfor'), workers and seconds.
  %
  % See also MGP_PREDICT, MGP_SAMPLE, MGP_MATERN, MGP_LIKELIHOOD, MARKOV_MODEL_EVIDENCE.

  if (nargin >= 3 && iscell (x))
    rest = varargin;
    if (nargin >= 4)
      rest = [{hyp0}, rest];
    end
    [hyp, nlml, info, run] = mgp_fit_many (x, y, nu, rest{:});
    return;
  end
  if (nargin < 3)
    error ('markovgp:mgp_fit:usage', ['mgp_fit: usage: [k, nlml, info] = mgp_fit (x, y, k, name, value, ...) with k an ' ...
            'mgp_kernel, or [hyp, nlml, info] = mgp_fit (x, y, nu, hyp0, name, value, ...)']);
  end
  if (nargout > 3)
    error ('markovgp:mgp_fit:nargout', 'mgp_fit: the fourth output, run, reports a fit of many series (x and y as cells); one series gives three');
  end
  [nu, is_kernel] = mgp_kernel_arg ('mgp_fit', nu);
  if (is_kernel)
    rest = varargin;
    if (nargin >= 4)
      rest = [{hyp0}, rest];
    end
    [hyp, nlml, info] = mgp_fit_kernel (x, y, nu, rest{:});
    return;
  end
  [x, y] = mgp_training_data ('mgp_fit', x, y);
  mgp_check_model ('mgp_fit', nu);
  if (nargin < 4)
    hyp0 = [];
  end
  if (mgp_is_text (hyp0))
    error ('markovgp:mgp_fit:hyp0', 'mgp_fit: hyp0 comes before the options: mgp_fit (x, y, nu, [], name, value, ...) starts from the default');
  end
  default_start = isa (hyp0, 'double') && isempty (hyp0);
  if (~ default_start)
    mgp_check_model ('mgp_fit', nu, hyp0, 'hyp0');
  end
  opts = options (mgp_options ('mgp_fit', {'display', 'maxiter', 'lower', 'upper', 'gtol'}, ...
                               varargin));
  n = numel (x);
  if (n == 0)
    error ('markovgp:mgp_fit:data', 'mgp_fit: there are no targets to fit');
  end
  if (default_start || isempty (opts.lower) || isempty (opts.upper))
    [start, lo, hi] = defaults (x, y, nu, default_start);
    if (default_start)
      hyp0 = start;
    end
    if (isempty (opts.lower))
      opts.lower = lo;
    end
    if (isempty (opts.upper))
      opts.upper = hi;
    end
  end
  start = tic ();
  hessian = [];
  before = struct ('evaluations', 0);
  if (default_start)
    [hyp0, hessian, before] = data_start (x, y, nu, hyp0, opts.lower, opts.upper);
  end
  ell_of = @(lambda) sqrt (2 * nu) ./ lambda;
  if (any (opts.lower > opts.upper))
    error ('markovgp:mgp_fit:lower', 'mgp_fit: the lower bounds must not exceed the upper ones');
  end

  report = [];
  if (strcmp (opts.display, 'iter'))
    fprintf ('%5s %6s %17s %10s %11s %11s %11s\n', 'iter', 'evals', '-log evidence', ...
            '|gradient|', 'ell', 'sigvar', 'noise');
    report = @(it, h, f, pg, ev) progress (it, h, f, pg, ev, ell_of);
  end
  model = mgp_matern_leaf (nu, hyp0);
  fun = @(h) objective (h, model, x, y, nu);
  [hyp, nlml, info] = mgp_minimize (fun, hyp0(:), opts.lower(:), opts.upper(:), ...
                                    struct ('maxiter', opts.maxiter, 'gtol', opts.gtol, ...
                                            'ftol', 1e-13, 'report', report, ...
                                            'caller', 'mgp_fit', 'hessian', hessian));
  % The start's kernel fit is part of this fit's work (its iterations print no lines).
  info.evaluations = info.evaluations + before.evaluations;
  info.seconds = toc (start);
  if (~ isempty (report))
    fprintf ('%s after %d iterations and %d evaluations (%.2f s): -log evidence %.10g\n', ...
            info.message, info.iterations, info.evaluations, info.seconds, nlml);
  end
end

function opts = options (given)
  % The options checked, with their defaults; empty bounds stand for the defaults from the data.
  opts = struct ('display', 'off', 'maxiter', 200, 'gtol', 1e-9, 'lower', [], 'upper', []);
  if (isfield (given, 'display'))
    [text, value] = mgp_is_text (given.display);
    if (~ text && (islogical (given.display) || isnumeric (given.display)))
      if (mgp_check_scalar ('mgp_fit', 'display', given.display, 'flag'))
        value = 'iter';
      else
        value = 'off';
      end
    end
    value = lower (value);
    if (~ any (strcmp (value, {'off', 'iter'})))
      error ('markovgp:mgp_fit:display', 'mgp_fit: display must be "off" or "iter", not %s', mgp_describe (given.display));
    end
    opts.display = value;
  end
  if (isfield (given, 'maxiter'))
    opts.maxiter = mgp_check_scalar ('mgp_fit', 'maxiter', given.maxiter, 'count', 1);
  end
  if (isfield (given, 'gtol'))
    opts.gtol = mgp_check_scalar ('mgp_fit', 'gtol', given.gtol, 'positive');
  end
  for bound = {'lower', 'upper'}
    if (isfield (given, bound{1}))
      value = given.(bound{1});
      if (~ (isa (value, 'double') && isreal (value) && ~ issparse (value) && numel (value) == 3 ...
             && ~ any (isnan (value(:)))))
        error (['markovgp:mgp_fit:', bound{1}], 'mgp_fit: %s must hold 3 bounds on hyp = log ([lambda; sigvar; noise]) (-Inf and Inf allowed), not %s', ...
               bound{1}, mgp_describe (value));
      end
      opts.(bound{1}) = value(:);
    end
  end
end

function [start, lower, upper] = defaults (x, y, nu, default_start)
  % The default start and bounds from the data: the length-scale a tenth of the range of x
  % (bounds a hundredth of the smallest gap and a hundred times the range), sigvar the
  % variance of y (the mean square for constant y) and the noise a tenth of it (bounds 1e-10
  % and 1e4 times the variance).
  what = 'the default bounds';
  if (default_start)
    what = 'a default start';
  end
  vy = var (y, 1);
  if (vy == 0)
    vy = mean (y .^ 2);
  end
  if (~ isfinite (vy))
    error ('markovgp:mgp_fit:data', 'mgp_fit: cannot form %s from y: its variance overflows (scale y down, or give hyp0, lower and upper)', what);
  elseif (vy == 0)
    error ('markovgp:mgp_fit:data', 'mgp_fit: cannot form %s from y: y is all zeros (give hyp0, lower and upper)', what);
  elseif (vy < 1e-290 || vy > 1e290)
    error ('markovgp:mgp_fit:data', 'mgp_fit: cannot form %s from y: its variance %g is out of range (scale y, or give hyp0, lower and upper)', ...
           what, vy);
  end
  span = x(end) - x(1);
  gaps = diff (x);
  mingap = min (gaps(gaps > 0));
  if (isempty (mingap) || span == 0)
    mingap = 1; span = 1;
  end
  start = log ([sqrt(2 * nu) / (span / 10); vy; vy / 10]);
  lower = log ([sqrt(2 * nu) / (100 * span); 1e-10 * vy; 1e-10 * vy]);
  upper = log ([sqrt(2 * nu) / (mingap / 100); 1e4 * vy; 1e4 * vy]);
  if (default_start)
    try
      mgp_check_model ('mgp_fit', nu, start);
    catch err
      error ('markovgp:mgp_fit:data', 'mgp_fit: cannot form a default start from x: a length-scale of a tenth of its range (%g) is out of range (give hyp0)', ...
             span / 10);
    end
  end
end

function progress (it, h, f, pg, evals, ell_of)
  p = exp (h);
  fprintf ('%5d %6d %17.8f %10.3e %11.5g %11.5g %11.5g\n', it, evals, f, max (abs (pg)), ...
          ell_of (p(1)), p(2), p(3));
  if (exist ('OCTAVE_VERSION', 'builtin'))
    fflush (stdout);
  end
end

function [f, g] = objective (h, model, x, y, nu)
  % The negative log evidence and its gradient with respect to hyp, by one pass of
  % markov_model_evidence on the Matern leaf: its gradient is in ell, sigvar and the noise
  % variance themselves, so each is chained to its logarithm (log ell = log sqrt (2 nu) - hyp(1)).
  [~, theta] = mgp_matern_leaf (nu, h);
  try
    [f, d] = markov_model_evidence (model, theta, x, y, []);
  catch
    f = Inf; g = NaN (3, 1);              % outside the model's range: the line search backs off
    return;
  end
  g = [-1; 1; 1] .* theta .* d;
end

function [hyp0, hessian, work] = data_start (x, y, nu, hyp0, lower, upper)
  % The kernel fit's start and first iterations, as log ([lambda; sigvar; noise]), and the
  % inverse Hessian its quasi-Newton learnt, carried over to these coordinates: started from
  % the identity, the first steps from the kernel fit's end spend tens of evaluations in line
  % searches on an evidence that is flat there.
  hessian = [];
  work = struct ('evaluations', 0);
  names = {'matern12', 'matern32', 'matern52'};
  k = mgp_kernel (names{nu + 1/2});
  ws = warning ('off', 'mgp_fit:notconverged');
  cleanup = onCleanup (@() warning (ws));
  try
    [kfit, ~, kinfo] = mgp_fit (x, y, k, 'maxiter', 20, 'laplace', false);
  catch
    return;  % the start of the nu form stands
  end
  work = struct ('evaluations', kinfo.evaluations);
  [~, theta] = mgp_model_vector (kfit);
  h = log ([sqrt(2 * nu) / theta(1); theta(2); theta(3)]);
  if (all (isfinite (h)))
    hyp0 = min (max (h, lower(:)), upper(:));
    % log lambda = log sqrt (2 nu) - log ell: the first coordinate changes sign. A start moved
    % onto a bound is another point, where the kernel fit's curvature does not hold.
    if (isequal (hyp0, h) && isfield (kinfo, 'hessian') && isequal (size (kinfo.hessian), [3, 3]))
      flip = diag ([-1; 1; 1]);
      hessian = flip * kinfo.hessian * flip;
    end
  end
end
