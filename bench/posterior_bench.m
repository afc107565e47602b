function posterior_bench (varargin)
  % posterior_bench ('build', DIR, 'n', N, 'm', M, 'repeats', R)
  %
  % Times markov_model_posterior (as .oct from DIR/oct) for Matern-3/2 at N irregular training
  % inputs and M unsorted test inputs, mean alone and with the variance, beside
  % markov_model_evidence on the same data, and the covariance output at a few thousand test
  % inputs; and markov_model_sampler's cost per path and step with paths at the N training
  % inputs (xs = x) beside markov_path_sampler's on the same model and data (its merged steps
  % from mgp_matern), each from the difference of S = 1 and S = 5 paths, so that the one
  % forward pass drops out. Each figure is the median of R runs; the values are checked first.
  opts = struct ('build', fullfile (fileparts (mfilename ('fullpath')), '..', 'build'), ...
                 'n', 1e6, 'm', 1e5, 'repeats', 5);
  for k = 1:2:numel (varargin)
    opts.(varargin{k}) = varargin{k + 1};
  end
  addpath (fullfile (opts.build, 'oct'), ...
           fullfile (fileparts (mfilename ('fullpath')), '..', 'toolbox'));  % mgp_matern
  n = opts.n; m = opts.m;
  rand ('seed', 1); randn ('seed', 1);
  x = cumsum (0.05 + rand (n, 1));
  y = sin (x / 10) + 0.1 * randn (n, 1);
  xs = x(end) * rand (m, 1);
  model = [2; 0]; theta = [10; 1; 0.01];

  [mu, v] = markov_model_posterior (model, theta, x, y, [], xs, []);
  if (any (~ isfinite ([mu; v])) || any (v < 0))
    error ('posterior_bench: a non-finite or negative result');
  end
  t_ev = timed (@() markov_model_evidence (model, theta, x, y, []), 1, opts.repeats);
  t_mu = timed (@() markov_model_posterior (model, theta, x, y, [], xs, []), 1, opts.repeats);
  t_mv = timed (@() markov_model_posterior (model, theta, x, y, [], xs, []), 2, opts.repeats);
  t_d = timed (@() markov_model_posterior (model, theta, x, y, [], [xs, ones(m, 1)], []), 2, ...
               opts.repeats);
  fprintf ('Matern-3/2, %d training and %d test inputs (median of %d runs)\n', n, m, opts.repeats);
  fprintf ('| call | seconds | over the evidence |\n|---|---|---|\n');
  row ('markov_model_evidence', t_ev, t_ev);
  row ('markov_model_posterior, mean', t_mu, t_ev);
  row ('markov_model_posterior, mean and variance', t_mv, t_ev);
  row ('markov_model_posterior, derivative mean and variance', t_d, t_ev);

  mc = min (m, 2000);
  [~, vc, C] = markov_model_posterior (model, theta, x, y, [], xs(1:mc), []);
  if (max (abs (diag (C) - vc)) > 1e-12 * max (vc))
    error ('posterior_bench: the covariance''s diagonal is not the variance');
  end
  t_c = timed (@() markov_model_posterior (model, theta, x, y, [], xs(1:mc), []), 3, opts.repeats);
  fprintf ('\n| covariance among %d test inputs | %.4f s | %.2f |\n', mc, t_c, t_c / t_ev);
  path_steps (model, theta, x, y, opts.repeats);
end

function path_steps (model, theta, x, y, repeats)
  % Seconds per path and step of markov_model_sampler at xs = x and of markov_path_sampler
  % over the same n steps, from one path and five.
  n = numel (x);
  if (exist ('markov_path_sampler') == 3)
    m = mgp_matern (3/2, x, theta(1), theta(2), 'derivatives', false);
    hyp = [0; 0; log(theta(3))];
    none = zeros (0, 1);
    [~, fx, ~] = markov_path_sampler (hyp, x, y, none, m.V, m.Phi, m.Q, 2, 1);
    F = markov_model_sampler (model, theta, x, y, [], x, [], 2, 1);
    if (any (~ isfinite ([fx(:); F(:)])))
      error ('posterior_bench: a non-finite path');
    end
    old = @(S) markov_path_sampler (hyp, x, y, none, m.V, m.Phi, m.Q, S, 1);
    t_old = (timed (@() old (5), 3, repeats) - timed (@() old (1), 3, repeats)) / (4 * n);
  else
    t_old = NaN;
  end
  new = @(S) markov_model_sampler (model, theta, x, y, [], x, [], S, 1);
  t_1 = timed (@() new (1), 1, repeats);
  t_new = (timed (@() new (5), 1, repeats) - t_1) / (4 * n);
  fprintf ('\nPaths at the %d training inputs (xs = x), per path and step\n', n);
  fprintf ('| sampler | ns per path-step | over markov_path_sampler |\n|---|---|---|\n');
  fprintf ('| markov_path_sampler | %.1f | 1 |\n', 1e9 * t_old);
  fprintf ('| markov_model_sampler | %.1f | %.2f |\n', 1e9 * t_new, t_new / t_old);
  fprintf ('| markov_model_sampler, one path in all | %.4f s | |\n', t_1);
end

function t = timed (f, nout, repeats)
  times = zeros (repeats, 1);
  for r = 1:repeats
    tic;
    if (nout == 1)
      f ();
    elseif (nout == 2)
      [~, ~] = f ();
    else
      [~, ~, ~] = f ();
    end
    times(r) = toc;
  end
  t = median (times);
end

function row (name, t, base)
  fprintf ('| %s | %.4f | %.2f |\n', name, t, t / base);
end
