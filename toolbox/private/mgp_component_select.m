function [part, label] = mgp_component_select (caller, k, c)
  % [part, label] = mgp_component_select (caller, k, c)
  %
  % The top-level parts of the kernel k (as mgp_kernel_components lists them) that c names, as
  % the sorted 1-based indices markov_model_posterior takes ([] for the whole function when c
  % is empty), and a label for them (the formula of the selected parts, or 'f' for the whole).
  % c is one index or a vector of them (their parts summed), a part's name (the name of its
  % first leaf: 'linear', 'periodic'), or a cell or string array of indices and names, whose
  % parts are summed. A name that fits no part or more than one is an error naming the parts.
  part = zeros (1, 0);
  label = 'f';
  if (isempty (c) && ~ mgp_is_text (c))
    return;
  end
  [~, names, formulas] = mgp_kernel_components (k);
  n = numel (names);
  if (isnumeric (c))
    items = num2cell (c(:)');
  else
    [ok, list] = mgp_text_list (c);
    if (ok)
      items = list;
    elseif (iscell (c))
      items = c(:)';
    else
      error (['markovgp:', caller, ':component'], '%s: component must be part indices or names, not %s (parts: %s)', caller, ...
             mgp_describe (c), part_list (names, formulas));
    end
  end
  for i = 1:numel (items)
    v = items{i};
    [text, s] = mgp_is_text (v);
    if (text)
      hit = find (strcmpi (s, names));
      if (isempty (hit))
        error (['markovgp:', caller, ':component'], '%s: the kernel has no part named "%s" (parts: %s)', caller, s, ...
               part_list (names, formulas));
      elseif (numel (hit) > 1)
        error (['markovgp:', caller, ':component'], '%s: "%s" names parts %s; give the index of one (parts: %s)', caller, s, ...
               strjoin (arrayfun (@num2str, hit(:)', 'UniformOutput', false), ' and '), ...
               part_list (names, formulas));
      end
      part(end + 1) = hit;
    elseif (isnumeric (v) && isreal (v) && ~ issparse (v) && isscalar (v) && v >= 1 ...
            && v <= n && v == fix (v))
      part(end + 1) = double (v);
    else
      error (['markovgp:', caller, ':component'], '%s: component must be part indices from 1 to %d or part names, not %s (parts: %s)', ...
             caller, n, mgp_describe (v), part_list (names, formulas));
    end
  end
  part = unique (part);
  label = strjoin (formulas(part), ' + ');
end

function s = part_list (names, formulas)
  items = cell (1, numel (names));
  for i = 1:numel (names)
    items{i} = sprintf ('%d "%s" = %s', i, names{i}, formulas{i});
  end
  s = strjoin (items, ', ');
end
