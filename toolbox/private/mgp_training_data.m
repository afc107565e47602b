function [x, y, order] = mgp_training_data (caller, x, y)
  % [x, y, order] = mgp_training_data (caller, x, y)
  %
  % Checks the training inputs and targets and returns them as columns sorted by input (equal
  % inputs keep their order), with x = x_given(order).
  x = mgp_check_vector (caller, 'x', x);
  y = mgp_check_vector (caller, 'y', y);
  if (numel (x) ~= numel (y))
    error (['markovgp:', caller, ':sizes'], '%s: x and y must have the same number of elements (x has %d, y has %d)', ...
           caller, numel (x), numel (y));
  end
  if (issorted (x))
    if (nargout > 2)                  % inputs in order, the common case: no sort, no copy
      order = (1:numel (x))';
    end
  else
    [x, order] = sort (x);
    y = y(order);
  end
  if (numel (x) > 1 && ~ isfinite (x(end) - x(1)))
    error (['markovgp:', caller, ':data'], '%s: the range of x overflows (max (x) - min (x) is not finite)', caller);
  end
end
