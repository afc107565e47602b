function [nle, means, covs, lags] = mgp_test_dense_smoother (V, Phi, Q, T, obs, y, noise)
  % Posterior moments of all T states of the model (V, Phi, Q) given noisy first components at
  % the steps obs (1-based), by conditioning the joint Gaussian of all states densely.
  % means{t}: D x 1, covs{t}: D x D, lags{t} = Cov(x_(t+1), x_t): D x D; nle the negative log
  % density of y.
  D = rows (V);
  marg = cell (T, 1);
  marg{1} = V;
  for k = 1:T-1
    marg{k+1} = Phi{k} * marg{k} * Phi{k}' + Q{k};
  endfor
  S = zeros (T * D);
  for t = 1:T
    cross = marg{t};                 % Cov(x_s, x_t) for s = t, t+1, ...
    for s = t:T
      if (s > t)
        cross = Phi{s-1} * cross;
      endif
      S((s-1)*D + (1:D), (t-1)*D + (1:D)) = cross;
      S((t-1)*D + (1:D), (s-1)*D + (1:D)) = cross';
    endfor
  endfor
  idx = (obs(:) - 1) * D + 1;
  Ky = S(idx, idx) + diag (noise(:));
  mu = S(:, idx) * (Ky \ y(:));
  P = S - S(:, idx) * (Ky \ S(idx, :));
  nle = mgp_test_dense_evidence (Ky, y(:));
  means = cell (T, 1); covs = cell (T, 1); lags = cell (max (T - 1, 0), 1);
  for t = 1:T
    r = (t-1)*D + (1:D);
    means{t} = mu(r);
    covs{t} = P(r, r);
    if (t < T)
      lags{t} = P(r + D, r);
    endif
  endfor
endfunction
