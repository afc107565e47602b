function [lower, upper] = mgp_mcmc_bounds (kinds, x, y, pointvar)
  % [lower, upper] = mgp_mcmc_bounds (kinds, x, y, pointvar)
  %
  % The default box of each hyperparameter by what it is (kinds, as mgp_model_vector names
  % them), from the data as mgp_fit's default bounds are formed: length-scales from a
  % hundredth of the smallest gap to a hundred times the span of the observed inputs, periods
  % from two gaps to ten spans, variances from 1e-10 to 1e4 times the targets' variance (the
  % fit shares the variance among the parts of a sum for its start; the box here takes the
  % whole, a factor of the parts' count wider at most), and so on. x sorted, y with NaN for
  % missing targets, pointvar [] or a variance per point.
  obs = ~ isnan (y);
  yo = y(obs);
  level = mean (yo);
  vy = var (yo, 1);
  if (~ (vy > 0))
    vy = max (mean (yo .^ 2), 1);
  end
  xo = x(obs);
  span = xo(end) - xo(1);
  gaps = diff (x);
  gaps = gaps(gaps > 0);
  if (isempty (gaps) || ~ (span > 0))
    span = 1; mingap = 1;
  else
    mingap = min (gaps);
  end
  n = numel (kinds);
  lower = NaN (n, 1);
  upper = NaN (n, 1);
  for i = 1:n
    switch (kinds{i})
      case 'ell'
        lower(i) = mingap / 100; upper(i) = 100 * span;
      case 's2'
        lower(i) = 1e-10 * vy; upper(i) = 1e4 * vy;
      case 'period'
        lower(i) = 2 * mingap; upper(i) = 10 * span;
      case 'omega0'
        lower(i) = 2 * pi / (100 * span); upper(i) = 100 * pi / mingap;
      case 'pell'
        lower(i) = 0.15; upper(i) = 1e2;
      case 'alpha'
        lower(i) = 1e-3; upper(i) = 1e3;
      case 'Q'
        lower(i) = 1e-2; upper(i) = 1e4;
      case 'c'
        lower(i) = 1e-8; upper(i) = 1e8;
      case 'level'
        lower(i) = 1e-10 * vy; upper(i) = 1e4 * max (level ^ 2, vy);
      case 'offset'
        lower(i) = 1e-10 * max (level ^ 2, vy); upper(i) = 1e4 * max (level ^ 2, vy);
      case 'slope'
        lower(i) = 1e-10 * vy / span ^ 2; upper(i) = 1e4 * vy / span ^ 2;
      case 'noise'
        lower(i) = 1e-10 * vy; upper(i) = 1e4 * vy;
        if (~ isempty (pointvar))
          lower(i) = 1e-14 * vy;
        end
    end
  end
end
