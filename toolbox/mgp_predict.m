function [mu, s2, nlml, run] = mgp_predict (x, y, xs, nu, hyp, varargin)
  % [mu, s2, nlml] = mgp_predict (x, y, xs, nu, hyp)
  % [mu, s2, nlml, C] = mgp_predict (x, y, xs, k, name, value, ...)
  % [mu, s2, nlml, Q] = mgp_predict (x, y, xs, k, ..., "quantiles", q)
  % [mus, s2s, nlml, run] = mgp_predict ({x1, ...}, {y1, ...}, xs, k, name, value, ...)
  % [mus, s2s, nlml, run] = mgp_predict ({x1, ...}, {y1, ...}, xs, nu, hyp)
  %
  % Posterior mean mu and variance s2 of the latent function at the test inputs xs of a
  % zero-mean Gaussian process with the Matern kernel of smoothness nu (1/2, 3/2 or 5/2),
  % given the targets y at the inputs x, and the negative log evidence nlml of y; through
  % markov_model_posterior (and, for nlml, markov_model_evidence) on the kernel maternNN, in
  % time linear in numel (x) + numel (xs). hyp = log ([lambda; sigvar; noise]) as for mgp_fit
  % (length-scale sqrt (2 nu) / lambda, signal variance sigvar, noise variance noise). For the
  % predictive distribution of a new target add the noise variance: s2 + exp (hyp(3)).
  %
  % x, y and xs are vectors in any order (x and y of the same length); mu and s2 are columns
  % in the order of xs.
  %
  % Example:
  %   [hyp, nlml] = mgp_fit (x, y, 5/2);
  %   xs = linspace (min (x), max (x), 1000)';
  %   [mu, s2] = mgp_predict (x, y, xs, 5/2, hyp);
  %   plot (x, y, ".", xs, mu, "-", xs, mu + 2 * sqrt (s2), ":", xs, mu - 2 * sqrt (s2), ":");
  %
  % Many series: mgp_predict ({x1, ...}, {y1, ...}, {xs1, ...}, nu, {hyp1, ...}) predicts for
  % each series alone; xs, nu and hyp may be one for all or a cell of one per series, and so
  % may a fitted kernel k and its option values in place of nu and hyp ("component" per series
  % as a cell of cells). mu and s2 are cells and nlml an array in the shape of the cell x; the
  % option "parallel" and run as for mgp_fit on many series.
  %
  % A fitted kernel: [mu, s2, nlml, C] = mgp_predict (x, y, xs, k, name, value, ...) with k an
  % mgp_kernel whose values are all set (as mgp_fit returns it) gives the posterior of the
  % latent function f (k without its noise term) through markov_model_posterior; x and y may
  % hold NaN targets, which are left out. Options:
  %   "component"   a part of f alone: the 1-based index of a top-level summand of k (noise
  %                 term not counted, in the order the formula prints them), or its name, the
  %                 name of its first leaf ("linear" for linear(...), "periodic" for
  %                 periodic(...) * matern32(...) or 2 * periodic(...)); a vector or a cell of
  %                 indices and names gives the sum of those parts. A name that fits no part
  %                 or two is an error listing the parts. Default: the whole f.
  %   "predictive"  true: s2 is the variance of a new target at xs, f plus the noise variance
  %                 of k (per-point variances belong to the training targets and are not
  %                 added: add your own for new points); not with "component"
  %   "pointnoise"  v: the variance v(i) added to the noise of target i
  %   "derivative"  true: the posterior of the derivative f' (of the selected parts) at xs in
  %                 place of f; or a logical vector, one per test input, true where f' is
  %                 asked for (values and derivatives in one call). Every selected kernel must
  %                 be differentiable (not matern12); not with "predictive"
  %   "covariance"  true: a fourth output C, the numel (xs) x numel (xs) posterior covariance
  %                 among the test inputs (of f, or f' where "derivative" asks for it; with
  %                 "predictive" the noise variance on its diagonal), in their order; from
  %                 the smoother's gains in time linear in the inputs plus numel (xs)^2, for
  %                 at most 20000 test inputs; one series at a time
  %   "likelihood"  lik: an mgp_likelihood (or its name) for targets that are not Gaussian,
  %                 with "exposure", e or "trials", n as for mgp_evidence: mu and s2 are the
  %                 latent posterior of f (k, which holds no noise term) at xs from the Laplace
  %                 approximation's sites at the mode (for studentt EP's sites, negative
  %                 for outliers, or the variational bound's) through markov_model_posterior,
  %                 nlml its -log evidence (EP's, or the bound's). "predictive", true gives the mean and variance of a new
  %                 target at xs for an exposure of 1 or one trial: for poisson and negbinomial
  %                 the lognormal moments of exp (f) (E[y] = exp (mu + s2 / 2)), for the probit
  %                 link Phi (mu / sqrt (1 + s2)) and for the logit link (bernoulli, binomial)
  %                 40-point Gauss-Hermite quadrature of the mean p, the variance then
  %                 p (1 - p), for studentt mu and s2 plus sigma^2 nu / (nu - 2) (Inf for
  %                 nu <= 2); not with "covariance". No "pointnoise" with such a likelihood;
  %                 "gaussian" is the kernel with the noise term s2n, bit for bit
  %   "quantiles"   q: a vector of probabilities in (0, 1): a fourth output Q, numel (xs) x
  %                 numel (q), the quantiles of what mu and s2 describe. With "predictive" and
  %                 a likelihood, those of a new target (one exposure, one trial): for counts
  %                 the smallest count whose predictive CDF reaches q, never below 0 (nor above
  %                 the one trial), the likelihood mixed over the latent Gaussian on 400
  %                 slices of equal probability; for bernoulli 0 or 1 by the class
  %                 probability mu; for a Gaussian target mu + sqrt (s2) Phi^-1 (q). Else the
  %                 latent posterior's, mu + sqrt (s2) Phi^-1 (q). Not with "covariance"
  %   [mu, s2, nlml, C] = mgp_predict (x, y, xs, k, 'covariance', true);
  %   [dmu, ds2] = mgp_predict (x, y, xs, k, 'derivative', true);    % f' and its variance
  %   k = mgp_fit (x, y, mgp_kernel ('linear') + mgp_kernel ('matern52'));
  %   [mu, s2] = mgp_predict (x, y, xs, k, 'predictive', true);
  %   trend = mgp_predict (x, y, xs, k, 'component', 'linear');
  %   [rate, v] = mgp_predict (x, counts, xs, mgp_kernel ('matern32', 5, 1), ...
  %                            'likelihood', 'poisson', 'predictive', true);
  %   [rate, v, ~, Q] = mgp_predict (x, counts, xs, k, 'likelihood', 'poisson', ...
  %                                  'predictive', true, 'quantiles', [0.025, 0.975]);
  %
  % Draws of the hyperparameters: mgp_predict (x, y, xs, ks, name, value, ...) with ks the
  % draws of mgp_mcmc averages the posterior over them: mu the mean of the draws' posterior
  % means, s2 by the law of total variance (the mean of their variances plus the variance of
  % their means), nlml a column of each draw's -log evidence. The options are the kernel's
  % (not "covariance": the mixture is not Gaussian) and "draws", m: m draws evenly spaced over
  % ks's rows (default every row; each costs one posterior pass).
  %   [ks, stats] = mgp_mcmc (x, y, mgp_kernel ('matern32'));
  %   [mu, s2] = mgp_predict (x, y, xs, ks, 'draws', 200, 'predictive', true);
  %
  % See also MGP_FIT, MGP_SAMPLE, MGP_MCMC, MGP_LIKELIHOOD, MARKOV_MODEL_POSTERIOR.
  if (nargin == 4 && nargout <= 3 && isa (nu, 'mgp_kernel') && size (xs, 2) == 1)
    % A kernel with its noise term, as a loop over many short series calls it: the plug-in at
    % once. It accepts only what the checks below accept unchanged (sorted finite columns of
    % doubles, every value set), with the same result; what it refuses, they take up.
    v = nu.vector;
    if (~ isempty (v) && v.has_noise)
      try
        if (nargout > 1)
          [mu, s2] = markov_model_posterior (v.model, v.theta, x, y, [], xs, zeros (1, 0));
        else
          mu = markov_model_posterior (v.model, v.theta, x, y, [], xs, zeros (1, 0));
        end
        if (nargout > 2)
          nlml = 0;
          if (~ isempty (x))
            nlml = markov_model_evidence (v.model, v.theta, x, y, []);
          end
        end
        return;
      catch
      end
    end
  end
  if (nargin >= 4 && iscell (x))
    if (nargin > 4 && any (cellfun (@(a) mgp_is_text (a) && strcmpi (a, 'covariance'), ...
                                    [{hyp}, varargin])))
      error ('markovgp:mgp_predict:covariance', 'mgp_predict: "covariance" is for one series at a time');
    end
    if (nargin > 4 && any (cellfun (@(a) mgp_is_text (a) && strcmpi (a, 'quantiles'), [{hyp}, varargin])))
      error ('markovgp:mgp_predict:quantiles', 'mgp_predict: "quantiles" is for one series at a time');
    end
    if (nargin == 4)
      [mu, s2, nlml, run] = mgp_predict_many (x, y, xs, nu);
    else
      [mu, s2, nlml, run] = mgp_predict_many (x, y, xs, nu, hyp, varargin{:});
    end
    return;
  end
  if (nargin >= 4 && mgp_is_draws (nu))
    if (nargout > 3)
      error ('markovgp:mgp_predict:nargout', 'mgp_predict: draws give three outputs (mu, s2 and nlml per draw)');
    end
    args = varargin;
    if (nargin >= 5)
      args = [{hyp}, args];
    end
    [mu, s2, nlml] = mgp_predict_draws (x, y, xs, nu, args, max (nargout, 1));
    return;
  end
  is_kernel = false;
  if (nargin >= 4)
    [nu, is_kernel] = mgp_kernel_arg ('mgp_predict', nu);
  end
  if (is_kernel)
    if (nargin == 4)
      args = {};
    else
      args = [{hyp}, varargin];
    end
    [mu, s2, nlml, run] = mgp_predict_kernel (x, y, xs, nu, args, max (nargout, 1));
    return;
  end
  if (nargin ~= 5)
    error ('markovgp:mgp_predict:usage', ['mgp_predict: usage: [mu, s2, nlml, C] = mgp_predict (x, y, xs, k, name, value, ...) ' ...
            'with k an mgp_kernel, or [mu, s2, nlml] = mgp_predict (x, y, xs, nu, hyp)']);
  end
  if (nargout > 3)
    error ('markovgp:mgp_predict:nargout', 'mgp_predict: the Matern form gives three outputs: C is for a fitted kernel k, run for many series');
  end
  [x, y] = mgp_training_data ('mgp_predict', x, y);
  mgp_check_model ('mgp_predict', nu, hyp);
  xs = mgp_test_inputs ('mgp_predict', x, xs);
  [mu, s2, nlml] = matern_posterior (x, y, xs, nu, hyp, max (nargout, 1));
end

function [mu, s2, nlml] = matern_posterior (x, y, xs, nu, hyp, nout)
  % The Matern kernel as a leaf of the model engine: markov_model_posterior at xs, and the
  % evidence by a pass of its own only where it is asked for. The command takes xs in any
  % order, but merges sorted ones faster than it sorts them (0.11 s against 0.125 s for 10^5
  % among 10^6), with the same values.
  [model, theta] = mgp_matern_leaf (nu, hyp);
  mu = zeros (numel (xs), 1); s2 = mu; nlml = 0;
  try
    if (~ isempty (xs))
      [xs_sorted, back] = sort (xs);
      [mu(back), s2(back)] = markov_model_posterior (model, theta, x, y, [], xs_sorted, []);
    end
    if (nout > 2 && ~ isempty (x))
      nlml = markov_model_evidence (model, theta, x, y, []);
    end
  catch err
    mgp_own_error ('mgp_predict', err);
  end
end
