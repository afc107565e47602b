function [V, Phi, Q] = matern32_model (x, ell, sigvar)
  % State-space form of the Matern-3/2 kernel sigvar (1 + sqrt(3) r/ell) exp(-sqrt(3) r/ell)
  % along the sorted inputs x: the state is (f, f'), V its stationary covariance, and for each
  % gap dt the closed-form transition Phi = expm(F dt) and process noise Q = V - Phi V Phi'.
  lambda = sqrt (3) / ell;
  V = diag ([sigvar, lambda^2 * sigvar]);
  dt = reshape (diff (x(:)), 1, 1, []);
  e = exp (-lambda * dt);
  P = [e .* (1 + lambda * dt), e .* dt; -lambda^2 * e .* dt, e .* (1 - lambda * dt)];
  % Q = V - P V P', written out for the 2 x 2 blocks
  q11 = sigvar - (P(1,1,:).^2 * V(1,1) + P(1,2,:).^2 * V(2,2));
  q12 = -(P(1,1,:) .* P(2,1,:) * V(1,1) + P(1,2,:) .* P(2,2,:) * V(2,2));
  q22 = V(2,2) - (P(2,1,:).^2 * V(1,1) + P(2,2,:).^2 * V(2,2));
  Qs = [q11, q12; q12, q22];
  Phi = reshape (num2cell (P, [1 2]), [], 1);
  Q = reshape (num2cell (Qs, [1 2]), [], 1);
endfunction
