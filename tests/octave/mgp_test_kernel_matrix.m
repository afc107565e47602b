function K = mgp_test_kernel_matrix (model, theta, x, z, origin)
  % The covariance matrix k(x_i, z_j) of the kernel that the description `model` and the
  % hyperparameters `theta` (without the noise variance) encode, computed from the kernels'
  % closed forms (exact for every kernel, where the engine approximates some). The linear
  % kernel's origin is min (x), or origin when given.
  if (nargin < 4 || isempty (z))
    z = x;
  endif
  x = x(:); z = z(:);
  if (nargin < 5)
    origin = min (x);
  endif
  [K, pos, used] = node (model, 1, theta(:), 0, x, z, origin);
  assert (pos == numel (model) + 1 && used == numel (theta));
endfunction

function [K, pos, used] = node (model, pos, theta, used, x, z, origin)
  code = model(pos);
  count = model(pos + 1);
  pos += 2;
  R = abs (x - z');
  switch (code)
    case 100
      K = 0;
      for i = 1:count
        [Ki, pos, used] = node (model, pos, theta, used, x, z, origin);
        K = K + Ki;
      endfor
    case 101
      K = 1;
      for i = 1:count
        [Ki, pos, used] = node (model, pos, theta, used, x, z, origin);
        K = K .* Ki;
      endfor
    case 102
      c = theta(used + 1); used += 1;
      [K, pos, used] = node (model, pos, theta, used, x, z, origin);
      K = c * K;
    case {1, 2, 3, 4}
      ell = theta(used + 1); s2 = theta(used + 2); used += 2;
      nu = code - 1/2;
      u = sqrt (2 * nu) * R / ell;
      switch (code)
        case 1
          p = 1;
        case 2
          p = 1 + u;
        case 3
          p = 1 + u + u .^ 2 / 3;
        case 4
          p = 1 + u + 2 * u .^ 2 / 5 + u .^ 3 / 15;
      endswitch
      K = s2 * p .* exp (-u);
    case 5
      ell = theta(used + 1); s2 = theta(used + 2); used += 2;
      K = s2 * exp (-R .^ 2 / (2 * ell ^ 2));
    case 6
      ell = theta(used + 1); s2 = theta(used + 2); a = theta(used + 3); used += 3;
      K = s2 * (1 + R .^ 2 / (2 * a * ell ^ 2)) .^ (-a);
    case 7
      p = theta(used + 1); ell = theta(used + 2); s2 = theta(used + 3); used += 3;
      K = s2 * exp (-2 * sin (pi * R / p) .^ 2 / ell ^ 2);
    case 8
      w0 = theta(used + 1); q = theta(used + 2); s2 = theta(used + 3); used += 3;
      t = w0 * R;
      if (q > 1/2)
        eta = sqrt (1 - 1 / (4 * q ^ 2));
        K = s2 * exp (-t / (2 * q)) .* (cos (eta * t) + sin (eta * t) / (2 * eta * q));
      elseif (q < 1/2)
        eta = sqrt (1 / (4 * q ^ 2) - 1);
        K = s2 * exp (-t / (2 * q)) .* (cosh (eta * t) + sinh (eta * t) / (2 * eta * q));
      else
        K = s2 * exp (-t) .* (1 + t);
      endif
    case 9
      p = theta(used + 1); s2 = theta(used + 2); used += 2;
      K = s2 * cos (2 * pi * R / p);
    case 10
      K = theta(used + 1) * ones (size (R)); used += 1;
    case 11
      K = theta(used + 1) + theta(used + 2) * (x - origin) .* (z - origin)'; used += 2;
    otherwise
      error ("mgp_test_kernel_matrix: unknown code %d", code);
  endswitch
endfunction
