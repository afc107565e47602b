function [lp, g, inside] = mgp_mcmc_target (z, problem)
  % [lp, g, inside] = mgp_mcmc_target (z, problem)
  %
  % The log posterior density the sampler moves on, up to a constant, and its gradient, at z,
  % the logarithms of the free hyperparameters (the noise variance among them when free):
  %   log p(y | theta) + log p(theta) + sum (z)
  % the log evidence by markov_model_evidence (with its exact gradient), the log prior of the
  % hyperparameters in natural units and the log-Jacobian of theta = exp (z). problem holds
  % model, theta (every hyperparameter; the free ones are overwritten), free (their indices),
  % zlower and zupper (the box, on the log scale), x, y, pointvar and prior: a function of z
  % returning [log p(theta), its gradient in z], or empty for the default, uniform in z,
  % i.e. the density 1 / theta in natural units. Outside the box, or where the engine refuses
  % the values, the density is zero (lp = -Inf, inside false outside the box).
  inside = all (z >= problem.zlower & z <= problem.zupper);
  lp = -Inf;
  g = zeros (size (z));
  if (~ inside)
    return;
  end
  theta = problem.theta;
  t = exp (z);
  theta(problem.free) = t;
  try
    [nle, gt] = markov_model_evidence (problem.model, theta, problem.x, problem.y, ...
                                       problem.pointvar);
  catch
    return;
  end
  if (isempty (problem.prior))
    prior_lp = -sum (z);
    prior_g = -ones (size (z));
  else
    [prior_lp, prior_g] = problem.prior (z);
  end
  lp = -nle + prior_lp + sum (z);
  g = -gt(problem.free) .* t + prior_g(:) + 1;
  if (~ (isfinite (lp) && all (isfinite (g))))
    lp = -Inf;
    g = zeros (size (z));
  end
end
