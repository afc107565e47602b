function result = co2_dense_fit (varargin)
  % co2_dense_fit ()
  % result = co2_dense_fit (name, value, ...)
  %
  % The reference for mgp_demo's CO2 model: the dense Gaussian process of the same kernels in
  % their exact forms (the squared exponential and the exp-sine-squared periodic kernel
  % without approximation, the Matern kernels as they are), its -log evidence maximised by
  % fminunc on the dense evidence and its exact gradient, started from the values mgp_demo
  % fits by the state-space model. Each evaluation factorises the 2225 x 2225 covariance: a
  % few seconds with a reference BLAS, minutes for the whole fit (about 10 with OpenBLAS on a
  % few cores), which is why this is not part of the demo. It says how long one evaluation
  % takes and reports its progress after each evaluation that could leave 10 s unreported.
  %
  % The kernel, hyperparameters in mgp_kernel's order (theta):
  %   sqexp (ell, s2) + periodic (period fixed, ell, s2) * matern32 (ell, s2 = 1 fixed)
  %   + matern32 (ell, s2) + matern12 (ell, s2) + noise (s2)
  % A value the state-space fit left at a bound (the noise variance at its lower bound) stays
  % there; every other free value is fitted.
  %
  % Options: "rows" (the first values of the series only; default all), "maxiter" (default
  % 100), "demo" (a result of mgp_demo to start from; default: run mgp_demo with "rows").
  % result (when asked for): the start and the fitted theta, the dense -log evidence at both,
  % the demo's state-space -log evidence, the difference, evaluations and seconds.
  %
  % See also MGP_DEMO.
  opts = struct ('rows', Inf, 'maxiter', 100, 'demo', []);
  for i = 1:2:numel (varargin)
    opts.(lower (varargin{i})) = varargin{i + 1};
  end
  r = opts.demo;
  if (isempty (r))
    fprintf ('co2_dense_fit: the state-space fit first, by mgp_demo (about 30 s)\n\n');
    args = {'output', ''};
    if (isfinite (opts.rows))
      args = [args, {'rows', opts.rows}];
    end
    r = mgp_demo (args{:});
  end
  t = r.t; y = r.co2 - mean (r.co2);
  [model, theta, free, lower_b] = mgp_model_vector (r.kernel);
  fit = find (free);
  % The fit's lower bound of the noise variance (its default: 1e-10 times the targets' variance).
  floor_noise = 1e-10 * var (y, 1);
  if (theta(end) < 1.01 * floor_noise)
    fit = setdiff (fit, numel (theta));
  end
  fun = @(z) dense_objective (z, theta, fit, t, y);
  fprintf ('co2_dense_fit: the dense GP of the exact kernels, %d x %d, %d free values\n', ...
           numel (t), numel (t), numel (fit));
  flush_output ();
  start = tic ();
  [f0, g0] = fun (log (theta(fit)));
  each = toc (start);
  fprintf ('dense -log evidence at the state-space fit: %.6f (largest gradient entry %.3g)\n', ...
           f0, max (abs (g0)));
  fprintf (['one evaluation (factorisation and gradient) took %.1f s; fminunc runs up to %d ', ...
            'iterations of one or more evaluations: up to about %s\n'], each, opts.maxiter, ...
           duration (2 * opts.maxiter * each));
  flush_output ();
  report_progress ('start', f0);
  fun = @(z) reported_objective (z, theta, fit, t, y);
  fo = optimset ('GradObj', 'on', 'MaxIter', opts.maxiter, 'TolFun', 1e-10, 'TolX', 1e-10, ...
                 'Display', 'off');
  [z, f, flag, output] = fminunc (fun, log (theta(fit)), fo);
  [f, g] = dense_objective (z, theta, fit, t, y);
  seconds = toc (start);
  best = theta; best(fit) = exp (z);
  fprintf ('dense optimum: -log evidence %.6f (largest gradient entry %.2g, %d iterations, %.0f s)\n', ...
           f, max (abs (g)), output.iterations, seconds);
  fprintf ('state-space fit: %.6f, %.3f above the dense optimum\n', r.nlml, r.nlml - f);
  names = r.names;
  for i = 1:numel (theta)
    fprintf ('  %-22s %12.6g %12.6g\n', names{i}, theta(i), best(i));
  end
  if (nargout > 0)
    result = struct ('theta0', theta, 'theta', best, 'dense_start', f0, 'dense_nlml', f, ...
                     'nlml', r.nlml, 'difference', r.nlml - f, 'flag', flag, 'seconds', seconds);
  end
end

function [f, g] = reported_objective (z, theta, fit, t, y)
  [f, g] = dense_objective (z, theta, fit, t, y);
  report_progress ('evaluation', f);
end

function report_progress (what, f)
  % A line after an evaluation whenever waiting for the next one could leave more than 10 s
  % without a word: evaluations so far, the time, the best value.
  persistent count started last previous best
  if (strcmp (what, 'start'))
    count = 0; started = tic (); last = 0; previous = 0; best = f;
    return;
  end
  count = count + 1;
  best = min (best, f);
  now = toc (started);
  step = now - previous;
  previous = now;
  if (now - last + step > 10)
    fprintf ('  %4.0f s: %d evaluations, best -log evidence so far %.6f\n', now, count, best);
    flush_output ();
    last = now;
  end
end

function s = duration (seconds)
  if (seconds < 90)
    s = sprintf ('%.0f s', seconds);
  else
    s = sprintf ('%.0f minutes', seconds / 60);
  end
end

function flush_output ()
  if (exist ('OCTAVE_VERSION', 'builtin'))
    fflush (stdout);
  end
end

function [f, g] = dense_objective (z, theta, fit, t, y)
  theta(fit) = exp (z);
  [f, gt] = dense_evidence (theta, t, y);
  g = gt(fit) .* theta(fit);
end

function [f, g] = dense_evidence (p, t, y)
  % -log N(y | 0, K) of the exact kernel and its gradient in theta (natural units).
  n = numel (t);
  r = abs (t - t');
  r2 = r .^ 2;
  K1 = p(2) * exp (-r2 / (2 * p(1) ^ 2));                      % sqexp trend
  S = sin (pi * r / p(3)) .^ 2;
  P = p(5) * exp (-2 * S / p(4) ^ 2);                          % periodic
  a = sqrt (3) * r / p(6);
  M = p(7) * (1 + a) .* exp (-a);                              % its matern32 decay
  K2 = P .* M;
  b = sqrt (3) * r / p(8);
  K3 = p(9) * (1 + b) .* exp (-b);                             % matern32
  c = r / p(10);
  K4 = p(11) * exp (-c);                                       % matern12
  K = K1 + K2 + K3 + K4;
  K(1:n+1:end) = K(1:n+1:end) + p(12);
  [L, bad] = chol (K, 'lower');
  g = zeros (12, 1);
  if (bad)
    f = Inf; return;
  end
  alpha = L' \ (L \ y);
  f = 0.5 * (y' * alpha) + sum (log (diag (L))) + n / 2 * log (2 * pi);
  if (nargout < 2)
    return;
  end
  if (exist ('OCTAVE_VERSION', 'builtin'))
    Ki = cholinv (K);
  else
    Li = L \ eye (n);
    Ki = Li' * Li;
  end
  W = Ki - alpha * alpha';
  tr = @(D) 0.5 * sum (sum (W .* D));
  g(1) = tr (K1 .* r2) / p(1) ^ 3;
  g(2) = tr (K1) / p(2);
  g(3) = tr (K2 .* (2 * pi * r .* sin (2 * pi * r / p(3)) / (p(4) ^ 2 * p(3) ^ 2)));
  g(4) = tr (K2 .* S) * 4 / p(4) ^ 3;
  g(5) = tr (K2) / p(5);
  g(6) = tr (P .* (p(7) * a .^ 2 .* exp (-a))) / p(6);
  g(7) = tr (K2) / p(7);
  g(8) = tr (p(9) * b .^ 2 .* exp (-b)) / p(8);
  g(9) = tr (K3) / p(9);
  g(10) = tr (p(11) * c .* exp (-c)) / p(10);
  g(11) = tr (K4) / p(11);
  g(12) = 0.5 * trace (W);
end
