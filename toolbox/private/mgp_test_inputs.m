function xs = mgp_test_inputs (caller, x, xs)
  % xs = mgp_test_inputs (caller, x, xs)
  %
  % Checks the test inputs xs beside the sorted training inputs x and returns them as a column
  % in the order given: the model commands merge the two themselves, and their span must not
  % overflow.
  xs = mgp_check_vector (caller, 'xs', xs);
  lo = min ([x(1:min (1, end)); xs]);   % x is sorted
  hi = max ([x(max (1, end):end); xs]);
  if (numel (x) + numel (xs) > 1 && ~ isfinite (hi - lo))
    error (['markovgp:', caller, ':data'], '%s: the range of x and xs together overflows (max - min is not finite)', caller);
  end
end
