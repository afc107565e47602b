function laplace_bench (varargin)
  % laplace_bench ('build', DIR, 'n', N, 'rounds', R, 'fit', F, 'start', S)
  %
  % Counts from a Poisson likelihood with a Matern-3/2 log rate at N irregular inputs (gaps
  % uniform in [0.05, 1.05]). Times the Laplace evidence with its gradient
  % (markov_model_laplace, as .oct from DIR/oct) beside the Gaussian evidence with its gradient
  % of the same kernel at the same inputs (markov_model_evidence): each of R rounds times the
  % two in turn, the order reversed every other round, and the figure is the median of the
  % rounds' ratios. The Laplace call is also timed from the mode at the same hyperparameters
  % (the start a fit's next evaluation gives it).
  %
  % With F true, runs only mgp_fit (x, counts, mgp_kernel ("matern32"), "likelihood",
  % mgp_likelihood ("poisson")) from its default start and reports its time and the process's
  % peak resident memory (VmHWM), which is only this fit's in a fresh process.
  opts = struct ('build', fullfile (fileparts (mfilename ('fullpath')), '..', 'build'), ...
                 'n', 1e6, 'rounds', 7, 'fit', false, 'start', true);
  for k = 1:2:numel (varargin)
    opts.(varargin{k}) = varargin{k + 1};
  end
  addpath (fullfile (opts.build, 'oct'), ...
           fullfile (fileparts (mfilename ('fullpath')), '..', 'toolbox'));
  [x, y] = counts (opts.n);
  if (opts.fit)
    fit_once (x, y);
    return;
  end
  model = [2; 0];                     % Matern-3/2: ell, s2
  theta = [20; 0.5];
  gaussian = [theta; 0.3];
  [nle, grad, mode] = markov_model_laplace (model, theta, x, y, 2, []);
  [nle0, grad0] = markov_model_evidence (model, gaussian, x, y, []);
  if (~ all (isfinite ([nle; grad; nle0; grad0])))
    error ('laplace_bench: a non-finite result');
  end
  laplace = @() laplace_call (model, theta, x, y, []);
  warm = @() laplace_call (model, theta, x, y, mode);
  evidence = @() evidence_call (model, gaussian, x, y);
  [ratio, t_l, t_g] = in_turn (laplace, evidence, opts.rounds);
  fprintf ('Poisson, Matern-3/2, %d inputs (%d rounds, medians)\n', opts.n, opts.rounds);
  fprintf ('| call | seconds | over the Gaussian evidence with gradient |\n|---|---|---|\n');
  fprintf ('| markov_model_evidence, evidence and gradient | %.3f | 1 |\n', t_g);
  fprintf ('| markov_model_laplace, evidence and gradient, default start | %.3f | %.2f |\n', t_l, ratio);
  if (opts.start)
    [ratio_w, t_w] = in_turn (warm, evidence, opts.rounds);
    fprintf ('| markov_model_laplace, evidence and gradient, from the mode | %.3f | %.2f |\n', ...
             t_w, ratio_w);
  end
end

function laplace_call (model, theta, x, y, start)
  if (isempty (start))
    [~, ~] = markov_model_laplace (model, theta, x, y, 2, []);
  else
    [~, ~] = markov_model_laplace (model, theta, x, y, 2, [], start);
  end
end

function evidence_call (model, theta, x, y)
  [~, ~] = markov_model_evidence (model, theta, x, y, []);
end

function [ratio, ta, tb] = in_turn (a, b, rounds)
  % Medians of the within-round ratios and of each side's seconds, a and b timed in turn.
  r = zeros (rounds, 1); sa = r; sb = r;
  for i = 1:rounds
    if (mod (i, 2))
      sa(i) = seconds (a); sb(i) = seconds (b);
    else
      sb(i) = seconds (b); sa(i) = seconds (a);
    end
    r(i) = sa(i) / sb(i);
  end
  ratio = median (r); ta = median (sa); tb = median (sb);
end

function s = seconds (f)
  t = tic (); f (); s = toc (t);
end

function [x, y] = counts (n)
  rand ('seed', 1);
  x = cumsum (0.05 + rand (n, 1));
  rate = exp (1 + 0.8 * sin (x / 40) + 0.4 * cos (x / 7));
  % Poisson draws by inversion, all points at once.
  u = rand (n, 1);
  y = zeros (n, 1);
  p = exp (-rate); F = p;
  more = u > F;
  while (any (more))
    y(more) += 1;
    p(more) .*= rate(more) ./ y(more);
    F(more) += p(more);
    more = more & u > F;
  end
end

function fit_once (x, y)
  t = tic ();
  [k, nlml, info] = mgp_fit (x, y, mgp_kernel ('matern32'), 'likelihood', mgp_likelihood ('poisson'));
  s = toc (t);
  status = fileread ('/proc/self/status');
  peak = regexp (status, 'VmHWM:\s*(\d+)', 'tokens', 'once');
  fprintf ('mgp_fit, Poisson, Matern-3/2, %d inputs: %.1f s, %d evaluations, nlml %.6f, peak RSS %.0f MB\n', ...
           numel (x), s, info.evaluations, nlml, str2double (peak{1}) / 1024);
  disp (k);
end
