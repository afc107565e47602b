function [nle, grad] = mgp_test_model_evidence (model, theta, x, y, pointvar)
  % The negative log evidence of y under the dense GP with the kernel of (model, theta) plus
  % the noise variance theta(end) (and pointvar per point), NaN targets left out, and (second
  % output) its gradient in theta by fourth-order central differences of the dense evidence.
  if (nargin < 5)
    pointvar = zeros (size (x));
  endif
  nle = dense (model, theta(:), x(:), y(:), pointvar(:));
  if (nargout > 1)
    grad = zeros (numel (theta), 1);
    f = @(t) dense (model, t, x(:), y(:), pointvar(:));
    for i = 1:numel (theta)
      ## Fourth-order central differences.
      h = 1e-3 * theta(i);
      e = zeros (numel (theta), 1); e(i) = h;
      t = theta(:);
      grad(i) = (8 * (f (t + e) - f (t - e)) - (f (t + 2 * e) - f (t - 2 * e))) / (12 * h);
    endfor
  endif
endfunction

function nle = dense (model, theta, x, y, pointvar)
  K = mgp_test_kernel_matrix (model, theta(1:end-1), x);
  K = K + diag (theta(end) + pointvar);
  keep = ! isnan (y);
  nle = mgp_test_dense_evidence (K(keep, keep), y(keep));
endfunction
