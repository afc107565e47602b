% markov_model_laplace: the Laplace approximation through the command against the same
% approximation done densely here, its sites through markov_model_posterior, the Gaussian
% likelihood against markov_model_evidence, and the data checks with their identifiers.

%!function [nle, f, v] = dense_laplace (x, y, ell, s2, loglik)
%! ## Newton on the full Matern-3/2 covariance; loglik(f) returns [log p, g, W] per point.
%! r = sqrt (3) * abs (x - x') / ell;
%! K = s2 * (1 + r) .* exp (-r);
%! n = numel (x);
%! f = zeros (n, 1);
%! for it = 1:100
%!   [~, g, W] = loglik (f);
%!   sw = sqrt (W);
%!   L = chol (eye (n) + sw .* K .* sw', "lower");
%!   b = W .* f + g;
%!   a = b - sw .* (L' \ (L \ (sw .* (K * b))));
%!   step = K * a - f;
%!   f += step;
%!   if (max (abs (step)) < 1e-13)
%!     break;
%!   endif
%! endfor
%! [lp, ~, W] = loglik (f);
%! sw = sqrt (W);
%! L = chol (eye (n) + sw .* K .* sw', "lower");
%! nle = 0.5 * a' * f - sum (lp) + sum (log (diag (L)));
%! V = L \ (sw .* K);
%! v = diag (K) - sum (V .^ 2, 1)';
%!endfunction

%!function [lp, g, W] = logit (f, y)
%! s = 2 * y - 1;
%! p = 1 ./ (1 + exp (-s .* f));
%! lp = log (p);
%! g = s .* (1 - p);
%! W = p .* (1 - p);
%!endfunction

%!function [lp, g, W] = poisson (f, y, e)
%! mu = e .* exp (f);
%! lp = y .* log (mu) - mu - gammaln (y + 1);
%! g = y - mu;
%! W = mu;
%!endfunction

%!function d = central_difference (nle, t, j)
%!  ## d nle / d t(j) by central differences of the function nle (t), step 1e-5 t(j).
%!  h = 1e-5 * t(j);
%!  e = h * ((1:numel (t))' == j);
%!  d = (nle (t + e) - nle (t - e)) / (2 * h);
%!endfunction

%!function err = refusal (call)
%!  ## The error call () raises, or [] where it returns.
%!  err = [];
%!  try
%!    call ();
%!  catch err
%!  end_try_catch
%!endfunction

%!shared x, labels, counts, exposure, model, theta
%! x = sort (mod ((1:60)' * 0.618034, 1) * 12);
%! labels = double (sin (x) + 0.3 * cos (7 * x) > 0);
%! counts = round (3 * exp (sin (x / 2)) .* (1 + 0.3 * cos (5 * x)));
%! exposure = 0.5 + mod ((1:60)' * 0.37, 1);
%! model = [2; 0];
%! theta = [1.4; 2.2];

%!test
%! ## Labels and counts with exposures: the command's result is the dense approximation's.
%! [nle, ~, f, v] = markov_model_laplace (model, theta, x, labels, 4, []);
%! [nle0, f0, v0] = dense_laplace (x, labels, theta(1), theta(2), @(f) logit (f, labels));
%! assert (nle, nle0, 1e-8);
%! assert (f, f0, 1e-8);
%! assert (v, v0, 1e-8);
%! [nle, ~, f, v] = markov_model_laplace (model, theta, x, counts, 2, exposure);
%! [nle0, f0, v0] = dense_laplace (x, counts, theta(1), theta(2), ...
%!                                 @(f) poisson (f, counts, exposure));
%! assert (nle, nle0, 1e-8 * abs (nle0));
%! assert (f, f0, 1e-8);
%! assert (v, v0, 1e-8);

%!test
%! ## The gradient in the kernel's and the likelihood's hyperparameters, against differences.
%! t = [theta; 2.5];
%! [~, grad] = markov_model_laplace (model, t, x, counts, 3, exposure);
%! assert (size (grad), [3, 1]);
%! for j = 1:3
%!   want = central_difference (@(t) markov_model_laplace (model, t, x, counts, 3, exposure), t, j);
%!   assert (grad(j), want, 1e-5 * (1 + abs (want)));
%! endfor

%!test
%! ## The sites at the mode give the latent posterior through markov_model_posterior.
%! y = counts;
%! y([4, 30]) = NaN;
%! [~, ~, f, v, sites] = markov_model_laplace (model, [theta; 2.5], x, y, 3, exposure);
%! assert (isnan (sites([4, 30], 1)));
%! [mu, var] = markov_model_posterior (model, [theta; 0], x, sites(:, 1), sites(:, 2), x, []);
%! assert (mu, f, 1e-10);
%! assert (var, v, 1e-10);

%!test
%! ## The Student-t by expectation propagation (the default) and by the bound (options.bound):
%! ## each gradient in the kernel's values, sigma and nu against differences; EP's evidence
%! ## above the bound (which lies below the exact one), its outlier's site negative, and its
%! ## sites through markov_model_posterior (told that they are sites) give its posterior.
%! y = sin (x) + 0.1 * cos (7 * x);
%! y(20) += 5;
%! y(33) = NaN;
%! t = [theta; 0.15; 3];
%! bound = struct ("bound", 1);
%! for method = {{}, {bound}}
%!   [nle(numel (method{1}) + 1), grad, f, v, sites] = ...
%!       markov_model_laplace (model, t, x, y, 7, [], [], method{1}{:});
%!   for j = 1:4
%!     want = central_difference (@(t) markov_model_laplace (model, t, x, y, 7, [], [], method{1}{:}), t, j);
%!     assert (grad(j), want, 1e-5 * (1 + abs (want)));
%!   endfor
%!   assert (abs (f(20) - sin (x(20))) < 0.1);
%!   assert (isnan (sites(33, 1)));
%!   if (isempty (method{1}))
%!     assert (sites(20, 2) < 0);
%!     [mu, var] = markov_model_posterior (model, [theta; 0], x, sites(:, 1), sites(:, 2), x, [], ...
%!                                         struct ("signed_sites", 1));
%!   else
%!     assert (sites(~isnan (y), 1), y(~isnan (y)));
%!     assert (sites(20, 2) > 100 * median (sites(:, 2)));
%!     [mu, var] = markov_model_posterior (model, [theta; 0], x, sites(:, 1), sites(:, 2), x, []);
%!   endif
%!   assert (mu, f, 1e-10);
%!   assert (var, v, 1e-10);
%! endfor
%! assert (nle(1) < nle(2) - 0.05);

%!test
%! ## EP's sites at new inputs: the sampler's paths follow the posterior's mean and variance;
%! ## read as a user's noise, the negative site is refused as always.
%! y = sin (x) + 0.1 * cos (7 * x);
%! y(20) += 5;
%! [~, ~, ~, ~, sites] = markov_model_laplace (model, [theta; 0.15; 3], x, y, 7, []);
%! xs = [x(20); 3.33; -1; 13];
%! signed = struct ("signed_sites", 1);
%! [mu, s2] = markov_model_posterior (model, [theta; 0], x, sites(:, 1), sites(:, 2), xs, [], signed);
%! S = 20000;
%! F = markov_model_sampler (model, [theta; 0], x, sites(:, 1), sites(:, 2), xs, [], S, 3, signed);
%! assert (abs (mean (F, 2) - mu) < 4.5 * sqrt (s2 / S));
%! assert (abs (var (F, 0, 2) - s2) < 4.5 * sqrt (2 / (S - 1)) * s2);
%! cases = {
%!   "pointvar", @() markov_model_posterior (model, [theta; 0], x, sites(:, 1), sites(:, 2), xs, [])
%!   "pointvar", @() markov_model_sampler (model, [theta; 0], x, sites(:, 1), sites(:, 2), xs, [], 2, 1)
%!   "pointvar", @() markov_model_posterior (model, [theta; 0], x, sites(:, 1), [], xs, [], signed)
%!   "pointvar", @() markov_model_posterior (model, [theta; 0], x, sites(:, 1), Inf (size (x)), xs, [], signed)
%!   "options", @() markov_model_posterior (model, [theta; 0], x, sites(:, 1), sites(:, 2), xs, [], 1)
%!   "options", @() markov_model_posterior (model, [theta; 0], x, sites(:, 1), sites(:, 2), xs, [], struct ("signed", 1))
%!   "options", @() markov_model_sampler (model, [theta; 0], x, sites(:, 1), sites(:, 2), xs, [], 2, 1, struct ("signed_sites", 2))
%!   ## Sites whose posterior is not proper: one site of minus half the prior variance alone.
%!   "pointvar", @() markov_model_posterior (model, [theta; 0], 1, 0.5, -theta(2) / 2, [1; 2], [], signed)
%!   "pointvar", @() markov_model_sampler (model, [theta; 0], 1, 0.5, -theta(2) / 2, [1; 2], [], 2, 1, signed)
%! };
%! for k = 1:rows (cases)
%!   err = refusal (cases{k, 2});
%!   assert (! isempty (err), sprintf ("case %d was accepted", k));
%!   assert (! isempty (regexp (err.identifier, ["^markovgp:markov_model_(posterior|sampler):" cases{k, 1} "$"])), ...
%!           sprintf ("case %d: %s %s", k, err.identifier, err.message));
%! endfor

%!test
%! ## A start (the mode at other hyperparameters, or one far from any mode) reaches the same
%! ## approximation, with its gradient.
%! t = [theta; 2.5];
%! [nle0, grad0, f0] = markov_model_laplace (model, t, x, counts, 3, exposure, []);
%! [~, ~, near] = markov_model_laplace (model, 1.3 * t, x, counts, 3, exposure);
%! for start = {near, f0, 30 * ones(size (x)), -700 * ones(size (x))}
%!   [nle, grad, f] = markov_model_laplace (model, t, x, counts, 3, exposure, start{1});
%!   assert (nle, nle0, 1e-10 * abs (nle0));
%!   assert (grad, grad0, 1e-8 * max (abs (grad0)));
%!   assert (f, f0, 1e-8);
%! endfor

%!test
%! ## The Gaussian likelihood is the model's evidence, to the last bit.
%! y = sin (x);
%! assert (markov_model_laplace (model, [theta; 0.1], x, y, 1, []), ...
%!         markov_model_evidence (model, [theta; 0.1], x, y, []));

%!test
%! ## Every fault of the data or the likelihood before any work, each by its argument.
%! cases = {
%!   "y", @() markov_model_laplace (model, theta, x, -counts, 2, [])
%!   "y", @() markov_model_laplace (model, theta, x, counts + 0.5, 2, [])
%!   "y", @() markov_model_laplace (model, theta, x, labels + 1, 4, [])
%!   "y", @() markov_model_laplace (model, theta, x, counts, 6, counts - 1)
%!   "y", @() markov_model_laplace (model, theta, x, counts, 6, [])
%!   "y", @() markov_model_laplace (model, [theta; 0.1], x, Inf (size (x)), 1, [])
%!   "extra", @() markov_model_laplace (model, theta, x, counts, 2, -exposure)
%!   "extra", @() markov_model_laplace (model, theta, x, counts, 6, counts + 0.5)
%!   "extra", @() markov_model_laplace (model, theta, x, labels, 4, exposure)
%!   "sizes", @() markov_model_laplace (model, theta, x, counts, 2, exposure(1:5))
%!   "theta", @() markov_model_laplace (model, [theta; 1], x, counts, 2, [])
%!   "theta", @() markov_model_laplace (model, [theta; -1], x, counts, 3, [])
%!   "likelihood", @() markov_model_laplace (model, theta, x, counts, 99, [])
%!   "theta", @() markov_model_laplace (model, [theta; 1], x, counts, 7, [])
%!   "sizes", @() markov_model_laplace (model, theta, x, counts, 2, [], x(1:5))
%!   "start", @() markov_model_laplace (model, theta, x, counts, 2, [], [x, x])
%!   "start", @() markov_model_laplace (model, theta, x, counts, 2, [], NaN (size (x)))
%!   "options", @() markov_model_laplace (model, theta, x, counts, 2, [], [], x)
%!   "options", @() markov_model_laplace (model, theta, x, counts, 2, [], [], struct ("bound", 1))
%!   "options", @() markov_model_laplace (model, [theta; 1; 3], x, counts, 7, [], [], struct ("bound", 0.5))
%!   "usage", @() markov_model_laplace (model, theta, x, counts, 2, [], x, [], x)
%! };
%! for k = 1:rows (cases)
%!   err = refusal (cases{k, 2});
%!   assert (! isempty (err), sprintf ("case %d was accepted", k));
%!   assert (err.identifier, ["markovgp:markov_model_laplace:" cases{k, 1}], ...
%!           sprintf ("case %d: %s", k, err.message));
%! endfor

%!test
%! ## EP's gradient beyond 6 states (a sum of three Materns, 8 states: the evidence's reverse
%! ## pass over signed sites) against differences, and the bound's beside it.
%! wide = [100; 3; 3; 0; 3; 0; 2; 0];
%! t = [1.5; 1; 3; 0.5; 1; 0.3; 0.15; 3];
%! y = sin (x);
%! y(20) += 5;
%! for method = {{}, {struct("bound", 1)}}
%!   [~, g, ~, ~, sites] = markov_model_laplace (wide, t, x, y, 7, [], [], method{1}{:});
%!   for j = [1, 4, 7, 8]
%!     want = central_difference (@(t) markov_model_laplace (wide, t, x, y, 7, [], [], method{1}{:}), t, j);
%!     assert (g(j), want, 1e-5 * (1 + abs (want)));
%!   endfor
%! endfor
%! assert (sites(20, 2) > 0);  # the bound's sites: positive
