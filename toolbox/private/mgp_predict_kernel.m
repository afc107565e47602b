function [mu, s2, nlml, C] = mgp_predict_kernel (x, y, xs, k, args, nout)
  % [mu, s2, nlml, C] = mgp_predict_kernel (x, y, xs, k, args, nout)
  %
  % mgp_predict with a kernel (see mgp_predict): the posterior of the latent function, or of
  % some top-level parts of k, or of their derivative, at xs through markov_model_posterior;
  % args holds the options, nout the number of outputs asked for (C only with "covariance";
  % with "quantiles" the fourth output is the quantiles in its place).
  caller = 'mgp_predict';
  given = mgp_options (caller, {'component', 'predictive', 'pointnoise', 'derivative', ...
                                'covariance', 'likelihood', 'exposure', 'trials', ...
                                'quantiles'}, args);
  opts = struct ('component', [], 'predictive', false, 'pointnoise', [], ...
                 'derivative', false, 'covariance', false);
  for f = fieldnames (given)'
    opts.(f{1}) = given.(f{1});
  end
  for f = {'predictive', 'covariance'}
    opts.(f{1}) = mgp_check_scalar (caller, f{1}, opts.(f{1}), 'flag');
  end
  q = [];
  if (isfield (given, 'quantiles'))
    q = probabilities (caller, given.quantiles);
    if (opts.covariance)
      error (['markovgp:', caller, ':quantiles'], '%s: "quantiles" and "covariance" both give the fourth output: ask for one', ...
             caller);
    end
  end
  [p, lik, k] = mgp_likelihood_setup (caller, x, y, xs, k, given, opts.pointnoise);
  if (~ isempty (lik))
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
  if (nout > 3 && ~ opts.covariance && ~ isfield (given, 'quantiles'))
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
      [mu, s2, C] = markov_model_posterior (p.model, p.theta, p.x, p.y, p.pointvar, xs, part, p.sites{:});
    else
      [mu, s2] = markov_model_posterior (p.model, p.theta, p.x, p.y, p.pointvar, xs, part, p.sites{:});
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
  latent = struct ('mu', mu, 's2', s2);
  if (opts.predictive && ~ isempty (lik))
    [mu, s2] = mgp_predictive_moments (lik, mu, s2);
  elseif (opts.predictive)
    s2 = s2 + p.noise;
    if (~ isempty (C))
      C(1:numel (s2) + 1:end) = C(1:numel (s2) + 1:end) + p.noise;
    end
  end
  if (isfield (given, 'quantiles'))
    C = quantiles_of (lik, opts.predictive, mu, s2, latent, q);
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

function q = probabilities (caller, q)
  if (~ (isnumeric (q) && isreal (q) && ~ issparse (q) && (isvector (q) || isempty (q)) ...
         && all (q(:) > 0 & q(:) < 1)))
    error (['markovgp:', caller, ':quantiles'], '%s: quantiles must be a vector of probabilities strictly between 0 and 1, not %s', ...
           caller, mgp_describe (q));
  end
  q = double (q(:)');
end

function Q = quantiles_of (lik, predictive, mu, s2, latent, q)
  % The quantiles of what mu and s2 describe: a new target with "predictive" (its variance s2
  % when Gaussian), else the latent Gaussian posterior.
  if (predictive && ~ isempty (lik))
    Q = mgp_predictive_quantiles (lik, latent.mu, latent.s2, q);
  else
    Q = mgp_predictive_quantiles ([], mu, s2, q);
  end
end
