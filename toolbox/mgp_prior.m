function [p, dlp] = mgp_prior (name, varargin)
  % p = mgp_prior (name, a, b)
  % [lp, dlp] = mgp_prior (p, theta)
  % [lz, dlz] = mgp_prior (p, theta, "log")
  %
  % A prior on one positive hyperparameter theta (in natural units), for the "prior" option of
  % mgp_kernel; mgp_fit then maximises the log evidence plus the log prior (MAP). Each prior is
  % a proper density; the one named is the density of theta itself, except "normal" and
  % "loguniform", which are densities of z = log (theta):
  %   "lognormal", mu, sigma      theta:   log (theta) ~ N(mu, sigma^2); sigma > 0
  %   "normal", mu, sigma         log theta: z ~ N(mu, sigma^2) (the same law as "lognormal",
  %                                stated for z)
  %   "gamma", a, b               theta:   b^a theta^(a-1) exp (-b theta) / Gamma(a); shape a,
  %                                rate b (mean a / b)
  %   "invgamma", a, b            theta:   b^a theta^(-a-1) exp (-b / theta) / Gamma(a); shape
  %                                a, scale b ("inversegamma" too)
  %   "halfnormal", s             theta:   2 N(theta; 0, s^2) on theta >= 0
  %   "halfcauchy", s             theta:   2 / (pi s (1 + (theta / s)^2)) on theta >= 0
  %   "loguniform", lo, hi        log theta: uniform on [log (lo), log (hi)], 0 < lo < hi < Inf
  % Names are matched in any case ("half-normal", "inverse-gamma" also). Parameters are finite,
  % and positive save mu. Improper priors (flat, Jeffreys', a log-uniform one without two
  % finite positive ends) are refused: the posterior need not exist.
  %
  % p is a plain struct (fields mgp_prior, the name, and parameters), so it saves in every
  % format. [lp, dlp] = mgp_prior (p, theta) evaluates it at the values theta (any shape): the
  % log density of theta and its derivative d lp / d theta. With "log" it gives the log density
  % of z = log (theta), lz = lp + z (the Jacobian of theta = exp (z)), and d lz / dz =
  % theta dlp + 1: what a fit in the log values maximises. Outside the support (theta <= 0, or
  % beyond a log-uniform's ends) the log density is -Inf and its derivative 0.
  % p = mgp_prior (p) checks a struct as a prior and returns it.
  %
  % Example:
  %   k = mgp_kernel ("matern32", "prior", {"ell", mgp_prior("lognormal", log (10), 1)}) ...
  %       + mgp_kernel ("noise", "prior", mgp_prior ("halfnormal", 0.1));
  %   [k, nlml, info] = mgp_fit (x, y, k);     % info.log_prior, info.stderr
  %
  % See also MGP_KERNEL, MGP_FIT.
  if (nargin < 1)
    error ('markovgp:mgp_prior:usage', 'mgp_prior: usage: p = mgp_prior (name, a, b), or [lp, dlp] = mgp_prior (p, theta)');
  end
  if (isstruct (name))
    p = checked (name);
    if (nargin == 1)
      return;
    end
    [p, dlp] = evaluate (p, varargin{:});
    return;
  end
  [ok, text] = mgp_is_text (name);
  if (~ ok)
    error ('markovgp:mgp_prior:name', 'mgp_prior: the name must be text (or a prior to evaluate), not %s', mgp_describe (name));
  end
  for i = 1:numel (varargin)
    if (~ (isnumeric (varargin{i}) && isreal (varargin{i}) && isscalar (varargin{i})))
      error ('markovgp:mgp_prior:values', 'mgp_prior: %s: the parameters must be real scalars, not %s', text, mgp_describe (varargin{i}));
    end
  end
  p = checked (struct ('mgp_prior', text, 'parameters', double ([varargin{:}])));
end

function [lp, dlp] = evaluate (p, theta, scale)
  if (~ (isnumeric (theta) && isreal (theta)))
    error ('markovgp:mgp_prior:theta', 'mgp_prior: theta must be real, not %s', mgp_describe (theta));
  end
  on_log = false;
  if (nargin > 2)
    [ok, s] = mgp_is_text (scale);
    if (~ (ok && any (strcmpi (s, {'log', 'natural'}))))
      error ('markovgp:mgp_prior:scale', 'mgp_prior: the third argument is "log" or "natural", not %s', mgp_describe (scale));
    end
    on_log = strcmpi (s, 'log');
  end
  t = double (theta);
  [lp, dlp] = density (p.mgp_prior, p.parameters, t);
  out = ~ (t > 0 & lp > -Inf);
  if (strcmp (p.mgp_prior, 'halfnormal') || strcmp (p.mgp_prior, 'halfcauchy'))
    out = ~ (t >= 0);
  end
  if (on_log)
    lp = lp + log (t);
    dlp = t .* dlp + 1;
    out = out | ~ (t > 0);
  end
  lp(out) = -Inf;
  dlp(out) = 0;
end

function [lp, dlp] = density (name, q, t)
  % The log density of theta and its derivative in theta, by the textbook formulas.
  lt = log (t);
  switch (name)
    case {'lognormal', 'normal'}
      u = (lt - q(1)) / q(2);
      lp = -lt - log (q(2)) - 0.5 * log (2 * pi) - 0.5 * u .^ 2;
      dlp = -(1 + u / q(2)) ./ t;
    case 'gamma'
      lp = q(1) * log (q(2)) - gammaln (q(1)) + (q(1) - 1) * lt - q(2) * t;
      dlp = (q(1) - 1) ./ t - q(2);
    case 'invgamma'
      lp = q(1) * log (q(2)) - gammaln (q(1)) - (q(1) + 1) * lt - q(2) ./ t;
      dlp = (q(2) ./ t - q(1) - 1) ./ t;
    case 'halfnormal'
      lp = 0.5 * log (2 / pi) - log (q(1)) - 0.5 * (t / q(1)) .^ 2;
      dlp = -t / q(1) ^ 2;
    case 'halfcauchy'
      lp = log (2 / pi) - log (q(1)) - log1p ((t / q(1)) .^ 2);
      dlp = -2 * t ./ (q(1) ^ 2 + t .^ 2);
    case 'loguniform'
      lp = -lt - log (log (q(2) / q(1)));
      dlp = -1 ./ t;
      lp(~ (t >= q(1) & t <= q(2))) = -Inf;
  end
end

function p = checked (p)
  % The prior p as a canonical struct, or an error saying what is wrong with it.
  if (~ (isstruct (p) && isscalar (p) && isfield (p, 'mgp_prior') && isfield (p, 'parameters') ...
         && numel (fieldnames (p)) == 2))
    error ('markovgp:mgp_prior:prior', 'mgp_prior: %s is not a prior (make one with mgp_prior (name, a, b))', mgp_describe (p));
  end
  [ok, name] = mgp_is_text (p.mgp_prior);
  if (~ ok)
    error ('markovgp:mgp_prior:name', 'mgp_prior: a prior''s name must be text, not %s', mgp_describe (p.mgp_prior));
  end
  [name, labels] = canonical (lower (name));
  q = p.parameters;
  if (~ (isnumeric (q) && isreal (q) && numel (q) == numel (labels)))
    error ('markovgp:mgp_prior:values', 'mgp_prior: %s takes %d parameters (%s)', name, numel (labels), strjoin (labels, ', '));
  end
  q = double (q(:)');
  if (~ all (isfinite (q)))
    error ('markovgp:mgp_prior:values', 'mgp_prior: %s: the parameters must be finite, not [%s]', name, strtrim (sprintf ('%g ', q)));
  end
  positive = ~ strcmp (labels, 'mu');
  if (any (q(positive) <= 0))
    error ('markovgp:mgp_prior:values', 'mgp_prior: %s: %s must be positive, not [%s]', name, ...
           strjoin (labels(positive), ' and '), strtrim (sprintf ('%g ', q)));
  end
  if (strcmp (name, 'loguniform') && ~ (q(1) < q(2)))
    error ('markovgp:mgp_prior:values', 'mgp_prior: loguniform: lo (%g) must be below hi (%g)', q(1), q(2));
  end
  p = struct ('mgp_prior', name, 'parameters', q);
end

function [name, labels] = canonical (name)
  switch (name)
    case 'lognormal'
      labels = {'mu', 'sigma'};
    case 'normal'
      labels = {'mu', 'sigma'};
    case 'gamma'
      labels = {'a', 'b'};
    case {'invgamma', 'inversegamma', 'inverse-gamma', 'inverse_gamma'}
      name = 'invgamma'; labels = {'a', 'b'};
    case {'halfnormal', 'half-normal', 'half_normal'}
      name = 'halfnormal'; labels = {'s'};
    case {'halfcauchy', 'half-cauchy', 'half_cauchy'}
      name = 'halfcauchy'; labels = {'s'};
    case {'loguniform', 'log-uniform', 'log_uniform'}
      name = 'loguniform'; labels = {'lo', 'hi'};
    case {'flat', 'jeffreys', 'improper', 'uniform'}
      error ('markovgp:mgp_prior:name', ['mgp_prior: "%s" is improper (or has no bounds) on a positive hyperparameter: ', ...
                                         'give a proper prior, e.g. "loguniform", lo, hi'], name);
    otherwise
      error ('markovgp:mgp_prior:name', 'mgp_prior: unknown prior "%s" (lognormal, normal, gamma, invgamma, halfnormal, halfcauchy, loguniform)', name);
  end
end
