function [parts, names, formulas] = mgp_kernel_components (k)
  % [parts, names, formulas] = mgp_kernel_components (k)
  %
  % The top-level parts of the kernel k as markov_model_posterior counts them: the summands of
  % k without its noise term, in the order the formula prints them (a kernel that is not a sum
  % has one part, itself). names{i} is the name of the first leaf of part i in prefix order,
  % through scale factors and products ('periodic' for periodic * matern32 and for
  % 2 * periodic); formulas{i} is the part as mgp_formula prints it.
  if (strcmp (k.kind, 'sum'))
    parts = k.parts(~ cellfun (@is_noise, k.parts));
  else
    parts = {k};
  end
  names = cellfun (@first_leaf, parts, 'UniformOutput', false);
  formulas = cellfun (@mgp_formula, parts, 'UniformOutput', false);
end

function tf = is_noise (p)
  tf = strcmp (p.kind, 'leaf') && p.code == 0;
end

function name = first_leaf (p)
  while (~ strcmp (p.kind, 'leaf'))
    p = p.parts{1};
  end
  name = p.name;
end
