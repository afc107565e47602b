function v = mgp_check_scalar (caller, name, v, kind, lowest)
  % v = mgp_check_scalar (caller, name, v, kind)
  % v = mgp_check_scalar (caller, name, v, 'count', lowest)
  %
  % Checks that the argument or option name of caller is a real double scalar of the kind
  %   'positive'  finite and above zero
  %   'count'     a whole number from lowest (default 0) to 2^31 - 1
  %   'seed'      a whole number from 0 to below 2^63 (what markov_path_sampler takes whole)
  %   'flag'      true or false (a logical scalar, or the number 0 or 1); returned as logical
  % and returns it; otherwise the error names it and says what was given.
  if (nargin < 5)
    lowest = 0;
  end
  number = isa (v, 'double') && isreal (v) && ~ issparse (v) && isscalar (v);
  switch (kind)
    case 'positive'
      ok = number && v > 0 && v < Inf;
      what = 'a finite positive number';
    case 'count'
      ok = number && v >= lowest && v < 2^31 && v == fix (v);
      if (lowest == 0)
        what = 'a non-negative whole number below 2^31';
      elseif (lowest == 1)
        what = 'a positive whole number below 2^31';
      else
        what = sprintf ('a whole number from %d to 2^31 - 1', lowest);
      end
    case 'seed'
      ok = number && v >= 0 && v < 2^63 && v == fix (v);
      what = 'a non-negative whole number below 2^63';
    case 'flag'
      ok = (islogical (v) && isscalar (v)) || (number && (v == 0 || v == 1));
      what = 'true or false';
      if (ok)
        v = logical (v);
      end
    otherwise
      error ('markovgp:mgp_check_scalar:internal', 'mgp_check_scalar: unknown kind %s', kind);
  end
  if (~ ok)
    error (['markovgp:', caller, ':', name], '%s: %s must be %s, not %s', caller, name, what, mgp_describe (v));
  end
end
