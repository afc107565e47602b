function s = mgp_describe (v)
  % s = mgp_describe (v)
  %
  % A short description of the value v for an error message, saying what was given: a number
  % as itself ('2.5', 'Inf'), text as it reads, otherwise its class and size ('a 1 x 2 cell').
  if (ischar (v))
    if (isempty (v))
      s = 'empty text';
    elseif (size (v, 1) == 1)
      s = sprintf ('the text ''%s''', shorten (v));
    else
      s = sprintf ('a %s char array', dims (v));
    end
  elseif (isa (v, 'string'))
    if (isscalar (v))
      s = sprintf ('the string "%s"', shorten (char (v)));
    else
      s = sprintf ('a %s string array', dims (v));
    end
  elseif (iscell (v))
    s = sprintf ('a %s cell array', dims (v));
  elseif (isstruct (v))
    s = sprintf ('a %s struct', dims (v));
  elseif (isa (v, 'function_handle'))
    s = 'a function handle';
  elseif (islogical (v))
    if (isscalar (v))
      s = sprintf ('the logical value %d', v);
    else
      s = sprintf ('a %s logical array', dims (v));
    end
  elseif (isnumeric (v))
    if (issparse (v))
      s = sprintf ('a %s sparse matrix', dims (v));
    elseif (~ isreal (v))
      s = sprintf ('a %s complex array', dims (v));
    elseif (~ isa (v, 'double') && isscalar (v))
      s = sprintf ('the %s value %.10g', class (v), double (v));
    elseif (~ isa (v, 'double'))
      s = sprintf ('a %s %s array', dims (v), class (v));
    elseif (isempty (v))
      s = sprintf ('an empty %s array', dims (v));
    elseif (isscalar (v))
      s = sprintf ('%.10g', v);
    else
      s = sprintf ('a %s array', dims (v));
    end
  else
    s = sprintf ('a %s %s', dims (v), class (v));
  end
end

function d = dims (v)
  d = sprintf ('%d x ', size (v));
  d = d(1:end-3);
end

function t = shorten (t)
  if (numel (t) > 24)
    t = [t(1:21), '...'];
  end
end
