function [mu, s2, nlml, C] = mgp_predict_kernel (x, y, xs, k, args, nout)
  % [mu, s2, nlml, C] = mgp_predict_kernel (x, y, xs, k, args, nout)
  %
  % mgp_predict with a kernel (see mgp_predict): the posterior of the latent function, or of
  % some top-level parts of k, or of their derivative, at xs through markov_model_posterior;
  % args holds the options, nout the number of outputs asked for (C only with "covariance").
  caller = 'mgp_predict';
  given = mgp_options (caller, {'component', 'predictive', 'pointnoise', 'derivative', ...
                                'covariance', 'likelihood', 'exposure', 'trials'}, args);
  opts = struct ('component', [], 'predictive', false, 'pointnoise', [], ...
                 'derivative', false, 'covariance', false);
  for f = fieldnames (given)'
    opts.(f{1}) = given.(f{1});
  end
  for f = {'predictive', 'covariance'}
    opts.(f{1}) = mgp_check_scalar (caller, f{1}, opts.(f{1}), 'flag');
  end
  lik = [];
  if (isfield (given, 'likelihood'))
    lik = mgp_likelihood_arg (caller, given.likelihood);
  end
  if (isempty (lik) || strcmp (lik.name, 'gaussian'))
    if (~ isempty (lik))
      k = with_gaussian_noise (caller, k, lik, given);
    end
    p = mgp_kernel_setup (caller, x, y, xs, k, opts.pointnoise);
    lik = [];
  else
    p = laplace_setup (caller, x, y, xs, k, lik, given);
    if (opts.predictive && opts.covariance)
      error (['markovgp:', caller, ':covariance'], '%s: "covariance" with "predictive" is for the gaussian likelihood: a new %s target is not Gaussian', ...
             caller, lik.name);
    end
  end
  part = mgp_component_select (caller, k, opts.component);
  d = derivative_column (caller, opts.derivative, numel (p.xs));
  if (opts.predictive && ~ isempty (part))
    error (['markovgp:', caller, ':predictive'], '%s: "predictive" is for the whole function: a new target holds every part and the noise', ...
           caller);
  end
  if (opts.predictive && any (d))
    error (['markovgp:', caller, ':predictive'], '%s: "predictive" and "derivative" do not go together: targets observe the function, not its derivative', ...
           caller);
  end
  if (nout > 3 && ~ opts.covariance)
    error (['markovgp:', caller, ':nargout'], '%s: the fourth output is the posterior covariance: ask for it with "covariance", true', ...
           caller);
  end
  limits = mgp_limits ();
  limit = limits.covariance_inputs;
  if (opts.covariance && numel (p.xs) > limit)
    error (['markovgp:', caller, ':covariance'], '%s: "covariance" is given for at most %d test inputs, not %d', caller, limit, ...
           numel (p.xs));
  end
  xs = p.xs;
  if (any (d))
    xs = [xs, d];
  end
  try
    if (opts.covariance && nout > 3)
      [mu, s2, C] = markov_model_posterior (p.model, p.theta, p.x, p.y, p.pointvar, xs, part);
    else
      [mu, s2] = markov_model_posterior (p.model, p.theta, p.x, p.y, p.pointvar, xs, part);
      C = [];
    end
  catch err
    if (~ strcmp (err.identifier, 'markovgp:markov_model_posterior:derivative'))
      mgp_own_error (caller, err);
    end
    lead = 'asks for what the model cannot give: ';
    at = strfind (err.message, lead);
    error (['markovgp:', caller, ':derivative'], '%s: "derivative" asks for what the kernel cannot give: %s', caller, ...
           err.message(at(1) + numel (lead):end));
  end
  if (opts.predictive && ~ isempty (lik))
    [mu, s2] = mgp_predictive_moments (lik, mu, s2);
  elseif (opts.predictive)
    s2 = s2 + p.noise;
    if (~ isempty (C))
      C(1:numel (s2) + 1:end) = C(1:numel (s2) + 1:end) + p.noise;
    end
  end
  nlml = 0;
  if (~ isempty (lik))
    nlml = p.nle;
  elseif (nout > 2 && ~ isempty (p.x))
    try
      nlml = markov_model_evidence (p.model, p.theta, p.x, p.y, p.pointvar);
    catch err
      mgp_own_error (caller, err);
    end
  end
end

function k = with_gaussian_noise (caller, k, lik, given)
  % The gaussian likelihood as the kernel's noise term: the same posterior bit for bit.
  for opt = {'exposure', 'trials'}
    if (isfield (given, opt{1}))
      error (['markovgp:', caller, ':', opt{1}], '%s: "%s" is not for the gaussian likelihood', caller, opt{1});
    end
  end
  if (isa (k, 'mgp_kernel') && mgp_has_noise (k))
    error (['markovgp:', caller, ':noise'], '%s: the gaussian likelihood holds the noise variance: give k no noise term', caller);
  end
  if (isnan (lik.values))
    error (['markovgp:', caller, ':values'], '%s: gaussian.s2n is not set', caller);
  end
  if (isa (k, 'mgp_kernel'))
    k = k + mgp_kernel ('noise', lik.values);
  end
end

function p = laplace_setup (caller, x, y, xs, k, lik, given)
  % The Laplace approximation's Gaussian sites at the mode as the targets and per-point
  % variances of a posterior with no noise: its latent posterior at xs. p.nle is the
  % approximation's -log evidence.
  if (~ isa (k, 'mgp_kernel'))
    error (['markovgp:', caller, ':k'], '%s: k must be an mgp_kernel, not %s', caller, mgp_describe (k));
  end
  if (mgp_has_noise (k) || isfield (given, 'pointnoise'))
    error (['markovgp:', caller, ':noise'], '%s: the %s likelihood takes the place of the noise: give k no noise term and no "pointnoise"', ...
           caller, lik.name);
  end
  [lik, p.x, y, extra] = mgp_likelihood_data (caller, lik, x, y, given);
  p.xs = mgp_check_vector (caller, 'xs', xs);
  [p.model, theta, names] = mgp_laplace_vector (caller, k, lik);
  if (any (isnan (theta)))
    error (['markovgp:', caller, ':values'], '%s: %s is not set (fit the kernel with mgp_fit, or give every value)', caller, ...
           names{find (isnan (theta), 1)});
  end
  nk = numel (theta) - numel (lik.values);
  p.theta = [theta(1:nk); 0];
  p.noise = 0;
  p.nle = 0;
  p.y = y;
  p.pointvar = [];
  if (isempty (p.x))
    return;
  end
  try
    [p.nle, ~, ~, ~, sites] = markov_model_laplace (p.model, theta, p.x, y, lik.code, extra);
  catch err
    mgp_own_error (caller, err);
  end
  p.y = sites(:, 1);
  p.pointvar = sites(:, 2);
end

function d = derivative_column (caller, v, m)
  % The second column of markov_model_posterior's xs: 1 where the derivative is asked for. v is
  % true or false for every test input, or one of them per test input.
  if (~ isscalar (v) && (islogical (v) || isa (v, 'double')) && isreal (v) && ~ issparse (v) ...
      && isvector (v) && numel (v) == m && all (v(:) == 0 | v(:) == 1))
    d = double (v(:));
    return;
  end
  if (~ isscalar (v) || ~ ((islogical (v) || isa (v, 'double')) && isreal (v) && (v == 0 || v == 1)))
    error (['markovgp:', caller, ':derivative'], '%s: derivative must be true or false, or one of them per test input (%d), not %s', ...
           caller, m, mgp_describe (v));
  end
  d = double (v) * ones (m, 1);
end
