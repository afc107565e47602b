function result = coal_mining (varargin)
  % coal_mining ()
  % result = coal_mining (name, value, ...)
  %
  % The dates of the 191 explosions in British coal mines that killed ten or more, 1851 to
  % 1962 (data/coal.csv), binned by year as counts under a Poisson likelihood: the rate per
  % year exp (f) with f a Matern-3/2 process fitted on the Laplace evidence. The plot shows the
  % predictive mean of a year's count and its band of whole counts (mgp_plot on the data's
  % scale), with the counts; writes coal_mining.png. Prints the fit and the rate before and
  % after 1890, about when the rate fell.
  % Options: "folder" for the PNG (default the current one).
  % result (when asked for): the fitted kernel, nlml, the years and counts, the rate at the
  % years (rate, with its latent mean and variance f and v) and the file.
  opts = example_options (struct ('folder', '.'), varargin);
  here = fileparts (mfilename ('fullpath'));
  dates = dlmread (fullfile (here, '..', 'data', 'coal.csv'), ',', 1, 0);
  years = (1851:1962)';
  counts = accumarray (floor (dates) - 1850, 1, [numel(years), 1]);
  start = tic ();
  [kfit, nlml] = mgp_fit (years, counts, mgp_kernel ('matern32'), 'likelihood', 'poisson');
  seconds = toc (start);
  [f, v] = mgp_predict (years, counts, years, kfit, 'likelihood', 'poisson');
  rate = mgp_predict (years, counts, years, kfit, 'likelihood', 'poisson', 'predictive', true);
  [~, theta] = mgp_model_vector (kfit);
  fprintf ('coal-mining disasters, %d in %d years: Poisson counts, log rate matern32, fitted in %.2f s\n', ...
           numel (dates), numel (years), seconds);
  fprintf ('  length-scale %.1f years, sd of the log rate %.2f, -log evidence %.2f\n', theta(1), ...
           sqrt (theta(2)), nlml);
  early = years < 1890;
  fprintf ('  mean rate %.2f a year before 1890, %.2f after (counted: %.2f and %.2f)\n', ...
           mean (rate(early)), mean (rate(~ early)), mean (counts(early)), mean (counts(~ early)));
  xs = linspace (1850, 1963, 1000)';
  file = fullfile (opts.folder, 'coal_mining.png');
  h = mgp_plot (years, counts, xs, kfit, 'likelihood', 'poisson', 'output', file, ...
                'title', 'Coal-mining disasters per year: Poisson counts, log rate matern32', ...
                'xlabel', 'year', 'ylabel', 'disasters per year');
  close (h);
  fprintf ('  plot written to %s\n', file);
  if (nargout > 0)
    result = struct ('kernel', kfit, 'nlml', nlml, 'years', years, 'counts', counts, ...
                     'rate', rate, 'f', f, 'v', v, 'file', file);
  end
end
