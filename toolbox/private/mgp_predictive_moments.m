function [m, v] = mgp_predictive_moments (lik, mu, s2)
  % [m, v] = mgp_predictive_moments (lik, mu, s2)
  %
  % The mean and variance of a new target on the data's scale when the latent f is
  % N(mu, s2) (one exposure, one trial): for the log link by the lognormal moments
  % E[exp (j f)] = exp (j mu + j^2 s2 / 2), for the probit link by E[Phi (f)] =
  % Phi (mu / sqrt (1 + s2)), for the logit link by 40-point Gauss-Hermite quadrature. A label
  % or one trial has the variance p (1 - p) of its mean p. A Student-t target has the mean mu
  % and the variance s2 plus the t's.
  switch (lik.name)
    case 'poisson'
      m = exp (mu + s2 / 2);
      v = m + expm1 (s2) .* m .^ 2;
    case 'negbinomial'
      m = exp (mu + s2 / 2);
      second = exp (2 * mu + 2 * s2);
      v = m + second / lik.values(1) + second - m .^ 2;
    case 'studentt'
      % The t's variance sigma^2 nu / (nu - 2) added; for nu <= 2 it is infinite.
      m = mu;
      sigma = lik.values(1); nu = lik.values(2);
      v = s2 + Inf;
      if (nu > 2)
        v = s2 + sigma ^ 2 * nu / (nu - 2);
      end
    otherwise
      if (strcmp (lik.link, 'probit'))
        m = 0.5 * erfc (-mu ./ sqrt (2 * (1 + s2)));
      else
        m = logistic_mean (mu, s2);
      end
      v = m .* (1 - m);
  end
end

function p = logistic_mean (mu, s2)
  [t, w] = hermite_rule (40);
  f = mu(:) + sqrt (2 * s2(:)) * t';
  p = reshape (logistic (f) * w / sqrt (pi), size (mu));
end

function s = logistic (f)
  % 1 / (1 + exp (-f)) without overflow for large negative f.
  s = zeros (size (f));
  up = f >= 0;
  s(up) = 1 ./ (1 + exp (-f(up)));
  e = exp (f(~ up));
  s(~ up) = e ./ (1 + e);
end

function [t, w] = hermite_rule (n)
  % Nodes and weights of Gauss-Hermite quadrature (weight exp (-t^2)), by Golub-Welsch.
  persistent cache;
  if (numel (cache) >= n && ~ isempty (cache{n}))
    t = cache{n}{1}; w = cache{n}{2};
    return;
  end
  b = sqrt ((1:n-1) / 2);
  [V, D] = eig (diag (b, 1) + diag (b, -1));
  [t, order] = sort (diag (D));
  w = sqrt (pi) * V(1, order)' .^ 2;
  cache{n} = {t, w};
end
