function K = mgp_test_kernel_derivatives (model, theta, a, b, da, db, origin)
  % Cov (g(a_i), g(b_j)) for a zero-mean process f with the kernel that the description model
  % and the hyperparameters theta (without the noise variance) encode, where g(a_i) is f(a_i)
  % when da(i) is 0 and f'(a_i) when it is 1 (db likewise for b): the kernel k(a, b), its
  % derivatives d/da k and d/db k, and d2/da db k, from the closed forms of the exact kernels
  % (matern32, matern52, cosine, constant, linear; sums, products and scales of them). The
  % linear kernel's origin is origin.
  a = a(:); b = b(:); da = logical (da(:)); db = logical (db(:)');
  [k, pos, used] = node (model, 1, theta(:), 0, a, b, origin);
  assert (pos == numel (model) + 1 && used == numel (theta));
  K = k.f .* (~ da & ~ db) + k.fa .* (da & ~ db) + k.fb .* (~ da & db) + k.fab .* (da & db);
endfunction

function [k, pos, used] = node (model, pos, theta, used, a, b, origin)
  % k.f = k(a, b), k.fa = d/da k, k.fb = d/db k, k.fab = d2/da db k, each numel (a) x numel (b).
  code = model(pos);
  count = model(pos + 1);
  pos += 2;
  t = a - b'; r = abs (t);
  Z = zeros (size (t));
  switch (code)
    case 100
      k = struct ("f", Z, "fa", Z, "fb", Z, "fab", Z);
      for i = 1:count
        [c, pos, used] = node (model, pos, theta, used, a, b, origin);
        k = struct ("f", k.f + c.f, "fa", k.fa + c.fa, "fb", k.fb + c.fb, "fab", k.fab + c.fab);
      endfor
    case 101
      k = struct ("f", 1 + Z, "fa", Z, "fb", Z, "fab", Z);
      for i = 1:count
        [c, pos, used] = node (model, pos, theta, used, a, b, origin);
        k = struct ("f", k.f .* c.f, "fa", k.fa .* c.f + k.f .* c.fa, ...
                    "fb", k.fb .* c.f + k.f .* c.fb, ...
                    "fab", k.fab .* c.f + k.fa .* c.fb + k.fb .* c.fa + k.f .* c.fab);
      endfor
    case 102
      s = theta(used + 1); used += 1;
      [k, pos, used] = node (model, pos, theta, used, a, b, origin);
      k = struct ("f", s * k.f, "fa", s * k.fa, "fb", s * k.fb, "fab", s * k.fab);
    case {2, 3, 9, 10}
      % Stationary, k(t) with t = a - b: d/da k = k'(t), d/db k = -k'(t), d2/da db k = -k''(t).
      switch (code)
        case 2                        # matern32
          c = sqrt (3) / theta(used + 1); s2 = theta(used + 2); used += 2; e = exp (-c * r);
          f = s2 * (1 + c * r) .* e;
          d1 = -s2 * c ^ 2 * t .* e;
          d2 = s2 * c ^ 2 * (1 - c * r) .* e;
        case 3                        # matern52
          c = sqrt (5) / theta(used + 1); s2 = theta(used + 2); used += 2; e = exp (-c * r);
          f = s2 * (1 + c * r + (c * r) .^ 2 / 3) .* e;
          d1 = -s2 * c ^ 2 / 3 * t .* (1 + c * r) .* e;
          d2 = s2 * c ^ 2 / 3 * (1 + c * r - (c * r) .^ 2) .* e;
        case 9                        # cosine
          w = 2 * pi / theta(used + 1); s2 = theta(used + 2); used += 2;
          f = s2 * cos (w * t); d1 = -s2 * w * sin (w * t); d2 = w ^ 2 * f;
        case 10                       # constant
          f = theta(used + 1) + Z; d1 = Z; d2 = Z; used += 1;
      endswitch
      k = struct ("f", f, "fa", d1, "fb", -d1, "fab", d2);
    case 11                           # linear: offset + slope (a - origin) (b - origin)
      o = theta(used + 1); s = theta(used + 2); used += 2;
      k = struct ("f", o + s * (a - origin) .* (b - origin)', "fa", s * (b' - origin) + Z, ...
                  "fb", s * (a - origin) + Z, "fab", s + Z);
    otherwise
      error ("mgp_test_kernel_derivatives: no derivatives for code %d", code);
  endswitch
endfunction
