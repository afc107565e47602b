function model = mgp_matern (nu, x, lambda, sigvar)
  % model = mgp_matern (nu, x, lambda, sigvar)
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
  % mgp_em_records and mgp_projected_records turn the derivatives into the records that
  % markov_maximize and projected_evidence take.
  %
  % Every transition is exp(F dt) in closed form: F + lambda I is nilpotent, so
  % exp(F dt) = exp(-lambda dt) (I + N dt + N^2 dt^2 / 2 + ...), and Q = V - Phi V Phi'.

  D = round (nu + 1/2);
  if (! any (D == [1 2 3]) || abs (nu - (D - 1/2)) > 1e-12)
    error ("mgp_matern: nu must be 1/2, 3/2 or 5/2");
  endif
  if (! (isscalar (lambda) && lambda > 0 && isscalar (sigvar) && sigvar > 0))
    error ("mgp_matern: lambda and sigvar must be positive scalars");
  endif
  x = x(:);
  if (any (diff (x) < 0) || any (isnan (x)))
    error ("mgp_matern: x must be sorted in ascending order");
  endif

  [F, dF] = drift (D, lambda);
  [Pinf, dPinf] = stationary_covariance (D, lambda, sigvar);
  dt = reshape (diff (x), [], 1);

  % Stacks of D x D matrices are held as (N-1) x D^2 arrays, one column per element (column
  % i + (j-1) D for element (i, j)), so that every operation runs down whole columns.
  N = F + lambda * eye (D);              % nilpotent: N^D = 0
  dN = dF + eye (D);
  [Phi, dPhi] = transition (D, N, dN, lambda, dt);
  P = flat (Pinf);
  dP = flat (dPinf);
  W = pmul (Phi, P, D);                         % Phi V
  PVP = pmul_transposed (W, Phi, D);            % Phi V Phi'
  Q = P - PVP;
  % d(Phi V Phi') = X + X' + Phi dV Phi' with X = dPhi V Phi' = dPhi W'
  X = pmul_transposed (dPhi, W, D);
  dQ = dP - (X + ptrans (X, D) + pmul_transposed (pmul (Phi, dP, D), Phi, D));
  % d/dt (V - Phi V Phi') = -(F Phi V Phi' + Phi V Phi' F')
  FPVP = pmul (flat (F), PVP, D);
  dQdgap = -(FPVP + ptrans (FPVP, D));

  model.nu = nu;
  model.dim = D;
  model.lambda = lambda;
  model.sigvar = sigvar;
  model.V = Pinf;
  model.Phi = to_cell (Phi, D);
  model.Q = to_cell (Q, D);
  model.dVdlambda = dPinf;
  model.dVdSigvar = Pinf / sigvar;
  model.dPhidlambda = to_pages (dPhi, D);
  model.dQdlambda = to_pages (dQ, D);
  model.dQdSigvar = to_pages (Q / sigvar, D);
  model.dPhidgap = to_pages (pmul (flat (F), Phi, D), D);
  model.dQdgap = to_pages (dQdgap, D);
endfunction

function [F, dF] = drift (D, lambda)
  % Companion form of (d/dt + lambda)^D: the last row is -binomial(D, k) lambda^(D-k).
  F = diag (ones (D - 1, 1), 1);
  k = 0:D-1;
  c = arrayfun (@(j) nchoosek (D, j), k);
  F(D, :) = -c .* lambda .^ (D - k);
  dF = zeros (D);
  dF(D, :) = -c .* (D - k) .* lambda .^ (D - k - 1);
endfunction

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
  endswitch
endfunction

function [Phi, dPhi] = transition (D, N, dN, lambda, dt)
  % Phi = e (I + N dt + N^2 dt^2 / 2) with e = exp(-lambda dt), truncated after N^(D-1).
  e = exp (-lambda * dt);
  terms = {eye(D), N, N * N / 2};
  dterms = {zeros(D), dN, (dN * N + N * dN) / 2};
  S = zeros (numel (dt), D * D);
  dS = S;
  for k = 0:D-1
    S += (dt .^ k) * flat (terms{k+1});
    dS += (dt .^ k) * flat (dterms{k+1});
  endfor
  Phi = e .* S;
  dPhi = -dt .* Phi + e .* dS;
endfunction

function C = pmul (A, B, D)
  % Row-wise product A B of two stacks, or of a stack and one matrix held as a 1 x D^2 row
  % (whose zero elements are skipped).
  C = zeros (stack_rows (A, B), D * D);
  for i = 1:D
    for j = 1:D
      C(:, i + (j-1)*D) = dot_rows (A, i + (0:D-1)*D, B, (1:D) + (j-1)*D);
    endfor
  endfor
endfunction

function C = pmul_transposed (A, B, D)
  % Row-wise product A B' of two stacks.
  C = zeros (stack_rows (A, B), D * D);
  for i = 1:D
    for j = 1:D
      C(:, i + (j-1)*D) = dot_rows (A, i + (0:D-1)*D, B, j + (0:D-1)*D);
    endfor
  endfor
endfunction

function c = dot_rows (A, ia, B, ib)
  % sum over l of A(:, ia(l)) .* B(:, ib(l)), skipping terms with a constant zero factor.
  c = 0;
  for l = 1:numel (ia)
    a = A(:, ia(l));
    b = B(:, ib(l));
    if ((isscalar (a) && a == 0) || (isscalar (b) && b == 0))
      continue;
    endif
    c = c + a .* b;
  endfor
endfunction

function n = stack_rows (A, B)
  % Rows of the result: those of the stack; a 1 x D^2 operand is one matrix for every row.
  n = rows (A);
  if (n == 1)
    n = rows (B);
  endif
endfunction

function B = ptrans (A, D)
  B = A(:, reshape (reshape (1:D*D, D, D)', 1, []));
endfunction

function r = flat (A)
  r = A(:)';
endfunction

function P = to_pages (A, D)
  P = reshape (A', D, D, []);
endfunction

function c = to_cell (A, D)
  c = reshape (num2cell (to_pages (A, D), [1 2]), [], 1);
endfunction
