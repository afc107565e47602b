function xs = mgp_test_inputs (caller, x, xs)
  % xs = mgp_test_inputs (caller, x, xs)
  %
  % Checks the test inputs xs beside the training inputs x and returns them as a column in the
  % order given: the model commands merge the two themselves, and their span must not overflow.
  xs = mgp_check_vector (caller, 'xs', xs);
  both = [x(:); xs];
  if (numel (both) > 1 && ~ isfinite (max (both) - min (both)))
    error ('%s: the range of x and xs together overflows (max - min is not finite)', caller);
  end
end
