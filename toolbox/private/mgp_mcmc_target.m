function [lp, g, inside] = mgp_mcmc_target (z, problem)
  % [lp, g, inside] = mgp_mcmc_target (z, problem)
  %
  % The log posterior density the sampler moves on, up to a constant, and its gradient, at z,
  % the logarithms of the free hyperparameters (the noise variance among them when free):
  %   log p(y | theta) + log p(theta) + sum (z)
  % the log evidence by markov_model_evidence (with its exact gradient; under a likelihood,
  % problem.code, the Laplace approximation's of markov_model_laplace on the per-point extras
  % problem.extra, [] for Gaussian noise), the log prior of the
  % hyperparameters in natural units and the log-Jacobian of theta = exp (z). problem holds
  % model, theta (every hyperparameter; the free ones are overwritten), free (their indices),
  % zlower and zupper (the box, on the log scale), x, y, pointvar and prior: the priors of z's
  % entries (a cell of mgp_prior structs, [] for none: uniform in z, the density 1 / theta in
  % natural units). Outside the box, or where the engine refuses the values, the density is
  % zero (lp = -Inf, inside false outside the box).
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
    if (isempty (problem.code))
      [nle, gt] = markov_model_evidence (problem.model, theta, problem.x, problem.y, ...
                                         problem.pointvar);
    else
      [nle, gt] = markov_model_laplace (problem.model, theta, problem.x, problem.y, ...
                                        problem.code, problem.extra, [], problem.method{:});
    end
  catch
    return;
  end
  % mgp_log_prior gives the density of z: log p(theta) + z where there is a prior, 0 where not.
  [prior_lp, prior_g] = mgp_log_prior (problem.prior, z);
  prior_lp = prior_lp - sum (z);
  prior_g = prior_g - 1;
  lp = -nle + prior_lp + sum (z);
  g = -gt(problem.free) .* t + prior_g(:) + 1;
  if (~ (isfinite (lp) && all (isfinite (g))))
    lp = -Inf;
    g = zeros (size (z));
  end
end
