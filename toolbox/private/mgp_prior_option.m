function pr = mgp_prior_option (caller, leaf, v, aliases)
  % pr = mgp_prior_option (caller, leaf, v, aliases)
  %
  % A kernel leaf's or a likelihood's priors (leaf.priors, one per hyperparameter in
  % leaf.pnames) with those of its "prior" option v: {hyperparameter, prior, ...}, or a lone
  % prior where it has one hyperparameter. A name is matched in any case, or by an alias:
  % aliases is a cell of rows {alias, name}. Errors are caller's markovgp:<caller>:prior.
  pr = leaf.priors;
  if (isstruct (v) && numel (leaf.pnames) == 1)
    v = {leaf.pnames{1}, v};
  end
  if (~ (iscell (v) && ~ isempty (v) && mod (numel (v), 2) == 0))
    fail (caller, sprintf ('%s: "prior" takes {hyperparameter, prior, ...} (a lone prior for one of one hyperparameter), not %s', ...
                           leaf.name, mgp_describe (v)));
  end
  for j = 1:2:numel (v)
    [ok, w] = mgp_is_text (v{j});
    i = [];
    if (ok)
      w = lower (w);
      a = find (strcmp (w, aliases(:, 1)));
      if (~ isempty (a))
        w = aliases{a, 2};
      end
      i = find (strcmp (w, lower (leaf.pnames)));
    end
    if (isempty (i))
      fail (caller, sprintf ('%s: "prior" names a hyperparameter (%s), not %s', leaf.name, ...
                             strjoin (leaf.pnames(:)', ', '), mgp_describe (v{j})));
    end
    pr{i} = checked_prior (caller, leaf, i, v{j + 1});
  end
end

function p = checked_prior (caller, leaf, i, p)
  if (~ isstruct (p))
    fail (caller, sprintf ('%s: the prior of %s must be an mgp_prior, not %s', leaf.name, ...
                           leaf.pnames{i}, mgp_describe (p)));
  end
  try
    p = mgp_prior (p);
  catch err
    fail (caller, sprintf ('%s: the prior of %s: %s', leaf.name, leaf.pnames{i}, ...
                           regexprep (err.message, '^mgp_prior: ', '')));
  end
end

function fail (caller, text)
  error (['markovgp:', caller, ':prior'], '%s: %s', caller, text);
end
