function lik = mgp_likelihood_arg (caller, lik)
  % lik = mgp_likelihood_arg (caller, lik)
  %
  % A "likelihood" option's value as an mgp_likelihood: the struct itself (as mgp_likelihood
  % makes it, or as a file reloads it), or a name, for that likelihood with its defaults.
  % Anything else is caller's error markovgp:<caller>:likelihood.
  if (mgp_is_text (lik))
    try
      lik = mgp_likelihood (lik);
    catch err
      error (['markovgp:', caller, ':likelihood'], '%s: %s', caller, err.message);
    end
  end
  fields = {'type', 'name', 'link', 'extra', 'code', 'values', 'free', 'lower', 'upper', 'pnames'};
  if (~ (isstruct (lik) && isscalar (lik) && all (isfield (lik, fields)) ...
         && strcmp (lik.type, 'mgp_likelihood')))
    error (['markovgp:', caller, ':likelihood'], '%s: likelihood must be an mgp_likelihood, not %s', caller, ...
           mgp_describe (lik));
  end
  lik.values = lik.values(:);
  lik.free = logical (lik.free(:));
  lik.lower = lik.lower(:);
  lik.upper = lik.upper(:);
  lik.pnames = lik.pnames(:);
end
