function [nle, log_det, quad] = mgp_test_dense_evidence (K, y)
  % Negative log density of y under N(0, K), with its log-determinant and quadratic form.
  n = numel (y);
  if (n == 0)
    nle = 0; log_det = 0; quad = 0;
    return;
  endif
  L = chol (K, "lower");
  alpha = L \ y;
  quad = alpha' * alpha;
  log_det = 2 * sum (log (diag (L)));
  nle = 0.5 * (log_det + quad + n * log (2 * pi));
endfunction
