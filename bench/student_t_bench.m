function student_t_bench (varargin)
  % student_t_bench ('build', DIR, 'sizes', [N1, N2, ...], 'rounds', R)
  %
  % The Student-t likelihood's cost: markov_model_laplace with the studentt likelihood (its
  % variational bound by coordinate ascent, with the gradient) beside markov_model_evidence with
  % its gradient (the Gaussian likelihood of the t's variance) on the same data, Matern-5/2 at N
  % irregular inputs with t noise of 4 degrees of freedom and 1% gross outliers. The two take
  % turns in each of R rounds, the order reversed every other round; the figure is the median
  % of the within-round ratios.
  opts = struct ('build', fullfile (fileparts (mfilename ('fullpath')), '..', 'build'), ...
                 'sizes', [1e5, 1e6], 'rounds', 5);
  for k = 1:2:numel (varargin)
    opts.(varargin{k}) = varargin{k + 1};
  end
  addpath (fullfile (opts.build, 'oct'));
  model = [3; 0];
  sigma = 0.1; nu = 4;
  fprintf ('| N | studentt bound + gradient (s) | Gaussian evidence + gradient (s) | ratio (median) |\n');
  fprintf ('|---|---|---|---|\n');
  for n = opts.sizes
    rand ('seed', 1); randn ('seed', 1);
    x = cumsum (0.05 + rand (n, 1));
    noise = sigma * randn (n, 1) ./ sqrt (sum (randn (n, nu) .^ 2, 2) / nu);
    y = sin (x / 10) + noise;
    out = rand (n, 1) < 0.01;
    y(out) += 5 * sign (randn (nnz (out), 1));
    theta = [10; 1];
    student = @() markov_model_laplace (model, [theta; sigma; nu], x, y, 7, []);
    gaussian = @() markov_model_evidence (model, [theta; sigma ^ 2 * nu / (nu - 2)], x, y, []);
    [nle, grad] = student ();
    if (~ all (isfinite ([nle; grad])))
      error ('student_t_bench: a non-finite bound or gradient');
    end
    ratios = zeros (opts.rounds, 1);
    ts = ratios; tg = ratios;
    for r = 1:opts.rounds
      if (mod (r, 2))
        ts(r) = timed (student); tg(r) = timed (gaussian);
      else
        tg(r) = timed (gaussian); ts(r) = timed (student);
      end
      ratios(r) = ts(r) / tg(r);
    end
    fprintf ('| %d | %.3g | %.3g | %.1f |\n', n, median (ts), median (tg), median (ratios));
  end
end

function t = timed (f)
  tic;
  [~, ~] = f ();
  t = toc;
end
