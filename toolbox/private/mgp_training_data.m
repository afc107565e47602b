function [x, y, order] = mgp_training_data (caller, x, y)
  % [x, y, order] = mgp_training_data (caller, x, y)
  %
  % Checks the training inputs and targets and returns them as columns sorted by input (equal
  % inputs keep their order), with x = x_given(order).
  if (~ (isnumeric (x) && isreal (x) && (isvector (x) || isempty (x))))
    error ('%s: x must be a real vector', caller);
  end
  if (~ (isnumeric (y) && isreal (y) && (isvector (y) || isempty (y))))
    error ('%s: y must be a real vector', caller);
  end
  if (numel (x) ~= numel (y))
    error ('%s: x and y must have the same number of elements', caller);
  end
  if (~ all (isfinite (x(:))) || ~ all (isfinite (y(:))))
    error ('%s: x and y must be finite (drop the missing values first)', caller);
  end
  [x, order] = sort (double (x(:)));
  y = double (y(:));
  y = y(order);
end
