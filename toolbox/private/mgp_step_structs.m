function C = mgp_step_structs (gaps, fields)
  % C = mgp_step_structs (gaps, fields)
  %
  % An (N-1) x 1 cell of structures whose entry k holds the k-th entry of every stack in
  % fields, a cell of rows {name, stack, k}: the first k dimensions of stack hold one entry and
  % dimension k+1 runs over the gaps (k = 2 for D x D x (N-1)); k = 0 puts the same value into
  % every entry. With the gaps field of a model from mgp_matern, one structure is made per
  % distinct gap length and shared.
  args = cell (1, 2 * size (fields, 1));
  for f = 1:size (fields, 1)
    [name, S, k] = fields{f, :};
    args{2*f - 1} = name;
    if (k == 0)
      args{2*f} = {S};
      continue;
    end
    idx = repmat ({':'}, 1, k + 1);
    if (~ isempty (gaps.index))
      idx{k + 1} = gaps.first;
    end
    args{2*f} = reshape (num2cell (S(idx{:}), 1:k), [], 1);
  end
  C = num2cell (struct (args{:}));
  C = C(:);
  if (~ isempty (gaps.index))
    C = C(gaps.index);
  end
end
