function posterior_bench (varargin)
  % posterior_bench ('build', DIR, 'n', N, 'm', M, 'repeats', R)
  %
  % Times markov_model_posterior (as .oct from DIR/oct) for Matern-3/2 at N irregular training
  % inputs and M unsorted test inputs, mean alone and with the variance, beside
  % markov_model_evidence on the same data, and the covariance output at a few thousand test
  % inputs. Each figure is the median of R runs; the values are checked first.
  opts = struct ('build', fullfile (fileparts (mfilename ('fullpath')), '..', 'build'), ...
                 'n', 1e6, 'm', 1e5, 'repeats', 5);
  for k = 1:2:numel (varargin)
    opts.(varargin{k}) = varargin{k + 1};
  end
  addpath (fullfile (opts.build, 'oct'));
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
