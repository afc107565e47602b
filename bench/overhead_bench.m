function overhead_bench (rounds, calls)
  % overhead_bench (rounds, calls)
  %
  % The toolbox's own time per call of mgp_evidence and mgp_predict on a short series (10
  % points, 5 test inputs, matern32 plus noise): each round times `calls` toolbox calls and
  % `calls` calls of the plug-in they make on the same data (markov_model_evidence,
  % markov_model_posterior), one after the other, the order reversed every other round; the
  % overhead is the median over rounds of the difference per call. Beside it, the host's floor
  % in the same rounds: the cost of calling an empty function file. Run from the repository:
  %   octave-cli --eval "addpath build/oct toolbox bench; overhead_bench (21, 2000)"
  if (nargin < 1)
    rounds = 21;
  end
  if (nargin < 2)
    calls = 2000;
  end
  rand ('seed', 3);
  x = sort (10 * rand (10, 1));
  y = sin (x);
  xs = linspace (0, 10, 5)';
  k = mgp_kernel ('matern32', 1.5, 1) + mgp_kernel ('noise', 0.1);
  [model, theta] = mgp_model_vector (k);
  cases = {
    'mgp_evidence (x, y, k)', @() mgp_evidence (x, y, k), ...
        @() markov_model_evidence (model, theta, x, y, [])
    '[nle, grad] = mgp_evidence (x, y, k)', @() evidence_gradient (x, y, k), ...
        @() plugin_gradient (model, theta, x, y)
    'mgp_predict (x, y, xs, k)', @() mgp_predict (x, y, xs, k), ...
        @() markov_model_posterior (model, theta, x, y, [], xs, [])
    '[mu, s2] = mgp_predict (x, y, xs, k)', @() predict_variance (x, y, xs, k), ...
        @() plugin_variance (model, theta, x, y, xs)
  };
  printf ('per call, median over %d rounds of %d calls each (microseconds):\n', rounds, calls);
  printf ('  %-40s %10s %10s %10s %12s\n', 'call', 'toolbox', 'plug-in', 'overhead', 'empty call');
  for c = 1:rows (cases)
    d = zeros (rounds, 3);
    for r = 1:rounds
      order = 1:2;
      if (mod (r, 2) == 0)
        order = [2, 1];
      end
      t = zeros (1, 2);
      for side = order
        t(side) = per_call (cases{c, 1 + side}, calls);
      end
      floor = per_call (@() empty_call (x), calls);
      d(r, :) = [t, floor];
    end
    m = median (d, 1);
    printf ('  %-40s %10.1f %10.1f %10.1f %12.1f\n', cases{c, 1}, 1e6 * m(1), 1e6 * m(2), ...
            1e6 * median (d(:, 1) - d(:, 2)), 1e6 * m(3));
  end
end

function t = per_call (f, calls)
  start = tic ();
  for i = 1:calls
    f ();
  end
  t = toc (start) / calls;
end

function v = empty_call (v)
end

function evidence_gradient (x, y, k)
  [~, ~] = mgp_evidence (x, y, k);
end

function plugin_gradient (model, theta, x, y)
  [~, ~] = markov_model_evidence (model, theta, x, y, []);
end

function predict_variance (x, y, xs, k)
  [~, ~] = mgp_predict (x, y, xs, k);
end

function plugin_variance (model, theta, x, y, xs)
  [~, ~] = markov_model_posterior (model, theta, x, y, [], xs, []);
end
