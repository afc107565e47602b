function Q = mgp_predictive_quantiles (lik, mu, s2, q, paired)
  % Q = mgp_predictive_quantiles (lik, mu, s2, q)
  % Q = mgp_predictive_quantiles (lik, mu, s2, u, true)
  %
  % The quantiles at the probabilities q (in (0, 1)) of a new target when the latent f is
  % N(mu, s2) at each point (one exposure, one trial), numel (mu) x numel (q): the smallest
  % whole y whose predictive CDF reaches q for counts, the continuous quantile otherwise. lik
  % [] is a Gaussian whose variance s2 already holds the noise. With paired true, u holds one
  % probability per point and Q is the column of each point's quantile at its own: with s2
  % zero, draws of the likelihood at f = mu by inversion of uniforms u.
  %
  % The predictive of counts and of the Student-t is the likelihood mixed over f; the mixture's
  % CDF is the mean of the likelihood's CDF at f's quantiles at the midpoints of m equal
  % slices of probability. Gauss-Hermite quadrature would be more accurate for a smooth
  % integrand, but for large counts p(y <= c | f) falls from 1 to 0 over a width of about
  % 1 / sqrt (c) in f, far less than the latent sd of a forecast: one Gauss-Hermite node then
  % moves the CDF by up to its weight (several percent), a slice by at most 1 / m.
  mu = mu(:); s2 = max (s2(:), 0);
  n = numel (mu);
  if (nargin > 4 && paired)
    P = q(:);                         % n x 1: a probability per point
  else
    P = repmat (q(:)', n, 1);         % n x numel (q): the same ones at every point
  end
  Q = zeros (size (P));
  if (isempty (P))
    return;
  end
  if (isempty (lik) || strcmp (lik.name, 'gaussian'))
    Q = mu + sqrt (s2) .* standard_normal_quantile (P);
    return;
  end
  if (strcmp (lik.name, 'bernoulli'))
    % A label is 1 with the predictive mean's probability: its CDF at 0 is 1 - p.
    p = mgp_predictive_moments (lik, mu, s2);
    Q = double ((1 - p) < P);
    return;
  end
  f = latent_nodes (mu, s2);
  for j = 1:size (P, 2)
    if (strcmp (lik.name, 'studentt'))
      Q(:, j) = continuous_quantile (@(y, rows) student_mixture_cdf (lik, f, y, rows), mu, s2, ...
                                     lik.values(1), P(:, j));
    else
      Q(:, j) = count_quantile (@(y, rows) count_mixture_cdf (lik, f, y, rows), mu, s2, P(:, j));
    end
  end
end

function f = latent_nodes (mu, s2)
  % n x m: f's quantiles at the midpoints of m equal slices of probability; f itself where it
  % is known.
  m = 400;
  if (all (s2 == 0))
    f = mu;
    return;
  end
  z = standard_normal_quantile (((1:m) - 0.5) / m);
  f = mu + sqrt (s2) * z;
end

function z = standard_normal_quantile (p)
  z = -sqrt (2) * erfcinv (2 * p);
end

function c = count_quantile (cdf, mu, s2, q)
  % The smallest whole c >= 0 with cdf (c) >= q, per point (q a probability per point): a
  % bracket (lo, hi] with cdf (lo) < q <= cdf (hi), hi doubled until it holds, then halved.
  n = numel (mu);
  lo = -ones (n, 1);
  hi = max (1, ceil (2 * exp (mu + sqrt (s2) .* max (standard_normal_quantile (q), 0))));
  hi = min (hi, 2 ^ 52);
  short = cdf (hi, true (n, 1)) < q;
  while (any (short))
    lo(short) = hi(short);
    hi(short) = min (2 * hi(short), 2 ^ 53);
    at_cap = hi >= 2 ^ 53;
    short = short & ~ at_cap;
    short(short) = cdf (hi, short) < q(short);
  end
  while (any (hi - lo > 1))
    open = hi - lo > 1;
    mid = floor ((lo + hi) / 2);
    reached = false (n, 1);
    reached(open) = cdf (mid, open) >= q(open);
    hi(open & reached) = mid(open & reached);
    lo(open & ~ reached) = mid(open & ~ reached);
  end
  c = hi;
end

function y = continuous_quantile (cdf, mu, s2, sigma, q)
  % The root of cdf (y) = q per point (q a probability per point) by bisection, in a bracket
  % about mu widened until it holds the root.
  n = numel (mu);
  every = true (n, 1);
  wide = 4 * (sigma + sqrt (s2));
  lo = mu - wide; hi = mu + wide;
  for it = 1:60
    out = cdf (lo, every) >= q;
    if (~ any (out))
      break;
    end
    wide(out) = 2 * wide(out);
    lo(out) = mu(out) - wide(out);
  end
  for it = 1:60
    out = cdf (hi, every) < q;
    if (~ any (out))
      break;
    end
    wide(out) = 2 * wide(out);
    hi(out) = mu(out) + wide(out);
  end
  for it = 1:200
    mid = (lo + hi) / 2;
    up = cdf (mid, every) >= q;
    hi(up) = mid(up);
    lo(~ up) = mid(~ up);
    if (all (hi - lo <= 1e-12 * max (1, abs (mid))))
      break;
    end
  end
  y = (lo + hi) / 2;
end

function F = count_mixture_cdf (lik, f, y, rows)
  % The predictive CDF at the whole y (one per row of f in rows): the mean over f's nodes of
  % the likelihood's CDF.
  f = f(rows, :);
  y = repmat (y(rows), 1, size (f, 2));
  switch (lik.name)
    case 'poisson'
      P = gammainc (exp (f), y + 1, 'upper');
    case 'negbinomial'
      r = lik.values(1);
      % Y ~ NB(r, p) with p = r / (r + e^f): P(Y <= y) = I_p(r, y + 1).
      p = 1 ./ (1 + exp (f) / r);
      P = betainc (p, r, y + 1);
    otherwise                           % binomial, one trial
      P = ones (size (f));
      zero = y < 1;
      P(zero) = 1 ./ (1 + exp (f(zero)));
  end
  F = mean (P, 2);
end

function F = student_mixture_cdf (lik, f, y, rows)
  f = f(rows, :);
  sigma = lik.values(1); nu = lik.values(2);
  t = (y(rows) - f) / sigma;
  % P(T <= t) = 1 - I_{nu / (nu + t^2)}(nu / 2, 1 / 2) / 2 for t >= 0, by symmetry below.
  tail = 0.5 * betainc (nu ./ (nu + t .^ 2), nu / 2, 0.5);
  P = tail;
  P(t > 0) = 1 - tail(t > 0);
  F = mean (P, 2);
end
