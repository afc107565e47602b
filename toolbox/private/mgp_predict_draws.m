function [mu, s2, nlml] = mgp_predict_draws (x, y, xs, ks, args, nout)
  % [mu, s2, nlml] = mgp_predict_draws (x, y, xs, ks, args, nout)
  %
  % mgp_predict over the draws ks of mgp_mcmc: the posterior at xs under each drawn kernel (the
  % options in args as for a kernel, but not "covariance"), averaged. The mixture's mean is the
  % mean of the draws' means, its variance by the law of total variance the mean of their
  % variances plus the variance of their means. Option "draws", m: m draws evenly spaced over
  % ks's rows (default: every row). nlml: a column of each draw's -log evidence, in order.
  % Draws under a likelihood (ks.likelihood) give each draw's likelihood with its kernel.
  caller = 'mgp_predict';
  [m, args] = draw_count (caller, args, size (ks.theta, 1));
  for i = 1:2:numel (args) - 1
    if (mgp_is_text (args{i}) && strcmpi (args{i}, 'covariance') && ~ isequal (args{i + 1}, false))
      error ('markovgp:mgp_predict:covariance', ...
             'mgp_predict: "covariance" is for a kernel, not for draws: the mixture is not Gaussian');
    end
    if (mgp_is_text (args{i}) && strcmpi (args{i}, 'quantiles'))
      error ('markovgp:mgp_predict:quantiles', 'mgp_predict: "quantiles" is for a kernel, not for draws');
    end
  end
  rows = unique (round (linspace (1, size (ks.theta, 1), m)));
  mean_mu = 0; spread = 0; mean_s2 = 0;
  nlml = zeros (numel (rows), 1);
  for j = 1:numel (rows)
    [k, draw_args] = draw_kernel (ks, rows(j), args);
    [mu_j, s2_j, nlml(j)] = mgp_predict_kernel (x, y, xs, k, draw_args, 2 + (nout > 2));
    % Running mean and sum of squared deviations (Welford): no cancellation between E[mu^2]
    % and E[mu]^2 where the draws agree.
    delta = mu_j - mean_mu;
    mean_mu = mean_mu + delta / j;
    spread = spread + delta .* (mu_j - mean_mu);
    mean_s2 = mean_s2 + (s2_j - mean_s2) / j;
  end
  mu = mean_mu;
  s2 = mean_s2 + spread / numel (rows);
end

function [m, args] = draw_count (caller, args, available)
  % The option "draws" taken out of args: how many of the available draws to average over.
  m = available;
  keep = true (size (args));
  for i = 1:2:numel (args) - 1
    if (mgp_is_text (args{i}) && strcmpi (args{i}, 'draws'))
      m = min (mgp_check_scalar (caller, 'draws', args{i + 1}, 'count', 1), available);
      keep(i:i + 1) = false;
    end
  end
  args = args(keep);
  if (available == 0)
    error ('markovgp:mgp_predict:draws', 'mgp_predict: the draws hold no rows to average over');
  end
end

function [k, args] = draw_kernel (ks, row, args)
  % The kernel of a draw, and the options with the draw's likelihood where the draws have one.
  if (~ isfield (ks, 'likelihood'))
    k = mgp_set_values (ks.kernel, ks.theta(row, :)');
    return;
  end
  nk = size (ks.theta, 2) - numel (ks.likelihood.values);
  k = mgp_set_values (ks.kernel, [ks.theta(row, 1:nk)'; NaN]);
  lik = ks.likelihood;
  lik.values = ks.theta(row, nk + 1:end)';
  if (any (cellfun (@(a) mgp_is_text (a) && strcmpi (a, 'likelihood'), args(1:2:end))))
    error ('markovgp:mgp_predict:likelihood', 'mgp_predict: the draws hold their likelihood: give no "likelihood"');
  end
  args = [args, {'likelihood', lik}];
end
