function model = mgp_matern (nu, x, lambda, sigvar, varargin)
  % model = mgp_matern (nu, x, lambda, sigvar)
  % model = mgp_matern (nu, x, lambda, sigvar, "derivatives", false)
  %
  % State-space form of the Matern kernel of smoothness nu (1/2, 3/2 or 5/2) along the sorted
  % inputs x, for the markovgp commands. The kernel is
  %   nu = 1/2:  sigvar exp(-lambda r)
  %   nu = 3/2:  sigvar (1 + lambda r) exp(-lambda r)
  %   nu = 5/2:  sigvar (1 + lambda r + (lambda r)^2 / 3) exp(-lambda r)
  % with r = |x - x'|, that is length-scale sqrt(2 nu) / lambda. The state holds the function
  % and its first nu - 1/2 derivatives (D = nu + 1/2 components); only the first is observed.
  %
  % Fields of model (N = numel (x), D x D matrices, stacks of N-1 of them as D x D x (N-1)):
  %   V             stationary state covariance, the covariance at the first input
  %   Phi, Q        (N-1) x 1 cells: transition and process noise across each gap x(k+1) - x(k)
  %   dVdlambda, dVdSigvar                 derivatives of V
  %   dPhidlambda, dQdlambda, dQdSigvar    D x D x (N-1) derivatives of Phi{k} and Q{k}
  %   dPhidgap, dQdgap                     D x D x (N-1) derivatives with respect to the gap
  %   lambda, sigvar, nu, dim
  %   gaps          how entries are shared: gaps.first lists one gap of each distinct length and
  %                 gaps.index maps every gap to it (both empty when every gap has its own
  %                 entry); equal gaps get the same Phi and Q entries, computed once
  % With "derivatives", false only V, Phi, Q and the scalar fields are made, which is all that
  % prediction and sampling need. mgp_em_records and mgp_projected_records turn the derivatives
  % into the records that markov_maximize and projected_evidence take.
  %
  % Every transition is exp(F dt) in closed form: F + lambda I is nilpotent, so
  % exp(F dt) = exp(-lambda dt) (I + N dt + N^2 dt^2 / 2 + ...). The process noise is the
  % integral of exp(F s) L qc L' exp(F s)' over 0 < s < dt, a sum of constant matrices times
  % regularised incomplete gamma functions of 2 lambda dt; it keeps full relative accuracy for
  % gaps far shorter than the length-scale, where V - Phi V Phi' would cancel.

  if (nargin < 4)
    error ('markovgp:mgp_matern:usage', 'mgp_matern: usage: model = mgp_matern (nu, x, lambda, sigvar [, ''derivatives'', false])');
  end
  given = mgp_options ('mgp_matern', {'derivatives'}, varargin);
  derivatives = true;
  if (isfield (given, 'derivatives'))
    derivatives = mgp_check_scalar ('mgp_matern', 'derivatives', given.derivatives, 'flag');
  end
  mgp_check_model ('mgp_matern', nu);
  D = round (nu + 1/2);
  x = mgp_check_vector ('mgp_matern', 'x', x);
  lambda = mgp_check_scalar ('mgp_matern', 'lambda', lambda, 'positive');
  sigvar = mgp_check_scalar ('mgp_matern', 'sigvar', sigvar, 'positive');
  dt = reshape (diff (x), 1, []);
  if (any (dt < 0))
    error ('markovgp:mgp_matern:x', 'mgp_matern: x must be sorted in ascending order');
  end
  if (~ all (isfinite (dt)))
    error ('markovgp:mgp_matern:x', 'mgp_matern: the gaps between the inputs x overflow');
  end

  c = coefficients (D, lambda, sigvar);
  used = {'V', 'A', 'Phi'};
  if (derivatives)
    used = fieldnames (c);
  end
  finite = true;
  for k = 1:numel (used)
    entries = c.(used{k});
    finite = finite && all (isfinite (entries(:)));
  end
  if (~ finite)
    error ('markovgp:mgp_matern:values', 'mgp_matern: lambda = %.6g and sigvar = %.6g give a model that overflows', ...
           lambda, sigvar);
  end
  [g, gaps] = distinct_gaps (dt);
  % Rows (1 x number of distinct gaps) that every matrix element is a combination of:
  % W{a+1} = exp(-lambda dt) dt^a / a!, dens{p+1} = exp(-u) u^p / p! and G{p+1} = P(p + 1, u),
  % the regularised lower incomplete gamma function, with u = 2 lambda dt.
  K = 2 * D - 2;
  W = cell (D + 1, 1);
  W{1} = exp (-lambda * g);
  for a = 1:D
    W{a + 1} = W{a} .* (g / a);
  end
  u = (2 * lambda) * g;
  dens = cell (K + 2, 1);
  dens{1} = W{1} .* W{1};
  for p = 1:K+1
    dens{p + 1} = dens{p} .* (u / p);
  end
  G = incomplete_gamma (u, dens, K);

  model.nu = nu;
  model.dim = D;
  model.lambda = lambda;
  model.sigvar = sigvar;
  model.gaps = gaps;
  model.V = c.V;
  Qf = combine (c.A, G, D, true);
  model.Phi = share_cells (combine (c.Phi, W(1:D), D, false), D, gaps);
  model.Q = share_cells (Qf, D, gaps);
  if (~ derivatives)
    return;
  end
  model.dVdlambda = c.dV;
  model.dVdSigvar = c.V / sigvar;
  model.dPhidlambda = pages (combine (c.dPhi, W, D, false), D, gaps);
  model.dQdlambda = pages (combine ([c.dA, c.Ashift], [G; dens(2:end)], D, true), D, gaps);
  model.dQdSigvar = pages (Qf / sigvar, D, gaps);
  model.dPhidgap = pages (combine (c.FPhi, W(1:D), D, false), D, gaps);
  model.dQdgap = pages (combine ((2 * lambda) * c.A, dens(1:end-1), D, true), D, gaps);
end

function [g, gaps] = distinct_gaps (dt)
  % Series on a regular grid (with missing points) have few distinct gaps: compute each once.
  % A strided sample decides cheaply whether finding them pays.
  gaps = struct ('first', [], 'index', []);
  g = dt;
  n = numel (dt);
  if (n < 64)
    return;
  end
  sample = dt(1:ceil (n / 256):end);
  if (numel (unique (sample)) > numel (sample) / 4)
    return;
  end
  [g, first, index] = unique (dt);
  gaps.first = first(:);
  gaps.index = index(:);
end

function G = incomplete_gamma (u, dens, K)
  % G{p+1} = P(p + 1, u) = 1 - exp(-u) sum_{j <= p} u^j / j! = sum_{j > p} dens{j+1}.
  % Where u is large enough for P(K + 1, u) to lose at most a factor 100 to cancellation,
  % upwards from 1 - exp(-u); below that by the tail sum of the top row (Horner's rule) and
  % then downwards, adding positive terms only.
  G = cell (K + 1, 1);
  G{1} = -expm1 (-u);
  if (K == 0)
    return;
  end
  threshold = (factorial (K + 1) / 100) ^ (1 / K);
  small = u < threshold;
  if (~ any (small))
    for p = 1:K
      G{p + 1} = G{p} - dens{p + 1};
    end
    return;
  end
  mixed = ~ all (small);
  if (mixed)
    up = cell (K + 1, 1);
    up{1} = G{1}(~ small);
    for p = 1:K
      up{p + 1} = up{p} - dens{p + 1}(~ small);
    end
    us = u(small);
    ds = cellfun (@(r) r(small), dens, 'uniformoutput', false);
  else
    us = u;
    ds = dens;
  end
  % Terms needed: after m of them the tail is below umax^m (K+1)! / (K+1+m)! of the first.
  umax = max (us);
  m = 1; bound = 1;
  while (bound > 1e-17 && m < 60)
    bound = bound * (umax / (K + 1 + m));
    m = m + 1;
  end
  % sum_{j > K} u^j / j! = u^(K+1) / (K+1)! (1 + u / (K+2) (1 + u / (K+3) (...)))
  h = 1 + us * (1 / (K + m));
  for j = K + m - 1:-1:K + 2
    h = 1 + (us .* h) * (1 / j);
  end
  down = cell (K + 1, 1);
  down{K + 1} = ds{K + 2} .* h;
  for p = K-1:-1:1
    down{p + 1} = down{p + 2} + ds{p + 2};
  end
  if (~ mixed)
    G(2:end) = down(2:end);
    return;
  end
  for p = 1:K
    r = zeros (size (u));
    r(small) = down{p + 1};
    r(~ small) = up{p + 1};
    G{p + 1} = r;
  end
end

function A = combine (C, rows, D, symmetric)
  % The D^2 x n matrix whose row e is sum_k C(e, k) rows{k}, skipping zero coefficients; with
  % symmetric set, the rows of the lower triangle copy those of the upper one.
  A = zeros (D * D, numel (rows{1}));
  for j = 1:D
    for i = 1:(symmetric * j + ~ symmetric * D)
      e = i + (j-1)*D;
      acc = [];
      for k = find (C(e, :) ~= 0)
        c = C(e, k);
        if (isempty (acc))
          if (c == 1)
            acc = rows{k};
          else
            acc = c * rows{k};
          end
        elseif (c == 1)
          acc = acc + rows{k};
        elseif (c == -1)
          acc = acc - rows{k};
        else
          acc = acc + c * rows{k};
        end
      end
      if (~ isempty (acc))
        A(e, :) = acc;
        if (symmetric && i < j)
          A(j + (i-1)*D, :) = acc;
        end
      end
    end
  end
end

function c = coefficients (D, lambda, s)
  % Constant D^2 x k matrices whose products with the rows of W, G and dens give the flattened
  % (column-major) stacks.
  F = diag (ones (D - 1, 1), 1);
  k = 0:D-1;
  binom = arrayfun (@(j) nchoosek (D, j), k);
  F(D, :) = -binom .* lambda .^ (D - k);
  dF = zeros (D);
  dF(D, :) = -binom .* (D - k) .* lambda .^ (D - k - 1);
  N = F + lambda * eye (D);                        % nilpotent: N^D = 0
  dN = dF + eye (D);
  % Nk{a+1} = N^a / a! and dNk{a+1} its derivative with respect to lambda, a = 0 .. D.
  Nk = cell (D + 1, 1); dNk = cell (D + 1, 1);
  P = eye (D); dP = zeros (D);
  for a = 0:D
    Nk{a + 1} = P / factorial (a);
    dNk{a + 1} = dP / factorial (a);
    dP = dN * P + N * dP;
    P = N * P;
  end
  c.Phi = zeros (D * D, D);
  c.FPhi = zeros (D * D, D);
  for a = 0:D-1
    c.Phi(:, a + 1) = factorial (a) * Nk{a + 1}(:);
    c.FPhi(:, a + 1) = factorial (a) * reshape (F * Nk{a + 1}, [], 1);
  end
  % d/dlambda of sum_a N^a W(a+1) with dt W(a+1) = (a+1) W(a+2).
  c.dPhi = zeros (D * D, D + 1);
  for b = 0:D
    col = factorial (b) * dNk{b + 1}(:);
    if (b > 0)
      col = col - factorial (b) * Nk{b}(:);
    end
    c.dPhi(:, b + 1) = col;
  end

  % Q = sum_p A_p P(p + 1, 2 lambda dt), A_p = qc p! / (2 lambda)^(p+1) C_p with
  % C_p = sum_{a+b=p} (N^a/a! e_D) (N^b/b! e_D)' and qc = kappa s lambda^(2D-1).
  kappa = 2 * sqrt (pi) * gamma (D) / gamma (D - 1/2);
  K = 2 * D - 2;
  c.A = zeros (D * D, K + 1);
  c.dA = zeros (D * D, K + 1);
  c.Ashift = zeros (D * D, K + 2);
  for p = 0:K
    C = zeros (D); dC = zeros (D);
    for a = max (0, p - D + 1):min (p, D - 1)
      na = Nk{a + 1}(:, D); nb = Nk{p - a + 1}(:, D);
      C = C + na * nb';
      dC = dC + dNk{a + 1}(:, D) * nb' + na * dNk{p - a + 1}(:, D)';
    end
    C = (C + C') / 2; dC = (dC + dC') / 2;
    scale = kappa * s * factorial (p) / 2^(p + 1) * lambda^(K - p);
    dscale = kappa * s * factorial (p) / 2^(p + 1) * (K - p) * lambda^(K - p - 1);
    c.A(:, p + 1) = scale * C(:);
    c.dA(:, p + 1) = dscale * C(:) + scale * dC(:);
    % d P(p + 1, 2 lambda dt) / d lambda = 2 dt dens_p = (p + 1) dens_(p+1) / lambda
    c.Ashift(:, p + 2) = (p + 1) / lambda * c.A(:, p + 1);
  end
  c.Ashift = c.Ashift(:, 2:end);
  [c.V, c.dV] = stationary_covariance (D, lambda, s);
end

function [P, dP] = stationary_covariance (D, lambda, s)
  switch D
    case 1
      P = s; dP = 0;
    case 2
      P = s * diag ([1, lambda^2]);
      dP = s * diag ([0, 2 * lambda]);
    case 3
      a = lambda^2 / 3;
      P = s * [1, 0, -a; 0, a, 0; -a, 0, lambda^4];
      da = 2 * lambda / 3;
      dP = s * [0, 0, -da; 0, da, 0; -da, 0, 4 * lambda^3];
  end
end

function S = pages (A, D, gaps)
  if (~ isempty (gaps.index))
    A = A(:, gaps.index);
  end
  S = reshape (A, D, D, []);
end

function C = share_cells (A, D, gaps)
  if (D == 1)
    C = num2cell (A(:));
  else
    C = reshape (num2cell (reshape (A, D, D, []), [1 2]), [], 1);
  end
  if (~ isempty (gaps.index))
    C = C(gaps.index);
  end
end
