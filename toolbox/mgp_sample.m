function [F, Fx] = mgp_sample (x, y, xs, nu, hyp, S, seed, varargin)
  % F = mgp_sample (x, y, xs, nu, hyp, S)
  % [F, Fx] = mgp_sample (x, y, xs, nu, hyp, S, seed)
  % [F, Fx] = mgp_sample (x, y, xs, k, S, seed, name, value, ...)
  %
  % S sample paths of the latent function from the posterior of a zero-mean Gaussian process
  % with the Matern kernel of smoothness nu (1/2, 3/2 or 5/2) given the targets y at the
  % inputs x, by forward filtering and backward sampling (markov_model_sampler on the kernel
  % maternNN), in time linear in numel (x) + numel (xs) per path. F is S x numel (xs): row s
  % is path s at the test inputs xs, in their order; Fx is S x numel (x), the same paths at
  % the training inputs, in the order of x. hyp = log ([lambda; sigvar; noise]) as for
  % mgp_fit. The paths are fixed by seed (default 0), a whole number from 0 to below 2^63 of
  % which the low 32 bits seed the stream: the same arguments and seed give the same paths,
  % the first paths of a call are those of a call with fewer, and they are the paths of the
  % kernel form on mgp_kernel ("maternNN", sqrt (2 nu) / lambda, sigvar) plus the noise with
  % the same seed. Equal inputs take the same value in a path. With no training data (x and y
  % empty) the paths are draws from the prior.
  %
  % Example (three posterior paths on a fine grid):
  %   xs = linspace (min (x), max (x), 2000)';
  %   F = mgp_sample (x, y, xs, 3/2, hyp, 3, 1);
  %   plot (xs, F');
  %
  % A fitted kernel: [F, Fx] = mgp_sample (x, y, xs, k, S, seed, name, value, ...) with k an
  % mgp_kernel whose values are all set draws S paths of the latent function (k without its
  % noise term) from its posterior at xs and x by markov_model_sampler, in time linear in the
  % number of inputs; the low 32 bits of seed fix them, and the first paths of a call are those
  % of a call with fewer. NaN targets are left out. Options:
  %   "component"   the paths of some parts alone, as for mgp_predict; with one seed the paths
  %                 of two parts add up to those of their sum
  %   "derivative"  true: the paths of f' (with the same seed, the derivatives of the same
  %                 paths); every selected kernel must be differentiable (not matern12)
  %   "pointnoise"  v: the variance v(i) added to the noise of target i
  %   "likelihood"  lik: an mgp_likelihood (or its name) for targets that are not Gaussian,
  %                 with "exposure" or "trials" as for mgp_evidence: paths of the latent f
  %                 (k, which holds no noise term) from the Laplace approximation's posterior,
  %                 the one mgp_predict gives (markov_model_sampler with the approximation's
  %                 Gaussian sites as targets and noise)
  %   "predictive"  true: in place of each path's values draws of new targets given them, on
  %                 the data's scale (counts, labels; one exposure, one trial; with a noise
  %                 term or the gaussian likelihood the path plus its noise); not with
  %                 "component" or "derivative"
  %   k = mgp_fit (x, y, mgp_kernel ('matern52') + mgp_kernel ('periodic', 1));
  %   F = mgp_sample (x, y, xs, k, 5, 1, 'component', 2);     % five paths of the periodic part
  %   k = mgp_fit (x, counts, mgp_kernel ('matern32'), 'likelihood', 'poisson');
  %   Y = mgp_sample (x, counts, xs, k, 100, 1, 'likelihood', 'poisson', 'predictive', true);
  %
  % See also MGP_PREDICT, MGP_FIT, MARKOV_MODEL_SAMPLER.
  is_kernel = false;
  if (nargin >= 4)
    [nu, is_kernel] = mgp_kernel_arg ('mgp_sample', nu);
  end
  if (is_kernel)
    if (nargin < 5)
      error ('markovgp:mgp_sample:usage', 'mgp_sample: usage: [F, Fx] = mgp_sample (x, y, xs, k, S, seed, name, value, ...)');
    end
    if (nargin < 6)
      S = 0;                          % the seed, in the place of S in the Matern form
    end
    args = {};
    if (nargin >= 7)
      args = horzcat ({seed}, varargin);
    end
    [F, Fx] = mgp_sample_kernel (x, y, xs, nu, hyp, S, args);
    return;
  end
  if (nargin < 6 || nargin > 7)
    error ('markovgp:mgp_sample:usage', ['mgp_sample: usage: [F, Fx] = mgp_sample (x, y, xs, k, S, seed, name, value, ...) ' ...
            'with k an mgp_kernel, or [F, Fx] = mgp_sample (x, y, xs, nu, hyp, S, seed)']);
  end
  if (nargin < 7)
    seed = 0;
  end
  [x, y, order] = mgp_training_data ('mgp_sample', x, y);
  mgp_check_model ('mgp_sample', nu, hyp);
  S = mgp_check_scalar ('mgp_sample', 'S', S, 'count');
  seed = mgp_check_scalar ('mgp_sample', 'seed', seed, 'seed');
  xs = mgp_test_inputs ('mgp_sample', x, xs);
  F = zeros (S, numel (xs)); Fx = zeros (S, numel (x));
  if (numel (x) + numel (xs) == 0 || S == 0)
    return;
  end
  % The paths at the test inputs and at the training inputs, drawn as one set of test inputs of
  % markov_model_sampler on the Matern leaf.
  [model, theta] = mgp_matern_leaf (nu, hyp);
  try
    G = markov_model_sampler (model, theta, x, y, [], [xs; x], [], S, mod (seed, 2^32))';
  catch err
    mgp_own_error ('mgp_sample', err);
  end
  F = G(:, 1:numel (xs));
  Fx(:, order) = G(:, numel (xs) + 1:end);
end
