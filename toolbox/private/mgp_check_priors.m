function mgp_check_priors (caller, leaf, priors)
  % mgp_check_priors (caller, leaf, priors)
  %
  % A kernel leaf's or a likelihood's priors (one per hyperparameter: an mgp_prior struct or
  % []) against its hyperparameters: a prior belongs to a free hyperparameter, its support
  % must meet the bounds (leaf.lower, leaf.upper, NaN for the default) and hold a value that is
  % set. Errors are caller's markovgp:<caller>:prior.
  id = ['markovgp:', caller, ':prior'];
  for i = 1:numel (priors)
    p = priors{i};
    if (isempty (p))
      continue;
    end
    if (~ leaf.free(i))
      error (id, '%s: %s: %s is fixed: a prior is for a free hyperparameter', caller, leaf.name, ...
             leaf.pnames{i});
    end
    [slo, shi] = support (p);
    lo = leaf.lower(i); hi = leaf.upper(i);
    lo(isnan (lo)) = 0; hi(isnan (hi)) = Inf;
    if (~ (max (lo, slo) < min (hi, shi)))
      error (id, '%s: %s: the bounds [%g, %g] of %s exclude the support [%g, %g] of its %s prior', ...
             caller, leaf.name, lo, hi, leaf.pnames{i}, slo, shi, p.mgp_prior);
    end
    v = leaf.values(i);
    if (v < slo || v > shi)
      error (id, '%s: %s: %s = %g is outside the support [%g, %g] of its %s prior', caller, ...
             leaf.name, leaf.pnames{i}, v, slo, shi, p.mgp_prior);
    end
  end
end

function [lo, hi] = support (p)
  lo = 0; hi = Inf;
  if (strcmp (p.mgp_prior, 'loguniform'))
    lo = p.parameters(1); hi = p.parameters(2);
  end
end
