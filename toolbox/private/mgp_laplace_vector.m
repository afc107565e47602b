function [model, theta, names] = mgp_laplace_vector (caller, k, lik)
  % [model, theta, names] = mgp_laplace_vector (caller, k, lik)
  %
  % What markov_model_laplace takes for the kernel k (without a noise term) and the likelihood
  % lik: the description, the kernel's hyperparameters followed by the likelihood's, and their
  % names ("matern32.ell", ..., "negbinomial.dispersion").
  try
    [model, theta, ~, ~, ~, names] = mgp_model_vector (k);
  catch err
    mgp_own_error (caller, err);
  end
  theta = [theta(1:end-1); lik.values];
  names = [names(1:end-1); strcat([lik.name, '.'], lik.pnames)];
end
