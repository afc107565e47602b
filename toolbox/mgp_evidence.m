function [nle, grad, names] = mgp_evidence (x, y, k, varargin)
  % [nle, grad, names] = mgp_evidence (x, y, k)
  % [nle, grad, names] = mgp_evidence (x, y, k, noise, "pointnoise", v)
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
  % Example:
  %   x = cumsum (0.05 + rand (1000, 1));  y = sin (x / 10) + 0.1 * randn (1000, 1);
  %   [nle, grad, names] = mgp_evidence (x, y, mgp_kernel ('matern32', 10, 0.5), 0.01)
  %
  % See also MGP_KERNEL, MGP_FIT, MARKOV_MODEL_EVIDENCE.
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
  given = mgp_options ('mgp_evidence', {'pointnoise'}, args);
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
