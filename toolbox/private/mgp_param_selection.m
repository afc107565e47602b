function sel = mgp_param_selection (caller, leaf, v, opt, aliases, unknown)
  % sel = mgp_param_selection (caller, leaf, v, opt, aliases, unknown)
  %
  % Which of a kernel leaf's or a likelihood's hyperparameters (leaf.pnames) the value v of its
  % option opt ("fixed", "free") names: true or false for all of them, or names ("all" for
  % every one), in any case or by an alias (aliases: rows {alias, name}). A value that is none
  % of these is caller's error markovgp:<caller>:<opt>, a name of none of them
  % markovgp:<caller>:<unknown>.
  np = numel (leaf.pnames);
  if (islogical (v) && isscalar (v))
    sel = repmat (v, np, 1);
    return;
  end
  [ok, list] = mgp_text_list (v);
  if (~ ok)
    error (['markovgp:', caller, ':', opt], '%s: "%s" takes hyperparameter names, "all" or true, not %s', ...
           caller, opt, mgp_describe (v));
  end
  sel = false (np, 1);
  for i = 1:numel (list)
    w = lower (list{i});
    a = find (strcmp (w, aliases(:, 1)));
    if (~ isempty (a))
      w = aliases{a, 2};
    end
    if (strcmp (w, 'all'))
      sel(:) = true;
      continue;
    end
    hit = strcmp (w, lower (leaf.pnames));
    if (~ any (hit))
      names = ' (it has no hyperparameters)';
      if (np > 0)
        names = sprintf (' (%s)', strjoin (leaf.pnames(:)', ', '));
      end
      error (['markovgp:', caller, ':', unknown], '%s: %s has no hyperparameter "%s"%s', caller, ...
             leaf.name, w, names);
    end
    sel = sel | hit(:);
  end
end
