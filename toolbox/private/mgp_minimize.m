function [x, f, info] = mgp_minimize (fun, x, lower, upper, opts)
  % [x, f, info] = mgp_minimize (fun, x0, lower, upper, opts)
  %
  % Quasi-Newton (BFGS) minimisation of a smooth function of a few variables inside the box
  % lower <= x <= upper. [f, g] = fun (x) returns the value and the gradient; a non-finite
  % value counts as +Inf, so the line search backs away from it. Variables at a bound whose
  % gradient points outwards are held there (projected gradient); every step is cut at the
  % box, and the line search asks for the strong Wolfe conditions inside it.
  %
  % opts: maxiter, gtol (on the largest projected gradient entry, relative to 1 + |f|), ftol
  % (on the decrease of one iteration and on the decrease the quasi-Newton model predicts,
  % relative to 1 + |f|), report (a function of (iteration,
  % x, f, projected gradient, evaluations) called once per iteration, or empty), caller (the
  % name errors are reported under; default 'mgp_minimize'), hessian (optional: an inverse
  % Hessian to start from, a previous run's info.hessian, in place of the identity).
  % info: iterations, evaluations, converged, message, hessian (the last inverse Hessian). converged is set only where the
  % projected gradient passed its test: below gtol (1 + |f|) or, where the decrease or the line
  % search stalls first, below sqrt (gtol) (1 + |f|).
  caller = 'mgp_minimize';
  if (isfield (opts, 'caller'))
    caller = opts.caller;
  end
  mgp_check_scalar (caller, 'gtol', opts.gtol, 'positive');
  mgp_check_scalar (caller, 'ftol', opts.ftol, 'positive');
  mgp_check_scalar (caller, 'maxiter', opts.maxiter, 'count');
  n = numel (x);
  x = min (max (x(:), lower), upper);
  [f, g] = eval_point (fun, x);
  evals = 1;
  if (~ isfinite (f))
    error (['markovgp:', caller, ':data'], '%s: the objective is not finite at the starting point (inside the bounds)', caller);
  end
  H = eye (n);
  scaled = false;
  if (isfield (opts, 'hessian') && isequal (size (opts.hessian), [n, n]) ...
      && all (isfinite (opts.hessian(:))))
    H = opts.hessian;
    scaled = true;
  end
  info = struct ('iterations', 0, 'evaluations', 1, 'converged', false, 'message', '', ...
                 'hessian', []);
  small_steps = 0;
  for it = 1:opts.maxiter
    pg = projected_gradient (x, g, lower, upper);
    if (~ isempty (opts.report))
      opts.report (it - 1, x, f, pg, evals);
    end
    if (max (abs (pg)) <= opts.gtol * (1 + abs (f)))
      info.converged = true;
      info.message = 'projected gradient below tolerance';
      break;
    end
    free = (pg ~= 0);
    d = zeros (n, 1);
    d(free) = -H(free, free) * g(free);
    if (~ (g' * d < 0))
      H = eye (n); scaled = false;
      d = zeros (n, 1);
      d(free) = -g(free);
    end
    if (scaled && -(g' * d) <= opts.ftol * (1 + abs (f)))
      % The quasi-Newton model predicts a decrease below the rounding error of f.
      info = stalled (info, 'predicted decrease below tolerance', pg, f, opts.gtol);
      break;
    end
    % The longest step that stays in the box.
    amax = Inf;
    for i = find (d ~= 0)'
      if (d(i) > 0)
        amax = min (amax, (upper(i) - x(i)) / d(i));
      else
        amax = min (amax, (lower(i) - x(i)) / d(i));
      end
    end
    a0 = min (1, amax);
    if (~ scaled)
      % The first step moves the largest variable by at most one unit.
      a0 = min (a0, 1 / max (abs (d)));
    end
    [a, fn, gn, ne] = line_search (fun, x, f, g, d, a0, amax);
    evals = evals + ne;
    if (a == 0)
      if (scaled)
        H = eye (n); scaled = false;    % retry once along the steepest descent
        continue;
      end
      info = stalled (info, 'line search found no decrease', pg, f, opts.gtol);
      break;
    end
    s = a * d;
    xn = min (max (x + s, lower), upper);
    s = xn - x;
    yk = gn - g;
    sy = s' * yk;
    if (sy > 1e-12 * norm (s) * norm (yk))
      if (~ scaled)
        H = (sy / (yk' * yk)) * eye (n);
        scaled = true;
      end
      rho = 1 / sy;
      V = eye (n) - rho * (s * yk');
      H = V * H * V' + rho * (s * s');
    end
    decrease = f - fn;
    x = xn; f = fn; g = gn;
    info.iterations = it;
    if (decrease <= opts.ftol * (1 + abs (f)))
      small_steps = small_steps + 1;
      if (small_steps >= 2)
        info = stalled (info, 'relative decrease below tolerance', ...
                        projected_gradient (x, g, lower, upper), f, opts.gtol);
        break;
      end
    else
      small_steps = 0;
    end
    if (it == opts.maxiter)
      info.message = 'iteration limit reached';
    end
  end
  if (opts.maxiter == 0)
    info.message = 'iteration limit reached';
  end
  info.evaluations = evals;
  info.hessian = H;
end

function info = stalled (info, message, pg, f, gtol)
  % A stop where the decrease stalled is convergence when the projected gradient is within
  % sqrt (gtol) of zero (relative to 1 + |f|); otherwise the message says it is not.
  info.converged = max (abs (pg)) <= sqrt (gtol) * (1 + abs (f));
  info.message = message;
  if (~ info.converged)
    info.message = [message, ' with the gradient above tolerance'];
  end
end

function pg = projected_gradient (x, g, lower, upper)
  pg = g;
  pg((x <= lower & g > 0) | (x >= upper & g < 0)) = 0;
end

function [f, g] = eval_point (fun, x)
  [f, g] = fun (x);
  if (~ isfinite (f) || ~ all (isfinite (g)))
    f = Inf;
  end
end

function [a, f, g, evals] = line_search (fun, x, f0, g0, d, a, amax)
  % Strong Wolfe line search (bracketing, then zooming by safeguarded quadratic interpolation).
  % Returns a = 0 when no step decreased the function.
  c1 = 1e-4; c2 = 0.9;
  dg0 = g0' * d;
  evals = 0;
  lo = struct ('a', 0, 'f', f0, 'g', g0, 'dg', dg0);
  best = lo;
  for i = 1:30
    [f, g] = eval_point (fun, x + a * d);
    evals = evals + 1;
    dg = g' * d;
    cur = struct ('a', a, 'f', f, 'g', g, 'dg', dg);
    if (f < best.f)
      best = cur;
    end
    if (f > f0 + c1 * a * dg0 || (i > 1 && f >= lo.f))
      [cur, ne] = zoom (fun, x, d, f0, dg0, lo, cur, c1, c2);
      evals = evals + ne;
      if (cur.f < best.f || (cur.a > 0 && cur.f <= best.f))
        best = cur;
      end
      break;
    end
    if (abs (dg) <= -c2 * dg0)
      best = cur;
      break;
    end
    if (dg >= 0)
      [cur, ne] = zoom (fun, x, d, f0, dg0, cur, lo, c1, c2);
      evals = evals + ne;
      if (cur.f <= best.f)
        best = cur;
      end
      break;
    end
    if (a >= amax)
      break;                              % at the box: the decrease is all there is
    end
    lo = cur;
    a = min (4 * a, amax);
  end
  if (best.a > 0 && best.f <= f0 + c1 * best.a * dg0)
    a = best.a; f = best.f; g = best.g;
  elseif (best.a > 0 && best.f < f0)
    a = best.a; f = best.f; g = best.g;
  else
    a = 0; f = f0; g = g0;
  end
end

function [best, evals] = zoom (fun, x, d, f0, dg0, lo, hi, c1, c2)
  % lo satisfies the sufficient decrease and has the lower value; the minimiser lies between.
  evals = 0;
  best = lo;
  for i = 1:20
    w = hi.a - lo.a;
    a = [];
    if (isfinite (hi.f))
      den = 2 * (hi.f - lo.f - lo.dg * w);
      if (den > 0)
        a = lo.a - lo.dg * w^2 / den;
      end
    end
    lim = sort ([lo.a + 0.1 * w, hi.a - 0.1 * w]);
    if (isempty (a) || ~ isfinite (a) || a < lim(1) || a > lim(2))
      a = lo.a + w / 2;
    end
    [f, g] = eval_point (fun, x + a * d);
    evals = evals + 1;
    dg = g' * d;
    cur = struct ('a', a, 'f', f, 'g', g, 'dg', dg);
    if (f > f0 + c1 * a * dg0 || f >= lo.f)
      hi = cur;
    else
      if (abs (dg) <= -c2 * dg0)
        best = cur;
        return;
      end
      if (dg * w >= 0)
        hi = lo;
      end
      lo = cur;
      best = lo;
    end
    if (abs (hi.a - lo.a) <= 1e-10 * max (1, abs (lo.a)))
      break;
    end
  end
end
