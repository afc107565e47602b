function result = binary (varargin)
  % binary ()
  % result = binary (name, value, ...)
  %
  % A binary series: labels y = 1 with probability 1 / (1 + exp (-f (x))) at 400 inputs on
  % [0, 40], f a known function (a slow wave and a faster one), fitted with a matern52 under
  % the Bernoulli likelihood (logit link) on the Laplace evidence. The plot shows the class
  % probability (the predictive mean) and the band of the link applied to f's 2 sd band,
  % against the true probability, with the labels; writes binary.png. Prints the fit, how
  % often the truth lies in the band and the mean absolute error of the probability.
  % Options: "folder" for the PNG (default the current one), "n" (default 400), "seed".
  % result (when asked for): the fitted kernel, nlml, the inputs, labels and true f, the
  % probability at xs (p, with the band lo, hi and the truth) and the file.
  opts = example_options (struct ('folder', '.', 'n', 400, 'seed', 1), varargin);
  n = opts.n;
  rand ('seed', opts.seed);
  x = sort (40 * rand (n, 1));
  truth = @(x) 2.5 * sin (2 * pi * x / 25) + 1.2 * sin (2 * pi * x / 6);
  logistic = @(f) 1 ./ (1 + exp (-f));
  y = double (rand (n, 1) < logistic (truth (x)));
  start = tic ();
  [kfit, nlml] = mgp_fit (x, y, mgp_kernel ('matern52'), 'likelihood', 'logit');
  seconds = toc (start);
  xs = linspace (0, 40, 1000)';
  [mu, s2] = mgp_predict (x, y, xs, kfit, 'likelihood', 'logit');
  p = mgp_predict (x, y, xs, kfit, 'likelihood', 'logit', 'predictive', true);
  lo = logistic (mu - 2 * sqrt (s2)); hi = logistic (mu + 2 * sqrt (s2));
  ptrue = logistic (truth (xs));
  [~, theta] = mgp_model_vector (kfit);
  fprintf ('binary series, %d labels (%d ones): bernoulli logit, matern52, fitted in %.2f s\n', ...
           n, nnz (y), seconds);
  fprintf ('  length-scale %.2f, sd of f %.2f, -log evidence %.2f\n', theta(1), sqrt (theta(2)), nlml);
  fprintf ('  true probability inside the band at %.0f%% of the inputs, mean absolute error %.3f\n', ...
           100 * mean (ptrue >= lo & ptrue <= hi), mean (abs (p - ptrue)));
  file = fullfile (opts.folder, 'binary.png');
  panel = struct ('x', x, 'y', y, 'xs', xs, 'mean', p, 'lo', lo, 'hi', hi, ...
                  'band', 'band of p', 'truth', ptrue, ...
                  'title', 'A binary series: the class probability under a Bernoulli (logit) likelihood, matern52', ...
                  'xlabel', 'x', 'ylabel', 'p(y = 1)');
  example_bands (file, panel);
  fprintf ('  plot written to %s\n', file);
  if (nargout > 0)
    result = struct ('kernel', kfit, 'nlml', nlml, 'x', x, 'y', y, 'f', truth (x), 'xs', xs, ...
                     'p', p, 'lo', lo, 'hi', hi, 'truth', ptrue, 'file', file);
  end
end
