function [V, Phi, Q, records] = mgp_test_matern_derivatives (order, x, lambda, sigvar)
  % The Matern state-space model of mgp_test_matern, parametrised by lambda = sqrt(2 nu) / ell
  % and the signal variance, with the derivative records of the M-step: records{1} holds
  % dVdlambda and dVdSigvar, records{k+1} dPhidlambda, dQdlambda and dQdSigvar of gap k.
  % V = Pinf solves F Pinf + Pinf F' + L qc L' = 0, so dPinf/dlambda solves the same equation
  % with dF Pinf + Pinf dF' + L dqc L' in place of L qc L'; d expm(F dt)/dlambda is the upper
  % right block of expm([F dF; 0 F] dt); Q = Pinf - Phi Pinf Phi'. Pinf and Q are linear in
  % the signal variance.
  D = order;
  p = order - 1;
  k = 0:order-1;
  binom = arrayfun (@(j) nchoosek (order, j), k);
  F = diag (ones (D - 1, 1), 1);
  F(end, :) = -binom .* lambda .^ (order - k);
  dF = zeros (D);
  dF(end, :) = -binom .* (order - k) .* lambda .^ (order - k - 1);
  qc = 2 * sigvar * sqrt (pi) * lambda ^ (2*p + 1) * gamma (p + 1) / gamma (p + 1/2);
  dqc = (2*p + 1) * qc / lambda;
  L = [zeros(D - 1, 1); 1];
  A = kron (eye (D), F) + kron (F, eye (D));
  Pinf = reshape (-A \ reshape (L * qc * L', [], 1), D, D);
  Pinf = (Pinf + Pinf') / 2;
  dPinf = reshape (-A \ reshape (dF * Pinf + Pinf * dF' + L * dqc * L', [], 1), D, D);
  dPinf = (dPinf + dPinf') / 2;
  V = Pinf;
  n = numel (x);
  Phi = cell (max (n - 1, 0), 1);
  Q = cell (max (n - 1, 0), 1);
  records = cell (n, 1);
  records{1} = struct ("dVdlambda", dPinf, "dVdSigvar", Pinf / sigvar);
  for j = 1:n-1
    dt = x(j+1) - x(j);
    M = expm ([F, dF; zeros(D), F] * dt);
    Ph = M(1:D, 1:D);
    dPh = M(1:D, D+1:end);
    Phi{j} = Ph;
    Q{j} = Pinf - Ph * Pinf * Ph';
    dQ = dPinf - dPh * Pinf * Ph' - Ph * dPinf * Ph' - Ph * Pinf * dPh';
    records{j+1} = struct ("dPhidlambda", dPh, "dQdlambda", dQ, "dQdSigvar", Q{j} / sigvar);
  endfor
endfunction
