function result = million (varargin)
  % million ()
  % result = million (name, value, ...)
  %
  % A synthetic series of 10^6 points end to end: drawn from matern32 (length-scale 2,
  % variance 1) + cosine (period 10, variance 0.5) plus noise of variance 0.04 at sorted
  % random inputs on [0, 1000] (by mgp_sample's prior draws of the Matern part), fitted (the
  % period held at 10, the rest from mgp_fit's default start), then the posterior mean and
  % variance at 10^4 test inputs and a posterior path there; prints each step's time and
  % writes million.png (the last 100 units).
  % Options: "folder" for the PNG (default the current one), "n" (default 1e6), "seed".
  % Says what it does before each step that takes a while (about 30 s in all).
  % result (when asked for): the fitted kernel, theta, the truth, nlml, the steps' seconds and
  % the file.
  opts = example_options (struct ('folder', '.', 'n', 1e6, 'seed', 1), varargin);
  n = opts.n;
  span = 1000;
  rand ('seed', opts.seed); randn ('seed', opts.seed);
  x = sort (span * rand (n, 1));
  truth = [2; 1; 10; 0.5; 0.04];
  start = tic ();
  f = mgp_sample ([], [], x, 3/2, log ([sqrt(3) / truth(1); truth(2); 1]), 1, opts.seed)';
  phase = 2 * pi * rand ();
  f = f + sqrt (2 * truth(4)) * cos (2 * pi * x / truth(3) + phase);
  y = f + sqrt (truth(5)) * randn (n, 1);
  t_data = toc (start);
  % The period as known, held: over 100 cycles the evidence has a peak in it too narrow for
  % the fit's first steps, which leave it for a cosine of no variance.
  k = mgp_kernel ('matern32') + mgp_kernel ('cosine', 10, 'fixed', 'period') + mgp_kernel ('noise');
  say ('%d points drawn (%.1f s); fitting matern32 + cosine + noise (about %.0f s)...\n', ...
       n, t_data, max (1, 25 * n / 1e6));
  start = tic ();
  [kfit, nlml, info] = mgp_fit (x, y, k);
  t_fit = toc (start);
  [model, theta] = mgp_model_vector (kfit);
  xs = linspace (span - 100, span + 5, 1e4)';
  start = tic ();
  [mu, s2] = markov_model_posterior (model, theta, x, y, [], xs, []);
  t_predict = toc (start);
  % A posterior path: the Matern part by mgp_sample on the targets less the posterior mean of
  % the cosine, which is not a Matern (the kernel sampler is not in every build).
  start = tic ();
  cosine = markov_model_posterior (model, theta, x, y, [], xs, 2);
  hyp = log ([sqrt(3) / theta(1); theta(2); theta(end)]);
  cx = markov_model_posterior (model, theta, x, y, [], x, 2);
  path = mgp_sample (x, y - cx, xs, 3/2, hyp, 1, opts.seed) + cosine';
  t_sample = toc (start);
  fprintf ('%d points: data %.2f s, fit %.2f s (%d evaluations), ', n, t_data, t_fit, info.evaluations);
  fprintf ('posterior at %d inputs %.2f s, a path %.2f s\n', numel (xs), t_predict, t_sample);
  fprintf ('  fitted %s\n  -log evidence %.2f\n', mgp_formula (kfit), nlml);
  show = x >= span - 100;
  file = fullfile (opts.folder, 'million.png');
  labels = struct ('title', sprintf ('%d points fitted in %.1f s: the last 100 of %d units', ...
                                     n, t_fit, span), ...
                   'xlabel', 'x', 'ylabel', 'y (synthetic, no unit)');
  example_plot (file, x(show), y(show), xs, mu, s2, labels, path);
  fprintf ('  plot written to %s\n', file);
  if (nargout > 0)
    result = struct ('kernel', kfit, 'theta', theta, 'truth', truth, 'nlml', nlml, ...
                     'seconds', [t_data, t_fit, t_predict, t_sample], 'file', file);
  end
end

function say (varargin)
  fprintf (varargin{:});
  if (exist ('OCTAVE_VERSION', 'builtin'))
    fflush (stdout);
  end
end
