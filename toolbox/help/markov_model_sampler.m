% MARKOV_MODEL_SAMPLER  Posterior sample paths of a composite kernel's latent function.
%
%   F = markov_model_sampler (model, theta, x, y, pointvar, xs, part, S, seed)
%   F = markov_model_sampler (model, theta, x, y, pointvar, xs, part, S, seed, options)
%
%   S paths drawn from the posterior of the Gaussian process whose kernel is given as a
%   description, at the test inputs xs, given the targets y at x. The test inputs are merged into
%   the training inputs as unobserved steps of the state-space model and a Kalman filter runs
%   forward once; each path is then drawn backwards over the distinct test inputs alone: the
%   state at the last one from its smoothed Gaussian, each earlier one from its Gaussian given
%   the state drawn after it. The time is linear in the number of inputs, and each further path
%   costs one small draw per distinct test input. With part, the paths of some top-level
%   summands of the model alone (a trend, a seasonal term). The first six arguments and part
%   are those of MARKOV_MODEL_POSTERIOR, whose mean and covariance the paths follow.
%
%   Inputs
%     model     L x 1   the kernel tree in prefix order, as for markov_model_evidence
%     theta     K x 1   the hyperparameters in the order of the description, then the noise
%                       variance (a variance, not a logarithm)
%     x         N x 1   training inputs, finite and sorted in non-decreasing order
%     y         N x 1   targets; NaN marks a missing target, left out
%     pointvar  N x 1   per-point noise variances added to the noise variance, or [] for none
%     xs        M x 1   test inputs, finite, in any order; they may repeat and may coincide
%                       with training inputs (xs = x gives paths at the training inputs).
%                       M x 2: a second column of 0 (the value) or 1 (the derivative f') per
%                       test input; a derivative needs every selected kernel to be
%                       differentiable (not matern12)
%     part              [] for the whole latent function; else the 1-based indices of the
%                       top-level parts of a model whose root is a sum, as for
%                       markov_model_posterior
%     S         scalar  the number of paths, a whole number from 0 to 2^31-1
%     seed      scalar  the seed of the normal stream (the Mersenne Twister of
%                       markov_path_sampler), a whole number from 0 to 2^32-1
%     options   struct  optional: [] or a structure with the field signed_sites, 0 or 1, as
%                       for markov_model_posterior: with 1, y and pointvar hold a likelihood's
%                       sites, whose variances may be negative. The paths are then checked to
%                       come from a proper posterior: a negative variance of a state they read
%                       is an error (markovgp:markov_model_sampler:pointvar).
%   Output
%     F         M x S   F(:, s) is path s at xs, in their order: latent values without the
%                       noise (add sqrt (theta(end)) * randn (M, S) for noisy targets)
%
%   The same arguments and seed always give the same paths. Every path reads the state of the
%   whole model, so one seed gives consistent paths across selections: with the same seed the
%   paths of part 1 and of part 2 add up to those of [1 2], and a derivative flag gives the
%   derivative of the same path. Path s uses the normals after those of paths 1 .. s-1, so the
%   first paths of a call are those of a call with fewer. Test inputs that coincide get the
%   same value in a path. A noise-free term (a cosine, a linear trend) or a repeated input makes
%   some conditional covariances singular: their null directions take no noise. A linear trend
%   keeps its prior at the first training input, also for test inputs before it. Where an
%   innovation variance is not positive (noise-free targets that disagree, say) every value is
%   NaN.
%
%   Example: five paths of the seasonal part of matern52 + periodic * matern32, and the same
%   paths' derivatives
%     model = [100; 2; 3; 0; 101; 2; 7; 0; 2; 0];
%     theta = [50; 10; 1; 1; 5; 100; 1; 0.1];
%     season = markov_model_sampler (model, theta, x, y, [], xs, 2, 5, 42);
%     slope = markov_model_sampler (model, theta, x, y, [], [xs, ones(size (xs))], 2, 5, 42);
%
%   See also MARKOV_MODEL_POSTERIOR, MARKOV_PATH_SAMPLER, MGP_SAMPLE.
