function [V, Phi, Q, K] = mgp_test_random_model (D, T, seed)
  % A random non-stationary model and the covariance K of the first state components at its
  % T steps, built by propagating the joint Gaussian of all states.
  rand ("seed", seed); randn ("seed", seed);
  B = randn (D);
  V = B * B' / D + eye (D);
  Phi = cell (max (T - 1, 0), 1);
  Q = cell (max (T - 1, 0), 1);
  for k = 1:T-1
    Phi{k} = 0.8 * eye (D) + 0.3 * randn (D);
    C = randn (D);
    Q{k} = C * C' / D + 0.2 * eye (D);
  endfor
  cov_state = cell (T, 1);
  cov_state{1} = V;
  for k = 1:T-1
    cov_state{k+1} = Phi{k} * cov_state{k} * Phi{k}' + Q{k};
  endfor
  K = zeros (T);
  for t = 1:T
    cross = cov_state{t};            % Cov(x_s, x_t) for s = t, t+1, ...
    K(t, t) = cross(1, 1);
    for s = t+1:T
      cross = Phi{s-1} * cross;
      K(s, t) = cross(1, 1);
      K(t, s) = cross(1, 1);
    endfor
  endfor
endfunction
