function model_bench (varargin)
  % model_bench ('build', DIR, 'n', N, 'repeats', R)
  %
  % Times markov_model_evidence (the model built by the command itself) against
  % markov_evidence on prebuilt cells, both as .oct from DIR/oct, and prints two tables:
  %  1. Matern-3/2 at N irregular points: evidence alone and with its gradient, beside
  %     markov_evidence on the cells mgp_matern built (the cells' making not counted);
  %  2. sums of Matern kernels with K hyperparameters: evidence plus gradient over the evidence
  %     alone, for K = 3 .. 25.
  % Each figure is the median of R runs; the values are checked against each other first.
  opts = struct ('build', fullfile (fileparts (mfilename ('fullpath')), '..', 'build'), ...
                 'n', 1e6, 'repeats', 5);
  for k = 1:2:numel (varargin)
    opts.(varargin{k}) = varargin{k + 1};
  end
  addpath (fullfile (opts.build, 'oct'), fullfile (fileparts (mfilename ('fullpath')), '..', 'toolbox'));
  n = opts.n;
  rand ('seed', 1); randn ('seed', 1);
  x = cumsum (0.05 + rand (n, 1));
  y = sin (x / 10) + 0.1 * randn (n, 1);
  ell = 10; s2 = 1; sn = 0.01;

  m = mgp_matern (3/2, x, sqrt (3) / ell, s2, 'derivatives', false);
  hyp = [log(sqrt(3) / ell); log(s2); log(sn)];
  [old, ~] = markov_evidence (hyp, x, y, m.V, m.Phi, m.Q);
  [new, g] = markov_model_evidence ([2; 0], [ell; s2; sn], x, y, []);
  if (abs (new - old) > 1e-9 * abs (old))
    error ('model_bench: the evidences differ: %.15g and %.15g', new, old);
  end
  t_old = timed (@() markov_evidence (hyp, x, y, m.V, m.Phi, m.Q), 2, opts.repeats);
  t_ev = timed (@() markov_model_evidence ([2; 0], [ell; s2; sn], x, y, []), 1, opts.repeats);
  t_gr = timed (@() markov_model_evidence ([2; 0], [ell; s2; sn], x, y, []), 2, opts.repeats);
  fprintf ('Matern-3/2, %d irregular points (median of %d runs)\n', n, opts.repeats);
  fprintf ('| call | seconds | ns per step | over markov_evidence |\n|---|---|---|---|\n');
  row ('markov_evidence on prebuilt cells', t_old, n, t_old);
  row ('markov_model_evidence, evidence', t_ev, n, t_old);
  row ('markov_model_evidence, evidence and gradient', t_gr, n, t_old);

  fprintf ('\nSums of Matern kernels at %d points: evidence and gradient over the evidence alone\n', n);
  fprintf ('| kernel | state | K | evidence s | with gradient s | ratio |\n|---|---|---|---|---|---|\n');
  parts = {[2; 0], [3; 0], [1; 0], [4; 0], [2; 0], [3; 0], [1; 0], [2; 0], [3; 0], [1; 0], [2; 0], [3; 0]};
  dims = [2 3 1 4 2 3 1 2 3 1 2 3];
  for count = [1 2 4 8 12]
    model = [100; count; vertcat(parts{1:count})];
    theta = [repmat([ell; s2 / count], count, 1); sn];
    [e, g] = markov_model_evidence (model, theta, x, y, []);
    if (~ isfinite (e) || any (~ isfinite (g)))
      error ('model_bench: a non-finite evidence for %d parts', count);
    end
    te = timed (@() markov_model_evidence (model, theta, x, y, []), 1, opts.repeats);
    tg = timed (@() markov_model_evidence (model, theta, x, y, []), 2, opts.repeats);
    fprintf ('| sum of %d Matern | %d | %d | %.3f | %.3f | %.2f |\n', count, sum (dims(1:count)), ...
             numel (theta), te, tg, tg / te);
  end
end

function t = timed (f, nout, repeats)
  times = zeros (repeats, 1);
  for r = 1:repeats
    tic;
    if (nout == 1)
      f ();
    else
      [~, ~] = f ();
    end
    times(r) = toc;
  end
  t = median (times);
end

function row (name, t, n, base)
  fprintf ('| %s | %.4f | %.1f | %.2f |\n', name, t, 1e9 * t / n, t / base);
end
