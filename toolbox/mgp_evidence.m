function [nle, grad, names] = mgp_evidence (x, y, k, varargin)
  % [nle, grad, names] = mgp_evidence (x, y, k)
  % [nle, grad, names] = mgp_evidence (x, y, k, noise, "pointnoise", v)
  % [nle, grad, names] = mgp_evidence (x, y, k, "likelihood", lik, "exposure", e)
  %
  % The negative log evidence -log p(y) of the targets y at the inputs x under a zero-mean GP
  % with the kernel k (an mgp_kernel) plus white noise, and its gradient with respect to every
  % hyperparameter of k in natural units, in time linear in numel (x).
  %
  % The noise variance is k's noise term or the argument noise (one of the two, not both);
  % "pointnoise", v adds the variance v(i) to the noise of point i. Targets that are NaN are
  % left out exactly. x need not be sorted.
  %
  % grad is ordered as the theta of mgp_model_vector (k): the hyperparameters of the leaves and
  % scale factors in the order the formula prints them, and last the noise variance; names
  % holds their names ("matern32.ell", ..., "noise"). Fixed hyperparameters have their
  % derivatives too. Every value of k must be set (not NaN).
  %
  % A likelihood: mgp_evidence (x, y, k, "likelihood", lik, "exposure", e) or "trials", n,
  % with lik an mgp_likelihood (or its name), gives for a likelihood that is not Gaussian the
  % Laplace approximation -log q(y) to -log p(y) of the latent function f with the kernel k
  % (which then holds no noise term; no noise argument, no "pointnoise") through
  % markov_model_laplace, and its exact gradient; grad and names hold k's hyperparameters and
  % then the likelihood's ("negbinomial.dispersion"). "exposure" (poisson, negbinomial) and
  % "trials" (binomial) give one value per input, default 1; they are refused for the other
  % likelihoods. The gaussian likelihood is exact: its s2n is the noise argument, with the
  % same results bit for bit (names ending in "gaussian.s2n"). For studentt, whose log
  % density is not concave, nle is expectation propagation's -log Z_EP, or with mgp_likelihood's "approximation", "bound" the
  % variational bound of its scale mixture (at least -log p(y)); grad is exact.
  %   lik = mgp_likelihood ('poisson');
  %   [nle, grad, names] = mgp_evidence (x, counts, mgp_kernel ('matern52', 3, 1), 'likelihood', lik)
  %
  % Example:
  %   x = cumsum (0.05 + rand (1000, 1));  y = sin (x / 10) + 0.1 * randn (1000, 1);
  %   [nle, grad, names] = mgp_evidence (x, y, mgp_kernel ('matern32', 10, 0.5), 0.01)
  %
  % See also MGP_KERNEL, MGP_LIKELIHOOD, MGP_FIT, MARKOV_MODEL_EVIDENCE, MARKOV_MODEL_LAPLACE.
  if (nargin == 3 && isa (k, 'mgp_kernel'))
    % A kernel with its noise term, the call a loop over many short series makes: the plug-in
    % at once. It accepts only what the checks below accept unchanged (sorted finite columns
    % of doubles, every value set), with the same result; what it refuses, they take up.
    v = k.vector;
    if (~ isempty (v) && v.has_noise)
      try
        if (nargout > 1)
          [nle, grad] = markov_model_evidence (v.model, v.theta, x, y, []);
        else
          nle = markov_model_evidence (v.model, v.theta, x, y, []);
        end
        names = v.names;
        return;
      catch
      end
    end
  end
  if (nargin >= 3)
    k = mgp_kernel_arg ('mgp_evidence', k);
  end
  if (nargin < 3 || ~ isa (k, 'mgp_kernel'))
    error ('markovgp:mgp_evidence:usage', 'mgp_evidence: usage: [nle, grad, names] = mgp_evidence (x, y, k, noise, "pointnoise", v) with k an mgp_kernel');
  end
  args = varargin;
  noise = [];
  if (~ isempty (args) && isnumeric (args{1}))
    noise = args{1};
    args = args(2:end);
  end
  given = mgp_options ('mgp_evidence', {'pointnoise', 'likelihood', 'exposure', 'trials'}, args);
  lik = [];
  if (isfield (given, 'likelihood'))
    lik = mgp_likelihood_arg ('mgp_evidence', given.likelihood);
  end
  if (~ isempty (lik) && ~ strcmp (lik.name, 'gaussian'))
    [nle, grad, names] = laplace_evidence (x, y, k, lik, noise, given, nargout);
    return;
  end
  if (~ isempty (lik))
    noise = gaussian_noise (k, lik, noise, given);
  end
  pointvar = [];
  if (isfield (given, 'pointnoise'))
    pointvar = given.pointnoise;
  end
  [x, y, pointvar] = mgp_kernel_data ('mgp_evidence', x, y, pointvar);
  try
    [model, theta, ~, ~, ~, names] = mgp_model_vector (k);
  catch err
    mgp_own_error ('mgp_evidence', err);
  end
  if (~ isempty (noise))
    if (mgp_has_noise (k))
      error ('markovgp:mgp_evidence:noise', 'mgp_evidence: the kernel holds a noise term; give no noise argument');
    end
    if (~ (isscalar (noise) && isreal (noise) && isfinite (noise) && noise >= 0))
      error ('markovgp:mgp_evidence:noise', 'mgp_evidence: noise must be a finite non-negative scalar');
    end
    theta(end) = noise;
  elseif (~ mgp_has_noise (k))
    theta(end) = 0;
    if (isempty (pointvar))
      error ('markovgp:mgp_evidence:noise', 'mgp_evidence: the kernel holds no noise term: give the noise variance');
    end
  end
  if (any (isnan (theta)))
    error ('markovgp:mgp_evidence:values', 'mgp_evidence: %s is not set', names{find (isnan (theta), 1)});
  end
  if (~ isempty (lik))
    names{end} = 'gaussian.s2n';
  end
  try
    if (nargout > 1)
      [nle, grad] = markov_model_evidence (model, theta, x, y, pointvar);
    else
      nle = markov_model_evidence (model, theta, x, y, pointvar);
    end
  catch err
    mgp_own_error ('mgp_evidence', err);
  end
end

function noise = gaussian_noise (k, lik, noise, given)
  % The Gaussian likelihood's variance as the noise argument, so that its evidence is the one
  % of the kernel plus white noise, bit for bit.
  for opt = {'exposure', 'trials'}
    if (isfield (given, opt{1}))
      error (['markovgp:mgp_evidence:', opt{1}], 'mgp_evidence: "%s" is not for the gaussian likelihood', opt{1});
    end
  end
  if (~ isempty (noise) || mgp_has_noise (k))
    error ('markovgp:mgp_evidence:noise', 'mgp_evidence: the gaussian likelihood holds the noise variance: give no noise argument or noise term');
  end
  if (isnan (lik.values))
    error ('markovgp:mgp_evidence:values', 'mgp_evidence: gaussian.s2n is not set');
  end
  noise = lik.values;
end

function [nle, grad, names] = laplace_evidence (x, y, k, lik, noise, given, nout)
  % The Laplace approximation to the evidence under a likelihood that is not Gaussian: the
  % latent function is the kernel alone, its hyperparameters followed by the likelihood's.
  caller = 'mgp_evidence';
  if (~ isempty (noise) || mgp_has_noise (k) || isfield (given, 'pointnoise'))
    error ('markovgp:mgp_evidence:noise', 'mgp_evidence: the %s likelihood takes the place of the noise: give no noise argument, noise term or "pointnoise"', ...
           lik.name);
  end
  [lik, x, y, extra] = mgp_likelihood_data (caller, lik, x, y, given);
  [model, theta, names] = mgp_laplace_vector (caller, k, lik);
  if (any (isnan (theta)))
    error ('markovgp:mgp_evidence:values', 'mgp_evidence: %s is not set', names{find (isnan (theta), 1)});
  end
  grad = [];
  method = mgp_laplace_options (lik);
  try
    if (nout > 1)
      [nle, grad] = markov_model_laplace (model, theta, x, y, lik.code, extra, [], method{:});
    else
      nle = markov_model_laplace (model, theta, x, y, lik.code, extra, [], method{:});
    end
  catch err
    mgp_own_error (caller, err);
  end
end
