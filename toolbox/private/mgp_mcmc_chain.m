function r = mgp_mcmc_chain (x, y, chain, problem, run)
  % r = mgp_mcmc_chain (x, y, chain, problem, run)
  %
  % One chain of mgp_mcmc: the No-U-Turn sampler (multinomial, with the generalised no-U-turn
  % criterion checked across every merge of subtrees) on mgp_mcmc_target, in the log
  % hyperparameters. Warm-up adapts the step size by dual averaging towards the mean
  % acceptance statistic run.delta, and a diagonal inverse mass matrix from the variances of
  % the draws in windows that double in length, regularised towards 1e-3; the step size is
  % found afresh after each window. The chain starts at run.z0 moved by a seeded normal
  % perturbation of run.jitter, and draws from its own two streams (normals for the momenta,
  % uniforms for the choices), jumped from run.seed by the chain's number: the same chain gives
  % the same draws bit for bit wherever it runs. x and y come as arguments (the many-series
  % machinery passes them one per chain); problem is mgp_mcmc_target's without them.
  %
  % r: z (draws x free, the draws after warm-up), lp, depth, accept, leapfrogs, divergent,
  % boundary (per draw), stepsize and inverse_metric (as adapted), evaluations (all, warm-up
  % included), divergent_warmup and seconds.
  start = tic ();
  problem.x = x;
  problem.y = y;
  quiet = warning ('off', 'markovgp:approximation');
  restore = onCleanup (@() warning (quiet));
  span = 2 ^ 26;
  c = struct ('problem', problem, 'maxdepth', run.maxdepth, 'eps', 1, ...
              'minv', ones (numel (run.z0), 1), 'nstate', ...
              mgp_mcmc_stream ('jump', run.seed, (2 * chain - 2) * span), ...
              'ustate', mgp_mcmc_stream ('jump', run.seed, (2 * chain - 1) * span), ...
              'ubuf', zeros (0, 1), 'upos', 1, 'nbuf', zeros (0, 1), 'npos', 1, 'evals', 0, 'nleap', 0, 'metro', 0, ...
              'divergent', false, 'boundary', false);
  [c, s] = start_point (c, run.z0, run.jitter);
  total = run.warmup + run.draws;
  d = numel (run.z0);
  r = struct ('z', zeros (run.draws, d), 'lp', zeros (run.draws, 1), ...
              'depth', zeros (run.draws, 1), 'accept', zeros (run.draws, 1), ...
              'leapfrogs', zeros (run.draws, 1), 'divergent', false (run.draws, 1), ...
              'boundary', false (run.draws, 1), 'stepsize', NaN, 'inverse_metric', [], ...
              'evaluations', 0, 'divergent_warmup', 0, 'seconds', 0);
  ends = window_ends (run.warmup);
  [c, s] = find_stepsize (c, s);
  da = dual_averaging (c.eps);
  acc = welford (d);
  every = max (1, round (total / 10));
  for it = 1:total
    [c, s, info] = transition (c, s);
    if (it <= run.warmup)
      r.divergent_warmup = r.divergent_warmup + info.divergent;
      [da, c.eps] = adapt (da, info.accept, run.delta);
      if (it > ends.first && it <= ends.last)
        acc = welford (acc, s.z);
        if (any (it == ends.windows))
          n = acc.n;
          c.minv = (n / (n + 5)) * acc.m2 / (n - 1) + 1e-3 * (5 / (n + 5));
          acc = welford (d);
          [c, s] = find_stepsize (c, s);
          da = dual_averaging (c.eps);
        end
      end
      if (it == run.warmup)
        c.eps = exp (da.xbar);
      end
    else
      i = it - run.warmup;
      r.z(i, :) = s.z';
      r.lp(i) = s.lp;
      r.depth(i) = info.depth;
      r.accept(i) = info.accept;
      r.leapfrogs(i) = info.leapfrogs;
      r.divergent(i) = info.divergent;
      r.boundary(i) = info.boundary;
    end
    if (run.display && (mod (it, every) == 0 || it == total))
      phase = 'sampling';
      if (it <= run.warmup)
        phase = 'warm-up';
      end
      fprintf ('mgp_mcmc: chain %d: iteration %d of %d (%s), step size %.3g, %.1f s\n', ...
               chain, it, total, phase, c.eps, toc (start));
      if (exist ('OCTAVE_VERSION', 'builtin'))
        fflush (stdout);
      end
    end
  end
  r.stepsize = c.eps;
  r.inverse_metric = c.minv;
  r.evaluations = c.evals;
  r.seconds = toc (start);
end

function [c, s] = start_point (c, z0, jitter)
  % The optimum moved by a seeded perturbation, kept inside the box; halved while the density
  % there is zero, the optimum itself at last.
  [u, c.nstate] = mgp_normals (c.nstate, numel (z0));
  lo = c.problem.zlower; hi = c.problem.zupper;
  for attempt = 1:10
    z = min (max (z0 + jitter * u, lo), hi);
    [lp, g] = mgp_mcmc_target (z, c.problem);
    c.evals = c.evals + 1;
    if (isfinite (lp))
      s = struct ('z', z, 'lp', lp, 'g', g);
      return;
    end
    jitter = jitter / 2;
  end
  [lp, g] = mgp_mcmc_target (z0, c.problem);
  c.evals = c.evals + 1;
  s = struct ('z', z0, 'lp', lp, 'g', g);
end

function ends = window_ends (warmup)
  % The metric's adaptation windows: a first stretch for the step size alone, windows doubling
  % from 25 (the last one stretched to the final stretch), a last 50 for the step size under
  % the final metric; in proportion 15 : 75 : 10 for a short warm-up.
  init = 75; term = 50; base = 25;
  ends = struct ('first', warmup, 'last', warmup, 'windows', zeros (1, 0));
  if (warmup < 20)
    return;
  end
  if (init + term + base > warmup)
    init = floor (0.15 * warmup);
    term = floor (0.1 * warmup);
    base = warmup - init - term;
  end
  ends.first = init;
  ends.last = warmup - term;
  at = init;
  len = base;
  while (at < ends.last)
    stop = at + len;
    if (stop + 2 * len > ends.last)
      stop = ends.last;
    end
    ends.windows(end + 1) = stop;
    at = stop;
    len = 2 * len;
  end
end

function a = welford (a, z)
  if (nargin < 2)
    a = struct ('n', 0, 'mean', zeros (a, 1), 'm2', zeros (a, 1));
    return;
  end
  a.n = a.n + 1;
  delta = z - a.mean;
  a.mean = a.mean + delta / a.n;
  a.m2 = a.m2 + delta .* (z - a.mean);
end

function da = dual_averaging (eps)
  da = struct ('mu', log (10 * eps), 'sbar', 0, 'xbar', 0, 'm', 0);
end

function [da, eps] = adapt (da, accept, delta)
  % Dual averaging of the log step size (Nesterov's scheme as Hoffman and Gelman apply it).
  gamma = 0.05; t0 = 10; kappa = 0.75;
  da.m = da.m + 1;
  eta = 1 / (da.m + t0);
  da.sbar = (1 - eta) * da.sbar + eta * (delta - accept);
  xnew = da.mu - sqrt (da.m) / gamma * da.sbar;
  w = da.m ^ (-kappa);
  da.xbar = w * xnew + (1 - w) * da.xbar;
  eps = exp (xnew);
end

function [c, s] = find_stepsize (c, s)
  % Doubles or halves the step size until one leapfrog step's acceptance crosses 0.8.
  [c, p] = momentum (c);
  H0 = energy (c, s.lp, p);
  [c, t] = leapfrog (c, s, p, c.eps);
  dH = H0 - energy (c, t.lp, t.p);
  direction = 2 * (dH > log (0.8)) - 1;
  for attempt = 1:60
    [c, p] = momentum (c);
    H0 = energy (c, s.lp, p);
    [c, t] = leapfrog (c, s, p, c.eps);
    dH = H0 - energy (c, t.lp, t.p);
    if ((direction == 1 && ~ (dH > log (0.8))) || (direction == -1 && ~ (dH < log (0.8))))
      break;
    end
    c.eps = c.eps * 2 ^ direction;
    if (c.eps > 1e7 || c.eps < 1e-12)
      c.eps = min (max (c.eps, 1e-12), 1e7);
      break;
    end
  end
end

function [c, p] = momentum (c)
  % Normals a block at a time from the chain's stream: a call for each draw costs more than
  % the evidence of a short series.
  d = numel (c.minv);
  if (c.npos + d - 1 > numel (c.nbuf))
    [c.nbuf, c.nstate] = mgp_normals (c.nstate, 64 * d);
    c.npos = 1;
  end
  p = c.nbuf(c.npos:c.npos + d - 1) ./ sqrt (c.minv);
  c.npos = c.npos + d;
end

function h = energy (c, lp, p)
  h = -lp + 0.5 * sum (c.minv .* p .^ 2);
  if (isnan (h))
    h = Inf;
  end
end

function [c, u] = uniform (c)
  if (c.upos > numel (c.ubuf))
    [c.ubuf, c.ustate] = mgp_mcmc_stream ('uniform', c.ustate, 256);
    c.upos = 1;
  end
  u = c.ubuf(c.upos);
  c.upos = c.upos + 1;
end

function [c, t] = leapfrog (c, s, p, eps)
  p = p + 0.5 * eps * s.g;
  z = s.z + eps * c.minv .* p;
  [lp, g, inside] = mgp_mcmc_target (z, c.problem);
  if (inside)
    c.evals = c.evals + 1;
  end
  t = struct ('z', z, 'lp', lp, 'g', g, 'p', p + 0.5 * eps * g, 'inside', inside);
end

function [c, s, info] = transition (c, s)
  % One draw: a trajectory doubled forwards or backwards at random until it turns (or reaches
  % the maximum depth, diverges or leaves the box), the draw taken from it in proportion to
  % exp (-H), biased towards the newest subtree.
  [c, p] = momentum (c);
  H0 = energy (c, s.lp, p);
  here = s;
  here.p = p;
  sharp = c.minv .* p;
  whole = struct ('left', here, 'right', here, 'pl', p, 'pr', p, 'sl', sharp, 'sr', sharp, ...
                  'rho', p);
  lsw = 0;
  sample = s;
  c.nleap = 0; c.metro = 0; c.divergent = false; c.boundary = false;
  depth = 0;
  while (depth < c.maxdepth)
    [c, u] = uniform (c);
    forward = u > 0.5;
    if (forward)
      [c, sub, valid] = build (c, whole.right, depth, c.eps, H0);
    else
      [c, sub, valid] = build (c, whole.left, depth, -c.eps, H0);
    end
    if (~ valid)
      break;
    end
    depth = depth + 1;
    if (sub.lsw > lsw)
      sample = sub.prop;
    else
      [c, u] = uniform (c);
      if (u < exp (sub.lsw - lsw))
        sample = sub.prop;
      end
    end
    lsw = log_add (lsw, sub.lsw);
    if (forward)
      old = struct ('pb', whole.pl, 'sb', whole.sl, 'pe', whole.pr, 'se', whole.sr, ...
                    'rho', whole.rho);
      whole.right = sub.last; whole.pr = sub.pe; whole.sr = sub.se;
    else
      old = struct ('pb', whole.pr, 'sb', whole.sr, 'pe', whole.pl, 'se', whole.sl, ...
                    'rho', whole.rho);
      whole.left = sub.last; whole.pl = sub.pe; whole.sl = sub.se;
    end
    whole.rho = whole.rho + sub.rho;
    if (~ no_u_turn (old, sub))
      break;
    end
  end
  s = struct ('z', sample.z, 'lp', sample.lp, 'g', sample.g);
  info = struct ('depth', depth, 'accept', c.metro / max (c.nleap, 1), ...
                 'leapfrogs', c.nleap, 'divergent', c.divergent, 'boundary', c.boundary);
end

function [c, tree, valid] = build (c, s, depth, eps, H0)
  % A subtree of 2^depth leapfrog steps from s, in the direction of eps's sign: its far end
  % (last), its proposal, the momenta and velocities (M^-1 p) at its first (b) and last (e)
  % states, the sum of its momenta rho and the log of its summed weights lsw. Not valid when
  % it turns on itself, diverges or leaves the box: then the caller discards it.
  if (depth == 0)
    [c, t] = leapfrog (c, s, s.p, eps);
    c.nleap = c.nleap + 1;
    tree = [];
    if (~ t.inside)
      c.boundary = true;
      valid = false;
      return;
    end
    h = energy (c, t.lp, t.p);
    if (h - H0 > 1000)
      c.divergent = true;
      valid = false;
      return;
    end
    c.metro = c.metro + min (1, exp (H0 - h));
    sharp = c.minv .* t.p;
    tree = struct ('last', t, 'prop', t, 'pb', t.p, 'pe', t.p, 'sb', sharp, 'se', sharp, ...
                   'rho', t.p, 'lsw', H0 - h);
    valid = true;
    return;
  end
  [c, first, valid] = build (c, s, depth - 1, eps, H0);
  tree = [];
  if (~ valid)
    return;
  end
  [c, second, valid] = build (c, first.last, depth - 1, eps, H0);
  if (~ valid)
    return;
  end
  lsw = log_add (first.lsw, second.lsw);
  [c, u] = uniform (c);
  prop = first.prop;
  if (u < exp (second.lsw - lsw))
    prop = second.prop;
  end
  valid = no_u_turn (first, second);
  tree = struct ('last', second.last, 'prop', prop, 'pb', first.pb, 'pe', second.pe, ...
                 'sb', first.sb, 'se', second.se, 'rho', first.rho + second.rho, 'lsw', lsw);
end

function ok = no_u_turn (first, second)
  % The generalised criterion on the merge of two adjacent subtrees, first then second in the
  % order they were built: over the whole, and over each subtree with the next state of the
  % other, which catches a turn that falls between the two.
  % Each test: both end velocities point along the summed momentum.
  rho = first.rho + second.rho;
  ok = first.sb' * rho > 0 && second.se' * rho > 0;
  if (ok)
    rho = first.rho + second.pb;
    ok = first.sb' * rho > 0 && second.sb' * rho > 0;
  end
  if (ok)
    rho = second.rho + first.pe;
    ok = first.se' * rho > 0 && second.se' * rho > 0;
  end
end

function s = log_add (a, b)
  m = max (a, b);
  if (m == -Inf)
    s = -Inf;
  else
    s = m + log (exp (a - m) + exp (b - m));
  end
end
