% A likelihood from prediction to plot: mgp_predict's quantiles of a new target against the
% likelihood mixed over the latent Gaussian by an independent fine quadrature, mgp_sample's
% Laplace paths and draws of new targets against the approximate posterior's moments,
% mgp_plot on the data's scale, and mgp_mcmc on the Laplace evidence against quadrature.

%!function F = mixture_cdf (cdf, mu, s2, y)
%! ## The predictive CDF at each y (a column) of a likelihood whose CDF given f is cdf (y, f),
%! ## mixed over f ~ N(mu, s2): the trapezoid rule on 3001 points over +-9 sd.
%! t = linspace (-9, 9, 3001);
%! w = exp (-t .^ 2 / 2);
%! w = w / sum (w);
%! [Y, f] = ndgrid (y(:), mu + sqrt (s2) * t);
%! F = cdf (Y, f) * w';
%!endfunction

%!function [c, margin] = count_quantiles (cdf, mu, s2, q)
%! ## The smallest count whose mixture CDF reaches each q, from the CDF at every count from 0
%! ## up, and how far the CDF at the count and below it lies from q (a near tie may fall
%! ## either way).
%! top = 16;
%! while (mixture_cdf (cdf, mu, s2, top) < max (q))
%!   top *= 2;
%! endwhile
%! F = mixture_cdf (cdf, mu, s2, (0:top)');
%! c = zeros (size (q)); margin = c;
%! for j = 1:numel (q)
%!   c(j) = find (F >= q(j), 1) - 1;
%!   below = 0;
%!   if (c(j) > 0)
%!     below = F(c(j));
%!   endif
%!   margin(j) = min (F(c(j) + 1) - q(j), q(j) - below);
%! endfor
%!endfunction

%!shared x, counts, big, labels, k
%! x = mod ((1:60)' * 0.618034, 1) * 12;        # unsorted on purpose
%! counts = round (2 * exp (sin (x / 2)) .* (1 + 0.3 * cos (3 * x)));
%! big = round (400 * exp (0.5 * sin (x / 2)));
%! labels = double (sin (x) + 0.4 * cos (5 * x) > 0);
%! k = mgp_kernel ("matern52", 1.7, 1.3);

%!test
%! ## Counts: each quantile the smallest count whose predictive CDF, summed and mixed over the
%! ## latent posterior independently, reaches q; whole, never below 0, 1 at most for one
%! ## trial. The large counts far from the data put a CDF that falls within 1/sqrt (400) in f
%! ## under a latent sd near 1, where coarse quadrature misses.
%! xs = [0.3; 4.4; 9.5; 13; 16];
%! q = [0.025, 0.3, 0.5, 0.9, 0.975];
%! r = 3;
%! pois = @(y, f) gammainc (exp (f), y + 1, "upper");
%! negb = @(y, f) betainc (r ./ (r + exp (f)), r, y + 1);
%! bino = @(y, f) (y >= 1) + (y < 1) ./ (1 + exp (f));
%! cases = {"poisson", counts, pois
%!          "poisson", big, pois
%!          mgp_likelihood("negbinomial", r), counts, negb
%!          "binomial", min(counts, 1), bino};
%! for c = 1:rows (cases)
%!   [lik, y, cdf] = cases{c, :};
%!   [mu, s2] = mgp_predict (x, y, xs, k, "likelihood", lik);
%!   [m, v, nlml, Q] = mgp_predict (x, y, xs, k, "likelihood", lik, "predictive", true, "quantiles", q);
%!   assert (size (Q), [numel(xs), numel(q)]);
%!   assert (all (Q(:) >= 0 & Q(:) == round (Q(:))));
%!   assert (all (all (diff (Q, 1, 2) >= 0)));
%!   for i = 1:numel (xs)
%!     [want, margin] = count_quantiles (cdf, mu(i), s2(i), q);
%!     decided = margin > 3e-3;
%!     assert (isequal (Q(i, decided), want(decided)), sprintf ("case %d, xs %g: %s against %s", c, xs(i), mat2str (Q(i, :)), mat2str (want)));
%!   endfor
%! endfor
%! assert (max (Q(:)), 1);

%!test
%! ## Labels: 0 below 1 - p and 1 from there, p the predictive class probability; a Gaussian
%! ## target's continuous quantiles mu + sqrt (s2) Phi^-1 (q), with the noise (a noise term, or
%! ## the gaussian likelihood) and without it (the latent posterior's).
%! xs = [0.5; 3; 6; 8.8];
%! q = [0.1, 0.4, 0.6, 0.95];
%! for link = {"logit", "probit"}
%!   [p, ~, ~, Q] = mgp_predict (x, labels, xs, k, "likelihood", link{1}, "predictive", true, ...
%!                               "quantiles", q);
%!   assert (Q, double (1 - p < q));
%! endfor
%! y = sin (x);
%! z = [-1.2815515655446004, -0.2533471031357997, 0.2533471031357997, 1.6448536269514722];
%! [m, v, ~, Q] = mgp_predict (x, y, xs, k + mgp_kernel ("noise", 0.1), "predictive", true, "quantiles", q);
%! assert (Q, m + sqrt (v) * z, 1e-12);
%! [m2, v2, ~, Q2] = mgp_predict (x, y, xs, k, "likelihood", mgp_likelihood ("gaussian", 0.1), ...
%!                                "predictive", true, "quantiles", q);
%! assert (Q2, Q, 1e-12);
%! [mu, s2, ~, Ql] = mgp_predict (x, counts, xs, k, "likelihood", "poisson", "quantiles", q);
%! assert (Ql, mu + sqrt (s2) * z, 1e-12);
%! [~, ~, ~, Qe] = mgp_predict (x, counts, xs, k, "likelihood", "poisson", "predictive", true, "quantiles", []);
%! assert (size (Qe), [numel(xs), 0]);

%!test
%! ## A Student-t target's quantiles: those of the t mixed over the latent Gaussian, by
%! ## bisection on the independent quadrature's CDF. (Through the private helper: the
%! ## approximation that fits this likelihood comes from the engine.)
%! here = pwd ();
%! restore = onCleanup (@() cd (here));
%! cd (fullfile (fileparts (which ("mgp_predict")), "private"));
%! lik = mgp_likelihood ("studentt", 0.5, 3);
%! mu = [0; 2; -1]; s2 = [0.2; 1.5; 0.01];
%! q = [0.025, 0.5, 0.8];
%! Q = mgp_predictive_quantiles (lik, mu, s2, q);
%! tcdf3 = @(t) 0.5 + (atan (t / sqrt (3)) + sqrt (3) * t ./ (3 + t .^ 2)) / pi;
%! cdf = @(y, f) tcdf3 ((y - f) / 0.5);
%! for i = 1:3
%!   for j = 1:3
%!     assert (mixture_cdf (cdf, mu(i), s2(i), Q(i, j)), q(j), 2e-3);
%!   endfor
%! endfor
%! assert (Q(:, 2), mu, 1e-6);

%!test
%! ## Paths under the Laplace approximation: their moments those of mgp_predict's latent
%! ## posterior, draws of new counts those of the predictive, within five standard errors of
%! ## 4000 draws; the first paths of a call those of a call with fewer, at xs and at x.
%! xs = [0.5; 6; 13];
%! lik = mgp_likelihood ("negbinomial", 4);
%! S = 4000;
%! [F, Fx] = mgp_sample (x, counts, xs, k, S, 7, "likelihood", lik);
%! [mu, s2] = mgp_predict (x, counts, [xs; x], k, "likelihood", lik);
%! G = [F, Fx];
%! assert (mean (G)', mu, 5 * sqrt (s2 / S));
%! assert (var (G)', s2, 5 * s2 * sqrt (2 / S));
%! [Y, Yx] = mgp_sample (x, counts, xs, k, S, 7, "likelihood", lik, "predictive", true);
%! assert (all ([Y(:); Yx(:)] >= 0 & [Y(:); Yx(:)] == round ([Y(:); Yx(:)])));
%! [m, v] = mgp_predict (x, counts, xs, k, "likelihood", lik, "predictive", true);
%! assert (mean (Y)', m, 5 * sqrt (v / S));
%! [~, ~, ~, Q] = mgp_predict (x, counts, xs, k, "likelihood", lik, "predictive", true, "quantiles", 0.9);
%! below = mean (Y <= Q')';
%! assert (all (below >= 0.9 - 0.02));
%! [Y5, Yx5] = mgp_sample (x, counts, xs, k, 5, 7, "likelihood", lik, "predictive", true);
%! assert (Y5, Y(1:5, :));
%! assert (Yx5, Yx(1:5, :));
%! B = mgp_sample (x, labels, xs, k, S, 2, "likelihood", "probit", "predictive", true);
%! p = mgp_predict (x, labels, xs, k, "likelihood", "probit", "predictive", true);
%! assert (all (B(:) == 0 | B(:) == 1));
%! assert (mean (B)', p, 5 * sqrt (p .* (1 - p) / S));
%! ## A noise term: a new target is the path plus the noise.
%! kn = k + mgp_kernel ("noise", 0.3);
%! y = sin (x);
%! Z = mgp_sample (x, y, xs, kn, S, 3, "predictive", true);
%! [m, v] = mgp_predict (x, y, xs, kn, "predictive", true);
%! assert (mean (Z)', m, 5 * sqrt (v / S));
%! assert (var (Z)', v, 5 * v * sqrt (2 / S));
%! ## The noise of a seed's first path is as normal as any: not the stream's first numbers,
%! ## which from a small seed are near 0 and would put it beyond 4 sd.
%! first = zeros (10, 1);
%! for seed = 0:9
%!   first(seed + 1) = (mgp_sample (x, y, 1, kn, 1, seed, "predictive", true) ...
%!                      - mgp_sample (x, y, 1, kn, 1, seed)) / sqrt (0.3);
%! endfor
%! assert (max (abs (first)) < 3.5, mat2str (first', 3));

%!test
%! ## mgp_plot on the data's scale: the mean the predictive mean, the band between the
%! ## predictive quantiles at the 2 sd level (whole counts), the data; on the latent scale f's
%! ## mean and 2 sd band without the data; for labels the class probability in the link of f's
%! ## band.
%! xs = linspace (-1, 14, 60)';
%! level = 0.5 * erfc ([2, -2] / sqrt (2));
%! file = [tempname(), ".png"];
%! h = mgp_plot (x, counts, xs, k, "likelihood", "poisson", "output", file);
%! [m, ~, ~, Q] = mgp_predict (x, counts, xs, k, "likelihood", "poisson", "predictive", true, "quantiles", level);
%! main = findobj (h, "type", "axes", "-not", "tag", "key");
%! band = findobj (main, "type", "patch");
%! assert (get (band, "ydata"), [Q(:, 2); flipud(Q(:, 1))]);
%! lines = findobj (main, "type", "line");
%! drawn = get (lines, "ydata");
%! assert (any (cellfun (@(d) isequal (d(:), m), drawn)));
%! assert (any (cellfun (@(d) numel (d) == numel (x) && isequal (sort (d(:)), sort (counts)), drawn)));
%! assert (get (get (main, "ylabel"), "string"), "count");
%! close (h);
%! delete (file);
%! h = mgp_plot (x, counts, xs, k, "likelihood", "poisson", "scale", "latent");
%! [mu, s2] = mgp_predict (x, counts, xs, k, "likelihood", "poisson");
%! main = findobj (h, "type", "axes", "-not", "tag", "key");
%! assert (get (findobj (main, "type", "patch"), "ydata"), [mu + 2 * sqrt(s2); flipud(mu - 2 * sqrt(s2))]);
%! assert (numel (findobj (main, "type", "line")), 1);
%! close (h);
%! h = mgp_plot (x, labels, xs, k, "likelihood", "logit", "samples", 2, "seed", 4);
%! [mu, s2] = mgp_predict (x, labels, xs, k, "likelihood", "logit");
%! p = mgp_predict (x, labels, xs, k, "likelihood", "logit", "predictive", true);
%! F = mgp_sample (x, labels, xs, k, 2, 4, "likelihood", "logit");
%! main = findobj (h, "type", "axes", "-not", "tag", "key");
%! sig = @(f) 1 ./ (1 + exp (-f));
%! assert (get (findobj (main, "type", "patch"), "ydata"), ...
%!         [sig(mu + 2 * sqrt(s2)); flipud(sig(mu - 2 * sqrt(s2)))], 1e-14);
%! drawn = get (findobj (main, "type", "line"), "ydata");
%! assert (any (cellfun (@(d) isequal (d(:), p), drawn)));
%! assert (any (cellfun (@(d) max (abs (d(:) - sig (F(1, :))')) < 1e-14, drawn)));
%! close (h);

%!test
%! ## mgp_mcmc on the Laplace evidence: the posterior mean and sd of a negative binomial's
%! ## dispersion (the kernel fixed, the prior uniform in its logarithm inside the box) within
%! ## four Monte Carlo standard errors of quadrature on a fine grid of it.
%! quiet = warning ();
%! warning ("off", "mgp_mcmc:ess");
%! restore = onCleanup (@() warning (quiet));
%! y = round (big .* (0.6 + 0.8 * mod ((1:60)' * 0.377, 1)));
%! kf = mgp_kernel ("matern52", 1.7, 0.3, "fixed", "all");
%! lik = mgp_likelihood ("negbinomial", 5, "lower", 0.5, "upper", 200);
%! z = linspace (log (0.5), log (200), 1500)';
%! [model, theta] = mgp_model_vector (kf);
%! [xo, o] = sort (x);
%! nle = arrayfun (@(zz) markov_model_laplace (model, [theta(1:2); exp(zz)], xo, y(o), 3, []), z);
%! w = exp (-(nle - min (nle)));
%! w = w / sum (w);
%! m = sum (w .* exp (z));
%! s = sqrt (sum (w .* (exp (z) - m) .^ 2));
%! [ks, stats] = mgp_mcmc (x, y, kf, "likelihood", lik, "draws", 600, "warmup", 300, ...
%!                         "chains", 2, "parallel", false, "seed", 3);
%! assert (stats.names, {"negbinomial.dispersion"});
%! n = stats.ess;
%! assert (abs (stats.mean - m) < 4 * s / sqrt (n), sprintf ("mean %g, exact %g", stats.mean, m));
%! assert (abs (stats.sd - s) < 4 * s / sqrt (n), sprintf ("sd %g, exact %g", stats.sd, s));
%! assert (size (ks.theta, 2), 3);
%! assert (ks.likelihood_at (5).values, ks.theta(5, 3));
%! [~, t5] = mgp_model_vector (ks.at (5));
%! assert (t5(1:2), [1.7; 0.3]);

%!test
%! ## A fit whose only free value ends at a bound (counts too even for any overdispersion)
%! ## reports no Laplace approximation of its posterior, rather than failing.
%! kf = mgp_kernel ("matern52", 1.7, 1.3, "fixed", "all");
%! lik = mgp_likelihood ("negbinomial", 5, "upper", 200);
%! quiet = warning ("off", "mgp_fit:atbound");
%! restore = onCleanup (@() warning (quiet));
%! [~, ~, info] = mgp_fit (x, counts, kf, "likelihood", lik);
%! assert (info.likelihood.values, 200, 1e-9);
%! assert (info.laplace.atbound, true);
%! assert (info.laplace.message, "every free hyperparameter is at a bound: no Laplace approximation");
%! assert (isnan (info.stderr(end)));

%!test
%! ## Argument errors, before any work.
%! xs = [1; 2];
%! mgp_test_rejects ("mgp_predict", 4, {
%!   {"quantiles must be a vector of probabilities", {x, counts, xs, k, "likelihood", "poisson", "predictive", true, "quantiles", [0.5, 1]}}
%!   {"quantiles must be a vector of probabilities", {x, counts, xs, k, "likelihood", "poisson", "quantiles", NaN}}
%!   {"quantiles must be a vector of probabilities", {x, counts, xs, k, "likelihood", "poisson", "quantiles", "median"}}
%!   {"both give the fourth output", {x, sin(x), xs, k + mgp_kernel("noise", 1), "quantiles", 0.5, "covariance", true}}
%!   {"\"quantiles\" is for one series at a time", {{x}, {counts}, xs, k, "likelihood", "poisson", "quantiles", 0.5}}});
%! mgp_test_rejects ("mgp_sample", 1, {
%!   {"predictive must be true or false", {x, counts, xs, k, 3, 1, "likelihood", "poisson", "predictive", 2}}
%!   {"not with \"component\" or \"derivative\"", {x, counts, xs, k, 3, 1, "likelihood", "poisson", "predictive", true, "derivative", true}}
%!   {"takes the place of the noise", {x, counts, xs, k + mgp_kernel("noise", 1), 3, 1, "likelihood", "poisson"}}
%!   {"counts in y", {x, counts + 0.5, xs, k, 3, 1, "likelihood", "poisson"}}});
%! before = numel (get (0, "children"));
%! mgp_test_rejects ("mgp_plot", 1, {
%!   {"scale must be \"data\" or \"latent\"", {x, counts, xs, k, "likelihood", "poisson", "scale", "log"}}
%!   {"\"trials\" is not for the poisson", {x, counts, xs, k, "likelihood", "poisson", "trials", counts}}
%!   {"takes the place of the noise", {x, counts, xs, k + mgp_kernel("noise", 1), "likelihood", "poisson"}}});
%! assert (numel (get (0, "children")), before);
%! mgp_test_rejects ("mgp_mcmc", 1, {
%!   {"takes the place of the noise", {x, counts, k + mgp_kernel("noise", 1), "likelihood", "poisson"}}
%!   {"no \"pointnoise\"", {x, counts, k, "likelihood", "poisson", "pointnoise", ones(60, 1)}}
%!   {"\"exposure\" and \"trials\" are for a likelihood", {x, counts, k + mgp_kernel("noise", 1), "exposure", ones(60, 1)}}
%!   {"counts in y", {x, counts + 0.5, k, "likelihood", "poisson"}}
%!   {"nothing is free", {x, counts, mgp_kernel("matern52", 1, 1, "fixed", "all"), "likelihood", "poisson"}}});
