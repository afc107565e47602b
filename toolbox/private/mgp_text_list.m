function [ok, list] = mgp_text_list (v)
  % [ok, list] = mgp_text_list (v)
  %
  % Whether v is a list of names: one text (as mgp_is_text takes it), a cell array of texts or
  % a string array (MATLAB). list holds the names as a cell row of character vectors ({} when
  % v is not such a list).
  list = {};
  [ok, s] = mgp_is_text (v);
  if (ok)
    list = {s};
    return;
  end
  if (isa (v, 'string'))
    v = cellstr (v);
  end
  ok = iscell (v);
  if (~ ok)
    return;
  end
  list = cell (1, numel (v));
  for i = 1:numel (v)
    [ok, list{i}] = mgp_is_text (v{i});
    if (~ ok)
      list = {};
      return;
    end
  end
end
