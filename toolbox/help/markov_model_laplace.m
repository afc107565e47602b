% MARKOV_MODEL_LAPLACE  Laplace approximation of a GP with a likelihood that is not Gaussian.
%
%   nle = markov_model_laplace (model, theta, x, y, likelihood, extra)
%   [nle, grad] = markov_model_laplace (model, theta, x, y, likelihood, extra)
%   [nle, grad, mean, variance, sites] = markov_model_laplace (model, theta, x, y, likelihood, extra)
%   [...] = markov_model_laplace (model, theta, x, y, likelihood, extra, start)
%   [...] = markov_model_laplace (model, theta, x, y, likelihood, extra, start, options)
%
%   The Laplace approximation to the evidence and to the posterior of the latent function f at
%   the inputs, for counts, labels and heavy-tailed data, in time linear in the number of
%   inputs: Newton's method on the latent values, each step one smoother pass at the inputs
%   over the state-space model given Gaussian sites (variance 1/W and target f + g/W, with g and
%   -W the first and second derivatives of log p(y | f)), damped by a line search so that it
%   converges from any start. The gradient costs one evidence pass more for a kernel of one
%   block (a single Matern), two for others. Without a start Newton's method begins at each
%   point's own mode under the prior's variance: a Poisson Matern-3/2 at 10^6 points then takes
%   six passes (eight from 0); from the mean at hyperparameters up to 1.5 times apart (start),
%   as a fit's next evaluation has it, four.
%
%   The Student-t (7), whose log density is not concave, takes expectation propagation (EP)
%   instead: parallel, damped EP, each sweep one smoother pass at the inputs given Gaussian
%   sites, each point's cavity (its marginal without its site) times the Student-t matched in
%   mean and variance (the tilted moments by quadrature). An outlier's site has a negative
%   variance: it widens the posterior there rather than pulling the mean. nle is -log Z_EP,
%   within some 1e-3 of -log p(y) on the tests' data, and grad its exact gradient at the fixed
%   point (one pass of the filter more over the signed sites: forward sensitivities for models
%   of up to 6 states, the evidence's reverse pass beyond). Sites that do not settle are an error naming why
%   (the bound below is not taken in their place).
%
%   With options.bound = 1 the Student-t takes the variational bound of its scale mixture
%   instead: y ~ N(f, sigma^2 / l) with l ~ Gamma(nu / 2, nu / 2), the mean-field posterior
%   q(f) q(l) maximising the evidence's lower bound, by coordinate ascent (each step one
%   smoother pass given sites of target y and variance sigma^2 / E[l], then the weights
%   E[l] = (nu + 1) / (nu + E[(y - f)^2] / sigma^2)). Every step raises the bound; an outlier's
%   site variance grows until it no longer pulls the mean. nle is then -ELBO, at least
%   -log p(y) (by 0.2 to 10 on the tests' data, where EP comes within 1e-3), and grad its
%   exact gradient at any state size; every site variance is positive. It costs some 1/70 of
%   EP on 10^5 points (doc/performance.md).
%
%   Inputs
%     model       M x 1   the kernel tree, as for markov_model_evidence
%     theta       K x 1   the kernel's hyperparameters in the order of the description, then
%                         the likelihood's (none for 2, 4, 5, 6)
%     x           N x 1   inputs, finite and sorted in non-decreasing order
%     y           N x 1   observations; NaN marks a missing one, left out
%     likelihood  1 x 1   the likelihood's code, with its hyperparameters and observations:
%                          1 gaussian   N(y; f, s2n)                     (s2n)        y finite
%                          2 poisson    mean extra * exp(f)              ()           counts
%                          3 negbin     mean mu = extra * exp(f),        (dispersion) counts
%                                       variance mu + mu^2 / dispersion
%                          4 logit      p(y = 1) = 1 / (1 + exp(-f))     ()           0 or 1
%                          5 probit     p(y = 1) = Phi(f)                ()           0 or 1
%                          6 binomial   y of extra trials, logit link    ()           0 .. extra
%                          7 studentt   (y - f) / sigma is t with nu     (sigma, nu)  y finite
%                                       degrees of freedom
%                         1 is exact; 7 takes EP, or the variational bound (options).
%     extra       N x 1   the exposures (2, 3: positive) or the numbers of trials (6: whole,
%                         at least 1) per point, or [] for 1 at every point
%     start       N x 1   optional: finite latent values to start Newton's method from (the
%                         mean output at other hyperparameters), or [] for 0. The first step
%                         from it is kept only where it ends above the objective at 0; the
%                         result is the same mode (to the iteration's tolerance). EP and
%                         the bound start from their own sites and do not read it.
%     options     struct  optional: [] or a structure with the field bound, 0 (EP for 7) or 1
%                         (the variational bound for 7; an error for another likelihood)
%   Outputs
%     nle         -log q(y), the Laplace approximation to -log p(y) (7: -log Z_EP, or with
%                         the bound -ELBO)
%     grad        K x 1   d nle / d theta, exact: with the mode's own dependence on theta
%     mean        N x 1   the approximate posterior mean of f at x (its mode; 7: EP's or q's)
%     variance    N x 1   the approximate posterior variance of f at x
%     sites       N x 2   the Gaussian sites at the mode (7: EP's or q's), [target, variance]
%                         (NaN target, variance 1 where y is missing): the posterior of f at
%                         new inputs is markov_model_posterior (model, [theta_kernel; 0], x,
%                         sites(:, 1), sites(:, 2), xs, []). EP's variances are negative for
%                         outliers: pass struct ('signed_sites', 1) after the part (after the
%                         seed for markov_model_sampler) so that they are read as sites.
%
%   A Newton iteration (or for 7 EP or the coordinate ascent) that does not converge is an
%   error naming why (markovgp:markov_model_laplace:theta), never a number.
%
%   Example: counts with a Matern-5/2 rate
%     x = (0:0.1:20)';
%     y = round (exp (1 + sin (x)));
%     [nle, grad, f, v] = markov_model_laplace ([3; 0], [2; 1], x, y, 2, []);
%
%   See also MARKOV_MODEL_EVIDENCE, MARKOV_MODEL_POSTERIOR.
