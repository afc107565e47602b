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
  % Hessian to start from, a previous run's info.hessian, in place of the identity), maxstep
  % (optional: the most any variable moves in one iteration, line search included; default Inf:
  % a trust region against steps into another basin where the start's curvature misleads),
  % refresh (optional: after this many iterations in a row whose gradient grew, the inverse
  % Hessian is replaced by one from the curvature that forward differences of the gradient
  % give, one evaluation per variable; default 0, never), window (optional: [count, tol], a stop
  % where count iterations together decreased f by at most tol (1 + |f|); converged then, the
  % caller's use for a round whose end is only a start), endcurvature (optional: the inverse
  % Hessian returned is that of the differences at the end, for a next round to start from).
  % info: iterations, evaluations, converged, message, hessian (the last inverse Hessian),
  % gradient (at x). converged is set only where the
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
  maxstep = Inf;
  if (isfield (opts, 'maxstep'))
    maxstep = opts.maxstep;
  end
  refresh = 0;
  if (isfield (opts, 'refresh'))
    refresh = opts.refresh;
  end
  window = [];
  if (isfield (opts, 'window'))
    window = opts.window;
  end
  history = f;
  path = x;
  small_steps = 0; growing = 0;
  for it = 1:opts.maxiter
    pg = projected_gradient (x, g, lower, upper);
    if (~ isempty (opts.report))
      opts.report (it - 1, x, f, pg, evals);
    end
    if (max (abs (pg)) <= opts.gtol * (1 + abs (f)))
      [x, f, g, moved, ne] = try_bounds (fun, x, f, g, lower, upper, path, window, H, maxstep);
      evals = evals + ne;
      if (moved)
        history = f; path = x;
        continue;
      end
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
    amax = min (amax, maxstep / max (abs (d)));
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
    growing = (growing + 1) * (max (abs (gn)) > max (abs (g)));
    x = xn; f = fn; g = gn;
    info.iterations = it;
    if (refresh > 0 && growing >= refresh)
      % Climbing the flank of a stiff direction one step at a time: the quasi-Newton model has
      % lost its curvature there (the log-period over many cycles).
      [Hd, ne] = curvature_inverse (fun, x, g, upper);
      evals = evals + ne;
      growing = 0;
      if (~ isempty (Hd))
        H = Hd; scaled = true;
      end
    end
    history(end + 1) = f;
    path(:, end + 1) = x;
    if (~ isempty (window) && numel (history) > window(1) ...
        && history(end - window(1)) - f <= window(2) * (1 + abs (f)))
      [x, f, g, moved, ne] = try_bounds (fun, x, f, g, lower, upper, path, window, H, maxstep);
      evals = evals + ne;
      if (moved)
        history = f; path = x;
      else
        info.converged = true;
        info.message = sprintf ('decrease over %d iterations below tolerance', window(1));
        break;
      end
    end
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
  if (isempty (info.message))
    info.message = 'iteration limit reached';   % also where a last iteration moved to a bound
  end
  if (isfield (opts, 'endcurvature') && opts.endcurvature && n > 0)
    [Hd, ne] = curvature_inverse (fun, x, g, upper);
    evals = evals + ne;
    if (~ isempty (Hd))
      H = Hd;
    end
  end
  info.evaluations = evals;
  info.hessian = H;
  info.gradient = g;
end

function [x, f, g, moved, evals] = try_bounds (fun, x, f, g, lower, upper, path, window, H, maxstep)
  % At the end of a round with a window (whose end is only a start), the bounds that the last
  % window's iterations were heading to.
  moved = false; evals = 0;
  if (isempty (window) || size (path, 2) <= window(1))
    return;
  end
  % A bound that gains no more than the window's tolerance is a flat direction's end: the
  % point inside is kept (a value at its bound is reported as such).
  [xb, fb, gb, evals] = bound_probe (fun, x, f, g, lower, upper, path(:, end - window(1):end), ...
                                     H, maxstep);
  moved = fb < f - window(2) * (1 + abs (f));
  if (moved)
    x = xb; f = fb; g = gb;
  end
end

function [x, f, g, evals] = bound_probe (fun, x, f, g, lower, upper, path, H, maxstep)
  % Each variable that moved steadily towards a bound over the last iterations (path) and whose
  % gradient still points there, tried at that bound, the others then moved by one quasi-Newton
  % step, and kept there where the function is lower: a variance on its way to 0 moves ever
  % more slowly in its logarithm, whose gradient shrinks with it, while another takes its place
  % (the noise of a series that a short length-scale explains).
  evals = 0;
  % Steadily: every step the same way, the last not slower than half the mean (an approach to
  % an optimum inside the box slows down; the bound was then another basin's).
  steps = diff (path, 1, 2);
  steady = abs (steps(:, end)) >= 0.5 * mean (abs (steps), 2);
  down = steady & all (steps < 0, 2) & g > 0 & x > lower & isfinite (lower);
  up = steady & all (steps > 0, 2) & g < 0 & x < upper & isfinite (upper);
  for i = find (down | up)'
    xb = x;
    if (g(i) > 0)
      xb(i) = lower(i);
    else
      xb(i) = upper(i);
    end
    [fb, gb] = eval_point (fun, xb);
    evals = evals + 1;
    if (~ (fb < f) && isfinite (fb))
      others = projected_gradient (xb, gb, lower, upper) ~= 0;
      others(i) = false;
      d = zeros (size (x));
      d(others) = -H(others, others) * gb(others);
      d = d * min (1, maxstep / max ([abs(d); eps]));
      xb = min (max (xb + d, lower), upper);
      [fb, gb] = eval_point (fun, xb);
      evals = evals + 1;
    end
    if (fb < f)
      x = xb; f = fb; g = gb;
    end
  end
end

function [H, evals] = curvature_inverse (fun, x, g, upper)
  % The inverse of the Hessian by forward differences of the gradient, symmetrised, with each
  % eigenvalue replaced by its modulus (a direction of negative curvature is taken downhill,
  % not to the saddle) and kept from 0; the caller's maxstep bounds the steps it gives.
  n = numel (x);
  D = zeros (n);
  step = 1e-4;
  for j = 1:n
    e = zeros (n, 1);
    e(j) = step * (1 - 2 * (x(j) + step > upper(j)));
    [fj, gj] = eval_point (fun, x + e);
    D(:, j) = (gj - g) / e(j) + 0 * fj;     % NaN where the evaluation failed
  end
  evals = n;
  D = (D + D') / 2;
  H = [];
  if (~ all (isfinite (D(:))))
    return;      % the quasi-Newton model stays
  end
  [V, lambda] = eig (D, 'vector');
  lambda = max (abs (lambda), 1e-8 * max ([abs(lambda); 1]));
  H = V * diag (1 ./ lambda) * V';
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
    % The interpolant's minimum kept a tenth of the interval from its ends: where the trial
    % rose far above lo (a step that overshot by far) its minimum is near lo, and halving the
    % interval would take a dozen evaluations to come back there.
    lim = sort ([lo.a + 0.1 * w, hi.a - 0.1 * w]);
    if (isempty (a) || ~ isfinite (a))
      a = lo.a + w / 2;
    else
      a = min (max (a, lim(1)), lim(2));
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
