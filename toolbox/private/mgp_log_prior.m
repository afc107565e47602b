function [lp, dlp] = mgp_log_prior (k, z)
  % [lp, dlp] = mgp_log_prior (k, z)
  %
  % The log prior of the free log hyperparameters of the kernel k and its gradient in them:
  % z = log (theta(free)) with theta and free as mgp_model_vector (k) gives them (the noise
  % variance last; a kernel without a noise term has a free noise entry there, without a
  % prior). lp is the sum over the entries with a prior of the log density of z_i, that is
  % log p(theta_i) + z_i for a prior of theta_i (mgp_prior (p, theta, "log")), and dlp its
  % gradient in z (a column like z). An entry without a prior adds nothing: a flat density in
  % z, which is what a fit without priors maximises over. Outside a prior's support lp is -Inf.
  %
  % k may also be the cell of the priors of z's entries (an mgp_prior struct or [] each): what
  % the kernel gives once, for an objective evaluated many times.
  if (iscell (k))
    priors = k;
  else
    k = mgp_kernel_arg ('mgp_log_prior', k);
    [~, ~, free, ~, ~, ~, ~, priors] = mgp_model_vector (k);
    priors = priors(free);
  end
  z = z(:);
  if (numel (z) ~= numel (priors))
    error ('markovgp:mgp_log_prior:z', 'mgp_log_prior: z needs %d values (the free hyperparameters), not %d', ...
           numel (priors), numel (z));
  end
  lp = 0;
  dlp = zeros (size (z));
  for i = find (~ cellfun (@isempty, priors(:)'))
    [l, d] = mgp_prior (priors{i}, exp (z(i)), 'log');
    lp = lp + l;
    dlp(i) = d;
  end
end
