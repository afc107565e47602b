function ratquad_bench (varargin)
  % ratquad_bench ('build', DIR, 'n', N, 'rounds', R)
  %
  % The cost of one evidence with its gradient (markov_model_evidence, .oct from DIR/oct) for a
  % rational quadratic at the structures its automatic choice takes, on N irregular points over
  % 10^4 length-scales, beside the former largest one (12 terms of order 6, 73 states). Each
  % structure and that reference are timed in turn in every round, their order reversed every
  % other round; the table gives the median seconds and the median of the rounds' ratios.
  opts = struct ('build', fullfile (fileparts (mfilename ('fullpath')), '..', 'build'), ...
                 'n', 1e5, 'rounds', 7);
  for k = 1:2:numel (varargin)
    opts.(varargin{k}) = varargin{k + 1};
  end
  addpath (fullfile (opts.build, 'oct'));
  warning ('off', 'markovgp:approximation');
  n = opts.n;
  rand ('seed', 1); randn ('seed', 1);
  x = cumsum (0.05 + rand (n, 1));
  ell = x(end) / 1e4;
  y = sin (x / (3 * ell)) + 0.1 * randn (n, 1);
  % label, option, alpha: the choices at 1e-6 and at 1e-3 from doc/kernels.md's tables.
  cases = {'12 terms of order 6 (the former largest)', 612, 1e-3;
           'alpha 1e-3, 1e-3: 7 terms of orders 2 .. 3', 203080007, 1e-3;
           'alpha 1, 1e-3: 16 terms of orders 2 .. 8', 813161004, 1;
           'alpha 1e-3, 1e-6: 20 terms of orders 3 .. 5', 501200018, 1e-3;
           'alpha 1, 1e-6: 16 terms of orders 2 .. 10', 1013161103, 1};
  reference = @() markov_model_evidence ([6; 612], [ell; 1; 1e-3; 0.01], x, y, []);
  fprintf ('Rational quadratic, evidence and gradient at %d points (%d rounds)\n', n, opts.rounds);
  fprintf ('| structure | states | seconds | over 73 states |\n|---|---|---|---|\n');
  for c = 1:rows (cases)
    model = [6; cases{c, 2}];
    theta = [ell; 1; cases{c, 3}; 0.01];
    call = @() markov_model_evidence (model, theta, x, y, []);
    [~, ~, approx] = markov_model_evidence (model, theta, x, y, []);
    seconds = zeros (opts.rounds, 1);
    ratio = zeros (opts.rounds, 1);
    for r = 1:opts.rounds
      if (mod (r, 2))
        t = timed (call); t_ref = timed (reference);
      else
        t_ref = timed (reference); t = timed (call);
      end
      seconds(r) = t;
      ratio(r) = t / t_ref;
    end
    fprintf ('| %s | %d | %.3g | %.2f |\n', cases{c, 1}, states (cases{c, 2}), ...
             median (seconds), median (ratio));
  end
end

function t = timed (call)
  tic;
  [~, ~] = call ();
  t = toc;
end

function d = states (option)
  % 1 + the sum of the terms' orders, as rational_quadratic.cpp decodes the option.
  if (option < 1e8)
    M = mod (option, 100);
    n = floor (option / 100);
    d = 1 + M * n;
    return;
  end
  n = floor (option / 1e8); sl = mod (floor (option / 1e7), 10); sr = mod (floor (option / 1e6), 10);
  M = mod (floor (option / 1e4), 100); first = mod (floor (option / 100), 100); count = mod (option, 100);
  j = 0:M - 1;
  below = sl * max (first - j, 0) + sr * max (j - (first + count - 1), 0);
  d = 1 + sum (max (2, n - below));
end
