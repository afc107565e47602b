function v = mgp_check_vector (caller, name, v)
  % v = mgp_check_vector (caller, name, v)
  %
  % Checks that the argument name of caller is a vector (or empty) of finite real doubles, not
  % sparse, and returns it as a column.
  if (~ (isa (v, 'double') && isreal (v) && ~ issparse (v) && (isvector (v) || isempty (v))))
    error (['markovgp:', caller, ':', name], '%s: %s must be a vector of real doubles, not %s', caller, name, mgp_describe (v));
  end
  if (~ all (isfinite (v(:))))
    error (['markovgp:', caller, ':', name], '%s: %s must be finite (drop the missing values first)', caller, name);
  end
  v = v(:);
end
