function [V, Phi, Q] = mgp_test_matern (order, x, ell, sigvar)
  % State-space form of the Matern kernel of smoothness order - 1/2 (order = state dimension)
  % along the sorted inputs x: the stationary covariance from the Lyapunov equation of the
  % companion-form drift, transitions expm(F dt) and process noises Pinf - Phi Pinf Phi'.
  nu = order - 1/2;
  lambda = sqrt (2 * nu) / ell;
  p = order - 1;
  F = diag (ones (order - 1, 1), 1);
  F(end, :) = -arrayfun (@(k) nchoosek (order, k), 0:order-1) .* lambda .^ (order:-1:1);
  qc = 2 * sigvar * sqrt (pi) * lambda ^ (2*p + 1) * gamma (p + 1) / gamma (p + 1/2);
  L = [zeros(order - 1, 1); 1];
  I = eye (order);
  Pinf = reshape (-(kron (I, F) + kron (F, I)) \ reshape (L * qc * L', [], 1), order, order);
  Pinf = (Pinf + Pinf') / 2;
  V = Pinf;
  n = numel (x);
  Phi = cell (max (n - 1, 0), 1);
  Q = cell (max (n - 1, 0), 1);
  for k = 1:n-1
    A = expm (F * (x(k+1) - x(k)));
    Phi{k} = A;
    Q{k} = Pinf - A * Pinf * A';
  endfor
endfunction
