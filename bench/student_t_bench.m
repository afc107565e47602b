function student_t_bench (varargin)
  % student_t_bench ('build', DIR, 'sizes', [N1, N2, ...], 'rounds', R)
  %
  % The Student-t likelihood's cost: markov_model_laplace with the studentt likelihood by
  % expectation propagation (the default) and by its variational bound (options.bound), each
  % with the gradient, beside markov_model_evidence with its gradient (the Gaussian likelihood
  % of the t's variance) on the same data, Matern-5/2 at N irregular inputs with t noise of 4
  % degrees of freedom and 1% gross outliers. The three take turns in each of R rounds, the
  % order reversed every other round; the figures are the medians of the within-round ratios.
  opts = struct ('build', fullfile (fileparts (mfilename ('fullpath')), '..', 'build'), ...
                 'sizes', [1e5, 1e6], 'rounds', 5);
  for k = 1:2:numel (varargin)
    opts.(varargin{k}) = varargin{k + 1};
  end
  addpath (fullfile (opts.build, 'oct'));
  model = [3; 0];
  sigma = 0.1; nu = 4;
  fprintf ('| N | studentt EP + gradient (s) | studentt bound + gradient (s) | Gaussian evidence + gradient (s) | EP / bound | bound / Gaussian |\n');
  fprintf ('|---|---|---|---|---|---|\n');
  for n = opts.sizes
    rand ('seed', 1); randn ('seed', 1);
    x = cumsum (0.05 + rand (n, 1));
    noise = sigma * randn (n, 1) ./ sqrt (sum (randn (n, nu) .^ 2, 2) / nu);
    y = sin (x / 10) + noise;
    out = rand (n, 1) < 0.01;
    y(out) += 5 * sign (randn (nnz (out), 1));
    theta = [10; 1];
    calls = {@() markov_model_laplace(model, [theta; sigma; nu], x, y, 7, []), ...
             @() markov_model_laplace(model, [theta; sigma; nu], x, y, 7, [], [], struct ('bound', 1)), ...
             @() markov_model_evidence(model, [theta; sigma ^ 2 * nu / (nu - 2)], x, y, [])};
    for c = 1:2
      [nle, grad] = calls{c} ();
      if (~ all (isfinite ([nle; grad])))
        error ('student_t_bench: a non-finite evidence or gradient');
      end
    end
    t = zeros (opts.rounds, 3);
    for r = 1:opts.rounds
      order = 1:3;
      if (~ mod (r, 2))
        order = 3:-1:1;
      end
      for c = order
        t(r, c) = timed (calls{c});
      end
    end
    fprintf ('| %d | %.3g | %.3g | %.3g | %.1f | %.1f |\n', n, median (t(:, 1)), median (t(:, 2)), ...
             median (t(:, 3)), median (t(:, 1) ./ t(:, 2)), median (t(:, 2) ./ t(:, 3)));
  end
end

function t = timed (f)
  tic;
  [~, ~] = f ();
  t = toc;
end
