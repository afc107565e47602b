function p = mgp_kernel_setup (caller, x, y, xs, k, pointvar)
  % p = mgp_kernel_setup (caller, x, y, xs, k, pointvar)
  %
  % Checks the arguments of a prediction or sample with the kernel k and returns what
  % markov_model_posterior takes: p.model, p.theta (the noise variance last), the training
  % inputs p.x sorted with their targets p.y and per-point variances p.pointvar ([] for none),
  % the test inputs p.xs as a column in the order given, and p.noise, the noise variance. Every
  % value of k must be set; without a noise term in k the noise is 0, which needs pointvar.
  if (~ isa (k, 'mgp_kernel'))
    error (['markovgp:', caller, ':k'], '%s: k must be an mgp_kernel, not %s', caller, mgp_describe (k));
  end
  [p.x, p.y, p.pointvar] = mgp_kernel_data (caller, x, y, pointvar);
  p.xs = mgp_check_vector (caller, 'xs', xs);
  try
    [p.model, p.theta, ~, ~, ~, names] = mgp_model_vector (k);
  catch err
    mgp_own_error (caller, err);
  end
  if (~ mgp_has_noise (k))
    if (isempty (p.pointvar))
      error (['markovgp:', caller, ':noise'], '%s: the kernel holds no noise term: add mgp_kernel (''noise'', v) or give "pointnoise"', ...
             caller);
    end
    p.theta(end) = 0;
  end
  if (any (isnan (p.theta)))
    error (['markovgp:', caller, ':values'], '%s: %s is not set (fit the kernel with mgp_fit, or give every value)', caller, ...
           names{find (isnan (p.theta), 1)});
  end
  p.noise = p.theta(end);
end
