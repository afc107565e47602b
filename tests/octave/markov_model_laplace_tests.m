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
%!   h = 1e-5 * t(j);
%!   e = h * ((1:3)' == j);
%!   want = (markov_model_laplace (model, t + e, x, counts, 3, exposure) ...
%!           - markov_model_laplace (model, t - e, x, counts, 3, exposure)) / (2 * h);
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
%! ## The Student-t's bound: its gradient in the kernel's values, sigma and nu against
%! ## differences, and its sites (y with a widened variance at the outlier) give its posterior.
%! y = sin (x) + 0.1 * cos (7 * x);
%! y(20) += 5;
%! y(33) = NaN;
%! t = [theta; 0.15; 3];
%! [~, grad, f, v, sites] = markov_model_laplace (model, t, x, y, 7, []);
%! for j = 1:4
%!   h = 1e-5 * t(j);
%!   e = h * ((1:4)' == j);
%!   want = (markov_model_laplace (model, t + e, x, y, 7, []) ...
%!           - markov_model_laplace (model, t - e, x, y, 7, [])) / (2 * h);
%!   assert (grad(j), want, 1e-5 * (1 + abs (want)));
%! endfor
%! assert (sites(:, 1), y);
%! assert (sites(20, 2) > 100 * median (sites(:, 2)));
%! assert (abs (f(20) - sin (x(20))) < 0.1);
%! [mu, var] = markov_model_posterior (model, [theta; 0], x, sites(:, 1), sites(:, 2), x, []);
%! assert (mu, f, 1e-10);
%! assert (var, v, 1e-10);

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
%!   "usage", @() markov_model_laplace (model, theta, x, counts, 2, [], x, x)
%! };
%! for k = 1:rows (cases)
%!   err = [];
%!   try
%!     cases{k, 2} ();
%!   catch err
%!   end_try_catch
%!   assert (! isempty (err), sprintf ("case %d was accepted", k));
%!   assert (err.identifier, ["markovgp:markov_model_laplace:" cases{k, 1}], ...
%!           sprintf ("case %d: %s", k, err.message));
%! endfor
