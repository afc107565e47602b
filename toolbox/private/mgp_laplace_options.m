function [laplace_args, posterior_args] = mgp_laplace_options (lik)
  % [laplace_args, posterior_args] = mgp_laplace_options (lik)
  %
  % The trailing arguments the likelihood lik's approximation needs: laplace_args after
  % markov_model_laplace's start ({struct ('bound', 1)} for the studentt's variational bound,
  % else {}), posterior_args after the part of markov_model_posterior and the seed of
  % markov_model_sampler ({struct ('signed_sites', 1)} where the sites are expectation
  % propagation's, whose variances for outliers are negative, else {}). A likelihood saved
  % before the choice existed takes its likelihood's default.
  laplace_args = {};
  posterior_args = {};
  if (~ strcmp (lik.name, 'studentt'))
    return;
  end
  if (isfield (lik, 'approximation') && strcmp (lik.approximation, 'bound'))
    laplace_args = {struct('bound', 1)};
  else
    posterior_args = {struct('signed_sites', 1)};
  end
end
