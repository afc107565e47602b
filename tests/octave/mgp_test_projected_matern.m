function [V, Phi, Q, dV, dModel, t, order_of_rows] = mgp_test_projected_matern (order, X, w, lambda, sigvar, order_of_rows)
  % The Matern model of smoothness order - 1/2 (order = state dimension) with rate lambda and
  % signal variance sigvar along the projected inputs t = X w, sorted, together with the exact
  % derivatives of V, Phi and Q with respect to lambda, sigvar and every w_j, laid out as the
  % projected evidence commands take them. order_of_rows (optional) fixes the sort order, so that
  % finite differences in w keep the steps in place; it is returned for that purpose.
  %
  % Derivatives: the drift F and the stationary covariance Pinf (Lyapunov equation) are
  % differentiated in closed form; d expm(F dt)/dlambda is the top-right block of
  % expm([F dF; 0 F] dt); d expm(F dt)/dw_j = F expm(F dt) d(dt)/dw_j with
  % d(dt_k)/dw_j = X(k+1,j) - X(k,j) in the sorted order.
  t_all = X * w;
  if (nargin < 6)
    [~, order_of_rows] = sort (t_all);
  endif
  t = t_all(order_of_rows);
  Xs = X(order_of_rows, :);
  M = columns (X);
  p = order - 1;
  powers = order:-1:1;
  binomials = arrayfun (@(k) nchoosek (order, k), 0:order-1);
  F = diag (ones (order - 1, 1), 1);
  F(end, :) = -binomials .* lambda .^ powers;
  dF = zeros (order);
  dF(end, :) = -binomials .* powers .* lambda .^ (powers - 1);
  qc = 2 * sigvar * sqrt (pi) * lambda ^ (2*p + 1) * gamma (p + 1) / gamma (p + 1/2);
  dqc = qc * (2*p + 1) / lambda;
  L = [zeros(order - 1, 1); 1];
  I = eye (order);
  lyap = @(R) reshape (-(kron (I, F) + kron (F, I)) \ R(:), order, order);
  sym = @(A) (A + A') / 2;
  Pinf = sym (lyap (L * qc * L'));
  dPinf_lambda = sym (lyap (dF * Pinf + Pinf * dF' + L * dqc * L'));
  dPinf_sigvar = Pinf / sigvar;

  V = Pinf;
  dV = struct ("dVdSigvar", dPinf_sigvar, "dVdlambda", dPinf_lambda);
  n = numel (t);
  Phi = cell (max (n - 1, 0), 1);
  Q = cell (max (n - 1, 0), 1);
  dModel = cell (max (n - 1, 0), 1);
  for k = 1:n-1
    dt = t(k+1) - t(k);
    A = expm (F * dt);
    block = expm ([F, dF; zeros(order), F] * dt);
    dA = block(1:order, order+1:end);
    Phi{k} = A;
    Q{k} = Pinf - A * Pinf * A';
    dQ_lambda = dPinf_lambda - dA * Pinf * A' - A * dPinf_lambda * A' - A * Pinf * dA';
    dQ_sigvar = dPinf_sigvar - A * dPinf_sigvar * A';
    ddt = Xs(k+1, :) - Xs(k, :);
    dPhidw = zeros (order, order, M);
    dQdw = zeros (order, order, M);
    for j = 1:M
      dAj = F * A * ddt(j);
      dPhidw(:, :, j) = dAj;
      dQdw(:, :, j) = -(dAj * Pinf * A' + A * Pinf * dAj');
    endfor
    dModel{k} = struct ("dPhidlambda", dA, "dQdlambda", dQ_lambda, "dQdSigvar", dQ_sigvar, ...
                        "dPhidw", dPhidw, "dQdw", dQdw);
  endfor
endfunction
