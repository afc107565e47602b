function result = outliers (varargin)
  % outliers ()
  % result = outliers (name, value, ...)
  %
  % Gross outliers: 200 inputs on [0, 20], a known smooth f in noise of sd 0.1, and 8 targets
  % moved by 2 to 4 up or down. A Gaussian fit (matern52 plus noise) takes the outliers for
  % signal and noise alike; a Student-t likelihood (mgp_likelihood ("studentt")) on the same
  % kernel has tails that let them go. The plot shows each fit's posterior of f with its 2 sd
  % band against the truth, the outliers ringed; writes outliers.png, and prints each fit's
  % error against the truth. The Student-t is not log-concave: the toolbox fits it by
  % expectation propagation rather than by the Laplace approximation.
  % Options: "folder" for the PNG (default the current one), "n" (default 200), "seed".
  % result (when asked for): the inputs, targets, truth and the outliers' mask, the Gaussian
  % fit (kernel, mean and variance of f at xs, its error), the Student-t's and the file.
  opts = example_options (struct ('folder', '.', 'n', 200, 'seed', 2), varargin);
  n = opts.n;
  rand ('seed', opts.seed); randn ('seed', opts.seed);
  x = sort (20 * rand (n, 1));
  truth = @(x) sin (x) + 0.5 * sin (x / 3);
  y = truth (x) + 0.1 * randn (n, 1);
  bad = false (n, 1);
  bad(round (linspace (0.1, 0.9, 8) * n)) = true;
  y(bad) = y(bad) + (2 + 2 * rand (8, 1)) .* sign (randn (8, 1));
  xs = linspace (0, 20, 1000)';
  ft = truth (xs);

  kg = mgp_fit (x, y, mgp_kernel ('matern52') + mgp_kernel ('noise'));
  [mg, vg] = mgp_predict (x, y, xs, kg);
  err_g = sqrt (mean ((mg - ft) .^ 2));
  [~, tg] = mgp_model_vector (kg);
  fprintf ('%d points, %d of them outliers: Gaussian fit, noise sd %.2f, length-scale %.2f, rms error of f %.3f\n', ...
           n, nnz (bad), sqrt (tg(end)), tg(1), err_g);
  panels = struct ('x', x, 'y', y, 'xs', xs, 'mean', mg, 'lo', mg - 2 * sqrt (vg), ...
                   'hi', mg + 2 * sqrt (vg), 'band', '2 sd band', 'truth', ft, 'marked', bad, ...
                   'marked_name', 'outliers', ...
                   'title', 'Gaussian likelihood: matern52 plus noise', 'xlabel', 'x', 'ylabel', 'f(x)');
  [ks, ~, info] = mgp_fit (x, y, mgp_kernel ('matern52'), 'likelihood', 'studentt');
  lik = info.likelihood;
  [ms, vs] = mgp_predict (x, y, xs, ks, 'likelihood', lik);
  err_s = sqrt (mean ((ms - ft) .^ 2));
  fprintf ('  Student-t fit: scale %.2f, %.1f degrees of freedom, rms error of f %.3f\n', ...
           lik.values(1), lik.values(2), err_s);
  panels(1).xlabel = '';
  panels(2) = panels(1);
  panels(2).mean = ms; panels(2).lo = ms - 2 * sqrt (vs); panels(2).hi = ms + 2 * sqrt (vs);
  panels(2).title = 'Student-t likelihood: matern52';
  panels(2).xlabel = 'x';
  student = struct ('kernel', ks, 'likelihood', lik, 'mu', ms, 's2', vs, 'error', err_s);
  file = fullfile (opts.folder, 'outliers.png');
  example_bands (file, panels);
  fprintf ('  plot written to %s\n', file);
  if (nargout > 0)
    result = struct ('x', x, 'y', y, 'f', truth (x), 'outliers', bad, 'xs', xs, ...
                     'gaussian', struct ('kernel', kg, 'mu', mg, 's2', vg, 'error', err_g), ...
                     'student', student, 'file', file);
  end
end
