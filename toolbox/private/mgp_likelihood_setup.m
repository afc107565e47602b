function [p, lik, k] = mgp_likelihood_setup (caller, x, y, xs, k, given, pointnoise)
  % [p, lik, k] = mgp_likelihood_setup (caller, x, y, xs, k, given, pointnoise)
  %
  % What markov_model_posterior and markov_model_sampler take for the kernel k under the
  % likelihood of the options given ("likelihood", "exposure", "trials"), as mgp_kernel_setup
  % returns it. Without a likelihood, or with the gaussian one (k then gets its noise term,
  % the same posterior bit for bit), lik is [] and p is mgp_kernel_setup's. Under any other,
  % p's targets and per-point variances are the approximation's Gaussian sites (Laplace's at
  % the mode; for the studentt expectation propagation's, of either sign, or the bound's) with
  % no noise, whose posterior is the approximate latent posterior; p.sites is what
  % markov_model_posterior and markov_model_sampler take after their last argument to read
  % them ({struct ('signed_sites', 1)} for EP's, else {}); p.nle is the
  % approximation's -log evidence, p.targets the targets and p.extra the exposures or trials
  % ([] for one each) in the order of p.x, and lik the checked likelihood.
  lik = [];
  if (isfield (given, 'likelihood'))
    lik = mgp_likelihood_arg (caller, given.likelihood);
  end
  if (isempty (lik) || strcmp (lik.name, 'gaussian'))
    if (~ isempty (lik))
      k = with_gaussian_noise (caller, k, lik, given);
    end
    p = mgp_kernel_setup (caller, x, y, xs, k, pointnoise);
    p.sites = {};
    lik = [];
  else
    [p, lik] = laplace_setup (caller, x, y, xs, k, lik, given);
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

function [p, lik] = laplace_setup (caller, x, y, xs, k, lik, given)
  % The approximation's Gaussian sites as the targets and per-point variances of a posterior
  % with no noise: its latent posterior at xs. p.nle is the approximation's -log evidence.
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
  p.targets = y;
  p.pointvar = [];
  p.extra = extra;
  [method, p.sites] = mgp_laplace_options (lik);
  if (isempty (p.x))
    return;
  end
  try
    [p.nle, ~, ~, ~, sites] = markov_model_laplace (p.model, theta, p.x, y, lik.code, extra, [], method{:});
  catch err
    mgp_own_error (caller, err);
  end
  p.y = sites(:, 1);
  p.pointvar = sites(:, 2);
end
