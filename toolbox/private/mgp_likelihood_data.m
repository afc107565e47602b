function [lik, x, y, extra] = mgp_likelihood_data (caller, lik, x, y, given, unset_ok)
  % [lik, x, y, extra] = mgp_likelihood_data (caller, lik, x, y, given, unset_ok)
  %
  % Checks a likelihood that is not Gaussian and its data for markov_model_laplace: lik an
  % mgp_likelihood whose values are all set, the targets of its kind (counts, labels, successes
  % within the trials), and its per-point extra from the options given ("exposure" or
  % "trials", refused where the likelihood has none). Returns x and y sorted by input as
  % mgp_kernel_data sorts them, and extra in the same order ([] for 1 at every point).
  % unset_ok (default false) lets the likelihood's values be NaN, for a fit to set.
  lik = mgp_likelihood_arg (caller, lik);
  if (islogical (y))
    y = double (y);                     % labels as the comparison that made them
  end
  for opt = {'exposure', 'trials'}
    if (isfield (given, opt{1}) && ~ strcmp (lik.extra, opt{1}))
      error (['markovgp:', caller, ':', opt{1}], '%s: "%s" is not for the %s likelihood', caller, opt{1}, lik.name);
    end
  end
  if (nargin > 5 && unset_ok)
    % a fit sets them
  elseif (any (isnan (lik.values)))
    i = find (isnan (lik.values), 1);
    error (['markovgp:', caller, ':values'], '%s: %s.%s is not set', caller, lik.name, lik.pnames{i});
  end
  extra = [];
  if (isfield (given, lik.extra))
    extra = given.(lik.extra);
    if (~ (isnumeric (extra) && isreal (extra) && ~ issparse (extra) && numel (extra) == numel (x)))
      error (['markovgp:', caller, ':', lik.extra], '%s: %s must be a real vector with one value per input', caller, ...
             lik.extra);
    end
    extra = double (extra(:));
  end
  if (~ isempty (x) && isnumeric (x) && any (diff (x(:)) < 0) && ~ isempty (extra))
    [~, order] = sort (x(:));
    extra = extra(order);
  end
  [x, y] = mgp_kernel_data (caller, x, y, []);
  check_extra (caller, lik, extra);
  check_targets (caller, lik, y, extra);
end

function check_extra (caller, lik, extra)
  if (isempty (extra))
    return;
  end
  if (strcmp (lik.extra, 'exposure') && ~ all (isfinite (extra) & extra > 0))
    error (['markovgp:', caller, ':exposure'], '%s: exposure must hold positive, finite values', caller);
  end
  if (strcmp (lik.extra, 'trials') && ~ all (isfinite (extra) & extra >= 1 & extra == round (extra)))
    error (['markovgp:', caller, ':trials'], '%s: trials must hold whole numbers 1, 2, ...', caller);
  end
end

function check_targets (caller, lik, y, extra)
  seen = ~ isnan (y);
  t = y(seen);
  switch (lik.name)
    case {'poisson', 'negbinomial', 'binomial'}
      if (~ all (t >= 0 & t == round (t)))
        error (['markovgp:', caller, ':y'], '%s: the %s likelihood needs counts in y: whole numbers 0, 1, 2, ... (NaN: missing)', ...
               caller, lik.name);
      end
      if (strcmp (lik.name, 'binomial'))
        n = ones (size (y));
        if (~ isempty (extra))
          n = extra;
        end
        if (any (t > n(seen)))
          error (['markovgp:', caller, ':y'], '%s: y holds more successes than the point''s trials', caller);
        end
      end
    case 'bernoulli'
      if (~ all (t == 0 | t == 1))
        error (['markovgp:', caller, ':y'], '%s: the bernoulli likelihood needs labels 0 or 1 in y (NaN: missing)', caller);
      end
  end
end
