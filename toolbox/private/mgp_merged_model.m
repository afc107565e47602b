function [model, test, xs_sorted, back] = mgp_merged_model (caller, x, xs, nu, hyp)
  % [model, test, xs_sorted, back] = mgp_merged_model (caller, x, xs, nu, hyp)
  %
  % The Matern model along the merged inputs of the sorted training inputs x and the test
  % inputs xs, in the order in which the smoother and the sampler merge them (ascending, a test
  % input before an equal training input). test flags the merged steps that are test inputs;
  % xs_sorted(k) = xs(back(k)), so results r_sorted at the sorted test inputs are put into the
  % caller's order by r(back) = r_sorted.
  if (~ (isnumeric (xs) && isreal (xs) && (isvector (xs) || isempty (xs))))
    error ('%s: xs must be a real vector', caller);
  end
  if (~ all (isfinite (xs(:))))
    error ('%s: xs must be finite', caller);
  end
  [xs_sorted, back] = sort (double (xs(:)));
  % sort is stable, so with the test inputs first, ties put the test step before the training one.
  [merged, order] = sort ([xs_sorted; x]);
  test = order <= numel (xs_sorted);
  p = exp (hyp(:));
  model = mgp_matern (nu, merged, p(1), p(2), 'derivatives', false);
end
