% MARKOV_MODEL_POSTERIOR  Posterior mean and variance of a composite kernel's latent function.
%
%   mu = markov_model_posterior (model, theta, x, y, pointvar, xs, part)
%   [mu, var] = markov_model_posterior (model, theta, x, y, pointvar, xs, part)
%   [mu, var, C] = markov_model_posterior (model, theta, x, y, pointvar, xs, part)
%   [...] = markov_model_posterior (model, theta, x, y, pointvar, xs, part, options)
%
%   The posterior of the Gaussian process whose kernel is given as a description, at new
%   inputs xs, given the targets y at x: the test inputs are merged into the training inputs
%   as unobserved steps of the state-space model, a Kalman filter runs forward and a
%   Rauch-Tung-Striebel smoother back, in time linear in the number of inputs. With part, the
%   posterior of some top-level summands of the model alone (a trend, a seasonal term).
%
%   Inputs
%     model     L x 1   the kernel tree in prefix order, as for markov_model_evidence
%     theta     K x 1   the hyperparameters in the order of the description, then the noise
%                       variance (a variance, not a logarithm)
%     x         N x 1   training inputs, finite and sorted in non-decreasing order
%     y         N x 1   targets; NaN marks a missing target, left out
%     pointvar  N x 1   per-point noise variances added to the noise variance, or [] for none
%     xs        M x 1   test inputs, finite, in any order; they may repeat and may coincide
%                       with training inputs. M x 2: a second column of 0 (the value) or 1
%                       (the derivative f') per test input; a derivative needs every selected
%                       kernel to be differentiable (not matern12)
%     part              [] for the whole latent function; else the 1-based indices of the
%                       top-level parts of a model whose root is a sum ([1]: the first
%                       summand, [2 3]: the sum of the second and third). A model whose root
%                       is not a sum has one part.
%     options   struct  optional: [] or a structure with the field signed_sites, 0 or 1. With
%                       1, y and pointvar hold a likelihood's Gaussian sites (targets and
%                       variances, as markov_model_laplace's sites output gives them), whose
%                       variances may be negative (expectation propagation's for outliers);
%                       pointvar must then be given. Without it a negative pointvar is an
%                       error, as a noise variance must be.
%   Outputs
%     mu        M x 1   posterior mean of the selected latent function at xs, in their order
%     var       M x 1   its posterior variance (without the noise)
%     C         M x M   its posterior covariance among the test inputs, in their order, from
%                       the smoother's gains chained between test inputs (not from a dense
%                       M x M solve); for at most 20000 test inputs
%
%   A linear trend keeps its prior at the first training input, also for test inputs before it.
%   Where an innovation variance is not positive (noise-free targets that disagree, say) every
%   result is NaN. With signed sites an innovation variance may have either sign, and the
%   results are NaN only where one vanishes to rounding; sites whose posterior is not proper
%   (a negative variance at a test input) are an error (markovgp:markov_model_posterior:pointvar).
%
%   Example: the trend and the seasonal part of matern52 + periodic * matern32
%     model = [100; 2; 3; 0; 101; 2; 7; 0; 2; 0];
%     theta = [50; 10; 1; 1; 5; 100; 1; 0.1];
%     [trend, trend_var] = markov_model_posterior (model, theta, x, y, [], xs, 1);
%     season = markov_model_posterior (model, theta, x, y, [], xs, 2);
%
%   See also MARKOV_MODEL_EVIDENCE, MGP_KERNEL, MGP_PREDICT.
