function [model, test, xs_sorted, back] = mgp_merged_model (caller, x, xs, nu, hyp)
  % [model, test, xs_sorted, back] = mgp_merged_model (caller, x, xs, nu, hyp)
  %
  % The Matern model along the merged inputs of the sorted training inputs x and the test
  % inputs xs, in the order in which the smoother and the sampler merge them (ascending, a test
  % input before an equal training input). test flags the merged steps that are test inputs;
  % xs_sorted(k) = xs(back(k)), so results r_sorted at the sorted test inputs are put into the
  % caller's order by r(back) = r_sorted.
  xs = mgp_check_vector (caller, 'xs', xs);
  [xs_sorted, back] = sort (xs);
  % sort is stable, so with the test inputs first, ties put the test step before the training one.
  [merged, order] = sort ([xs_sorted; x]);
  if (numel (merged) > 1 && ~ isfinite (merged(end) - merged(1)))
    error (['markovgp:', caller, ':data'], '%s: the range of x and xs together overflows (max - min is not finite)', caller);
  end
  test = order <= numel (xs_sorted);
  p = exp (hyp(:));
  model = mgp_matern (nu, merged, p(1), p(2), 'derivatives', false);
end
