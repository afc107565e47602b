function [x, y, pointvar] = mgp_kernel_data (caller, x, y, pointvar)
  % [x, y, pointvar] = mgp_kernel_data (caller, x, y, pointvar)
  %
  % Checks the inputs, targets and per-point noise variances of a kernel fit or evidence and
  % returns them as columns sorted by input (equal inputs keep their order). Targets may be NaN
  % (missing); pointvar ([] for none) must be finite and non-negative.
  if (~ (isnumeric (x) && isreal (x) && ~ issparse (x) && (isvector (x) || isempty (x))))
    error (['markovgp:', caller, ':x'], '%s: x must be a real vector', caller);
  end
  if (~ (isnumeric (y) && isreal (y) && ~ issparse (y) && (isvector (y) || isempty (y))))
    error (['markovgp:', caller, ':y'], '%s: y must be a real vector', caller);
  end
  if (numel (x) ~= numel (y))
    error (['markovgp:', caller, ':sizes'], '%s: x and y must have the same number of elements', caller);
  end
  if (~ all (isfinite (x(:))))
    error (['markovgp:', caller, ':x'], '%s: x must be finite', caller);
  end
  if (any (isinf (y(:))))
    error (['markovgp:', caller, ':y'], '%s: y must be finite or NaN (missing)', caller);
  end
  x = double (x(:));
  y = double (y(:));
  if (~ isempty (pointvar))
    if (~ (isnumeric (pointvar) && isreal (pointvar) && numel (pointvar) == numel (x)))
      error (['markovgp:', caller, ':pointnoise'], '%s: pointnoise must be a real vector with one variance per input', caller);
    end
    pointvar = double (pointvar(:));
    if (~ all (isfinite (pointvar) & pointvar >= 0))
      error (['markovgp:', caller, ':pointnoise'], '%s: pointnoise must be finite and non-negative', caller);
    end
  end
  if (any (diff (x) < 0))
    [x, order] = sort (x);
    y = y(order);
    if (~ isempty (pointvar))
      pointvar = pointvar(order);
    end
  end
end
