function [rhat, ess] = mgp_mcmc_diagnostics (draws)
  % [rhat, ess] = mgp_mcmc_diagnostics (draws)
  %
  % Convergence diagnostics of draws (iterations x chains x quantities), one per quantity, as
  % Vehtari, Gelman, Simpson, Carpenter and Buerkner (2021) define them: rhat the
  % rank-normalised split R-hat (the larger of the bulk one and the one of the draws folded
  % about their median), ess the bulk effective sample size (of the rank-normalised split
  % chains, autocorrelations summed by Geyer's initial monotone sequence). Each chain is split
  % in halves (the middle draw of an odd count left out), so that a trend within a chain shows
  % as a disagreement between chains. A quantity constant over every draw has rhat 1 and ess
  % the number of draws.
  [n, m, q] = size (draws);
  half = floor (n / 2);
  rhat = NaN (q, 1);
  ess = NaN (q, 1);
  if (half < 2)
    return;
  end
  for j = 1:q
    d = draws(:, :, j);
    split = [d(1:half, :), d(n - half + 1:n, :)];
    if (all (split(:) == split(1)))
      rhat(j) = 1;
      ess(j) = numel (split);
      continue;
    end
    z = rank_normal (split);
    folded = rank_normal (abs (split - median (split(:))));
    rhat(j) = max (plain_rhat (z), plain_rhat (folded));
    ess(j) = plain_ess (z);
  end
end

function z = rank_normal (d)
  % The draws replaced by the normal quantiles of their fractional ranks (ties averaged):
  % Phi^-1 ((r - 3/8) / (S + 1/4)).
  s = numel (d);
  [sorted, order] = sort (d(:));
  r = zeros (s, 1);
  r(order) = 1:s;
  % Ties share their average rank.
  [~, first] = unique (sorted, 'first');
  [~, last] = unique (sorted, 'last');
  if (numel (first) < s)
    for k = find (last > first)'
      r(order(first(k):last(k))) = (first(k) + last(k)) / 2;
    end
  end
  p = (r - 3 / 8) / (s + 1 / 4);
  z = reshape (-sqrt (2) * erfcinv (2 * p), size (d));
end

function r = plain_rhat (d)
  [n, m] = size (d);
  means = mean (d, 1);
  within = mean (var (d, 0, 1));
  between = n * var (means);
  r = sqrt (((n - 1) / n * within + between / n) / within);
end

function ess = plain_ess (d)
  % The chains' effective sample size: autocovariances by the FFT, combined across chains,
  % their sums cut at the first negative pair and made monotone (Geyer 1992).
  [n, m] = size (d);
  centred = d - mean (d, 1);
  len = 2 ^ nextpow2 (2 * n);
  f = fft (centred, len);
  acov = real (ifft (f .* conj (f))) / n;
  acov = acov(1:n, :);
  chain_var = acov(1, :) * n / (n - 1);
  mean_var = mean (chain_var);
  var_plus = mean_var * (n - 1) / n;
  if (m > 1)
    var_plus = var_plus + var (mean (d, 1));
  end
  acov_t = mean (acov, 2);
  rho = zeros (n, 1);                      % rho(t + 1) is the autocorrelation at lag t
  rho(1) = 1;
  even = 1;
  odd = 1 - (mean_var - acov_t(2)) / var_plus;
  rho(2) = odd;
  t = 1;
  while (t < n - 5 && even + odd > 0)
    even = 1 - (mean_var - acov_t(t + 2)) / var_plus;
    odd = 1 - (mean_var - acov_t(t + 3)) / var_plus;
    if (even + odd >= 0)
      rho(t + 2) = even;
      rho(t + 3) = odd;
    end
    t = t + 2;
  end
  max_t = t;
  if (even > 0)
    rho(max_t + 2) = even;
  end
  for t = 1:2:max_t - 2
    if (rho(t + 2) + rho(t + 3) > rho(t) + rho(t + 1))
      rho(t + 2) = (rho(t) + rho(t + 1)) / 2;
      rho(t + 3) = rho(t + 2);
    end
  end
  tau = -1 + 2 * sum (rho(1:max_t)) + rho(max_t + 2);
  tau = max (tau, 1 / log10 (n * m));
  ess = n * m / tau;
end
