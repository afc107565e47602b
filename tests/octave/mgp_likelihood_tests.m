% mgp_likelihood with mgp_evidence and mgp_predict: the Laplace evidence against the command and
% against a dense Newton on the Matern kernel matrix, its gradient against differences, the
% predictive moments against the lognormal formula and quadrature, the gaussian likelihood
% against the kernel's noise, and the checks of the likelihood and its data.

%!function [nle, f, v] = dense_poisson_laplace (x, y, e, ell, s2)
%! ## Newton's method on the dense Matern-5/2 covariance for y ~ Poisson (e exp (f)), with the
%! ## Laplace evidence 1/2 a'f - sum log p(y | f) + 1/2 log det (I + W^1/2 K W^1/2).
%! r = sqrt (5) * abs (x - x') / ell;
%! K = s2 * (1 + r + r .^ 2 / 3) .* exp (-r);
%! n = numel (x);
%! f = zeros (n, 1);
%! for it = 1:100
%!   mu = e .* exp (f);
%!   W = mu;
%!   sw = sqrt (W);
%!   B = eye (n) + sw .* K .* sw';
%!   b = W .* f + (y - mu);
%!   a = b - sw .* (B \ (sw .* (K * b)));
%!   step = K * a - f;
%!   f += step;
%!   if (max (abs (step)) < 1e-12)
%!     break;
%!   endif
%! endfor
%! mu = e .* exp (f);
%! sw = sqrt (mu);
%! B = eye (n) + sw .* K .* sw';
%! nle = 0.5 * a' * f - sum (y .* log (mu) - mu - gammaln (y + 1)) + 0.5 * log (det (B));
%! v = diag (K - K * (sw .* (B \ (sw .* K))));
%!endfunction

%!shared x, counts, labels, exposure, k, xs
%! x = mod ((1:50)' * 0.618034, 1) * 10;        # unsorted on purpose
%! counts = round (2 * exp (sin (x / 2)) .* (1 + 0.3 * cos (3 * x)));
%! labels = double (sin (x) + 0.4 * cos (5 * x) > 0);
%! exposure = 0.5 + mod ((1:50)' * 0.37, 1);
%! k = mgp_kernel ("matern52", 1.7, 1.3);
%! xs = [0.05; 3.3; 7.1; 12];

%!test
%! ## Poisson with exposures: the command called directly on sorted data, and a dense Newton.
%! lik = mgp_likelihood ("poisson");
%! [nle, grad, names] = mgp_evidence (x, counts, k, "likelihood", lik, "exposure", exposure);
%! [xo, o] = sort (x);
%! [model, theta] = mgp_model_vector (k);
%! [nle1, grad1] = markov_model_laplace (model, theta(1:end-1), xo, counts(o), 2, exposure(o));
%! assert (nle, nle1);
%! assert (grad, grad1);
%! assert (names, {"matern52.ell"; "matern52.s2"});
%! [nle0, f0, v0] = dense_poisson_laplace (xo, counts(o), exposure(o), 1.7, 1.3);
%! assert (nle, nle0, 1e-8 * abs (nle0));
%! ## The latent posterior at the training inputs is the dense one's.
%! [mu, s2, nlml] = mgp_predict (x, counts, xo, k, "likelihood", lik, "exposure", exposure);
%! assert (mu, f0, 1e-7);
%! assert (s2, v0, 1e-7);
%! assert (nlml, nle);

%!test
%! ## The gradient in the kernel's and the likelihood's values against central differences.
%! cases = {mgp_likelihood("negbinomial", 2.5), counts, {"exposure", exposure}
%!          mgp_likelihood("bernoulli", "link", "probit"), labels, {}
%!          mgp_likelihood("binomial"), min(counts, 4), {"trials", 4 * ones(50, 1)}};
%! for c = 1:rows (cases)
%!   [lik, y, extra] = cases{c, :};
%!   t = [1.7; 1.3; lik.values];
%!   evidence = @(t) mgp_evidence (x, y, mgp_kernel ("matern52", t(1), t(2)), "likelihood", ...
%!                                 setfield (lik, "values", t(3:end)), extra{:});
%!   [~, grad, names] = evidence (t);
%!   assert (numel (grad), numel (t));
%!   for j = 1:numel (t)
%!     h = 1e-5 * t(j);
%!     e = h * ((1:numel (t))' == j);
%!     want = (evidence (t + e) - evidence (t - e)) / (2 * h);
%!     assert (grad(j), want, 1e-5 * (1 + abs (want)));
%!   endfor
%! endfor
%! assert (names(end), {"matern52.s2"});
%! [~, ~, names] = mgp_evidence (x, counts, k, "likelihood", mgp_likelihood ("negbin", 2));
%! assert (names, {"matern52.ell"; "matern52.s2"; "negbinomial.dispersion"});

%!test
%! ## Predictive moments of a new target: the lognormal ones for counts, quadrature against the
%! ## probit's closed form and a fine sum for the logit.
%! [m, v] = mgp_predict (x, counts, xs, k, "likelihood", "poisson");
%! [pm, pv] = mgp_predict (x, counts, xs, k, "likelihood", "poisson", "predictive", true);
%! assert (pm, exp (m + v / 2), 1e-12 * max (pm));
%! assert (pv, pm + (exp (v) - 1) .* pm .^ 2, 1e-12 * max (pv));
%! [m, v] = mgp_predict (x, counts, xs, k, "likelihood", mgp_likelihood ("negbinomial", 3));
%! [pm, pv] = mgp_predict (x, counts, xs, k, "likelihood", mgp_likelihood ("negbinomial", 3), ...
%!                         "predictive", true);
%! assert (pv, pm + exp (2 * m + 2 * v) * (1 + 1 / 3) - pm .^ 2, 1e-12 * max (pv));
%! [m, v] = mgp_predict (x, labels, xs, k, "likelihood", "logit");
%! [pm, pv] = mgp_predict (x, labels, xs, k, "likelihood", "logit", "predictive", true);
%! t = linspace (-12, 12, 20001);
%! dens = exp (-(t .^ 2) / 2) / sqrt (2 * pi);
%! want = (1 ./ (1 + exp (-(m + sqrt (v) .* t)))) * dens' * (t(2) - t(1));
%! assert (pm, want, 1e-9);
%! assert (pv, pm .* (1 - pm), 1e-15);
%! assert (all (pm > 0 & pm < 1));

%!test
%! ## The gaussian likelihood is the kernel plus white noise, bit for bit.
%! y = sin (x) + 0.1 * cos (7 * x);
%! g = mgp_likelihood ("gaussian", 0.04);
%! [nle, grad, names] = mgp_evidence (x, y, k, "likelihood", g);
%! [nle0, grad0, names0] = mgp_evidence (x, y, k, 0.04);
%! assert (nle, nle0);
%! assert (grad, grad0);
%! assert (names, [names0(1:end-1); {"gaussian.s2n"}]);
%! [mu, s2] = mgp_predict (x, y, xs, k, "likelihood", g, "predictive", true);
%! [mu0, s20] = mgp_predict (x, y, xs, k + mgp_kernel ("noise", 0.04), "predictive", true);
%! assert (mu, mu0);
%! assert (s2, s20);

%!test
%! ## Missing targets are left out; a likelihood survives every save format.
%! y = counts; y([3, 17]) = NaN;
%! keep = ! isnan (y);
%! lik = mgp_likelihood ("negbinomial", 2, "fixed", "dispersion", "lower", 0.1);
%! assert (mgp_evidence (x, y, k, "likelihood", lik), ...
%!         mgp_evidence (x(keep), y(keep), k, "likelihood", lik), 1e-10);
%! file = [tempname() ".dat"];
%! for fmt = {"-text", "-binary", "-v7", "-v6", "-hdf5"}
%!   save (fmt{1}, file, "lik");
%!   s = load (file);
%!   assert (mgp_evidence (x, y, k, "likelihood", s.lik), mgp_evidence (x, y, k, "likelihood", lik));
%! endfor
%! delete (file);
%! assert (lik.free, false);
%! assert (lik.lower, 0.1);

%!test
%! ## The likelihood's own checks, and the data and options each likelihood refuses.
%! assert (mgp_likelihood ("probit").link, "probit");
%! assert (mgp_likelihood ("bernoulli").link, "logit");
%! assert (isnan (mgp_likelihood ("negbinomial").values));
%! bad = {@() mgp_likelihood ("gamma"), "name"
%!        @() mgp_likelihood (3), "name"
%!        @() mgp_likelihood ("poisson", 1), "values"
%!        @() mgp_likelihood ("negbinomial", -1), "values"
%!        @() mgp_likelihood ("negbinomial", Inf), "values"
%!        @() mgp_likelihood ("bernoulli", "link", "cloglog"), "link"
%!        @() mgp_likelihood ("poisson", "link", "logit"), "link"
%!        @() mgp_likelihood ("negbinomial", "fixed", "nu"), "fixed"
%!        @() mgp_likelihood ("negbinomial", "lower", [1, 2]), "lower"
%!        @() mgp_likelihood ("negbinomial", "lower", 2, "upper", 1), "lower"
%!        @() mgp_likelihood ("poisson", "colour", 1), "options"};
%! for c = 1:rows (bad)
%!   err = [];
%!   try
%!     bad{c, 1} ();
%!   catch err
%!   end_try_catch
%!   assert (err.identifier, ["markovgp:mgp_likelihood:" bad{c, 2}], sprintf ("case %d", c));
%! endfor

%!test
%! ## Data a likelihood cannot take, under the caller's name.
%! ev = @(y, varargin) mgp_evidence (x, y, k, varargin{:});
%! pr = @(y, varargin) mgp_predict (x, y, xs, k, varargin{:});
%! neg = counts; neg(5) = -1;
%! half = labels; half(2) = 0.5;
%! bad = {@() ev (neg, "likelihood", "poisson"), "mgp_evidence:y"
%!        @() ev (counts + 0.5, "likelihood", "negbin"), "mgp_evidence:values"
%!        @() ev (counts + 0.5, "likelihood", mgp_likelihood ("negbin", 1)), "mgp_evidence:y"
%!        @() ev (counts, "likelihood", "binomial"), "mgp_evidence:y"
%!        @() ev (half, "likelihood", "logit"), "mgp_evidence:y"
%!        @() ev (labels, "likelihood", "logit", "exposure", exposure), "mgp_evidence:exposure"
%!        @() ev (counts, "likelihood", "poisson", "trials", exposure), "mgp_evidence:trials"
%!        @() ev (counts, "likelihood", "poisson", "exposure", -exposure), "mgp_evidence:exposure"
%!        @() ev (counts, "likelihood", "poisson", "exposure", 1), "mgp_evidence:exposure"
%!        @() ev (counts, "likelihood", "binomial", "trials", 0.5 + counts), "mgp_evidence:trials"
%!        @() ev (counts, "likelihood", "poisson", "pointnoise", exposure), "mgp_evidence:noise"
%!        @() ev (counts, 0.1, "likelihood", "poisson"), "mgp_evidence:noise"
%!        @() mgp_evidence (x, counts, k + mgp_kernel ("noise", 1), "likelihood", "poisson"), "mgp_evidence:noise"
%!        @() ev (counts, 0.1, "likelihood", mgp_likelihood ("gaussian", 1)), "mgp_evidence:noise"
%!        @() ev (counts, "likelihood", "gaussian"), "mgp_evidence:values"
%!        @() ev (counts, "likelihood", "studentt"), "mgp_evidence:values"
%!        @() ev (counts, "likelihood", struct ("a", 1)), "mgp_evidence:likelihood"
%!        @() pr (half, "likelihood", "logit"), "mgp_predict:y"
%!        @() pr (labels, "likelihood", "logit", "exposure", exposure), "mgp_predict:exposure"
%!        @() pr (counts, "likelihood", "poisson", "predictive", true, "covariance", true), "mgp_predict:covariance"
%!        @() pr (counts, "likelihood", mgp_likelihood ("studentt", 1, 3), "exposure", exposure), "mgp_predict:exposure"};
%! for c = 1:rows (bad)
%!   err = [];
%!   try
%!     bad{c, 1} ();
%!   catch err
%!   end_try_catch
%!   assert (! isempty (err), sprintf ("case %d accepted", c));
%!   assert (err.identifier, ["markovgp:" bad{c, 2}], sprintf ("case %d: %s", c, err.message));
%! endfor

%!test
%! ## A fit on the Laplace evidence ends where its gradient in the free values vanishes; a fixed
%! ## value stays; the gaussian likelihood fits as the kernel's noise term does.
%! [kf, nlml, info] = mgp_fit (x, counts, mgp_kernel ("matern52", NaN, NaN), "likelihood", ...
%!                             "poisson", "exposure", exposure);
%! [nle, grad] = mgp_evidence (x, counts, kf, "likelihood", "poisson", "exposure", exposure);
%! assert (nlml, nle, 1e-12 * abs (nle));
%! [~, theta] = mgp_model_vector (kf);
%! assert (abs (grad .* theta(1:2)) < 1e-4);
%! assert (! mgp_has_noise (kf));
%! lik = mgp_likelihood ("negbinomial", NaN, "upper", 50);
%! kfix = mgp_kernel ("matern52", 1.5, NaN, "fixed", "ell");
%! quiet = warning ("off", "mgp_fit:atbound");
%! [kf, nlml, info] = mgp_fit (x, counts, kfix, "likelihood", lik);
%! warning (quiet);
%! assert (! isempty (strfind (info.message, "negbinomial.dispersion = 50 is at its upper bound")));
%! [~, theta] = mgp_model_vector (kf);
%! assert (theta(1), 1.5);
%! assert (info.names(end), {"negbinomial.dispersion"});
%! r = info.likelihood.values;
%! assert (r > 0 && r <= 50);
%! [nle, grad] = mgp_evidence (x, counts, kf, "likelihood", info.likelihood);
%! assert (nlml, nle, 1e-12 * abs (nle));
%! ## These counts are under-dispersed: the dispersion ends at its bound, pressing against it.
%! assert (abs (grad(2) * theta(2)) < 1e-4);
%! assert (r, 50, 1e-10);
%! assert (grad(3) < 0);
%! assert (info.laplace.atbound, [false; true]);
%! y = sin (x) + 0.2 * cos (7 * x) + 0.1 * cos (40 * x);
%! [kg, ng, ig] = mgp_fit (x, y, mgp_kernel ("matern32"), "likelihood", "gaussian");
%! [kn, nn] = mgp_fit (x, y, mgp_kernel ("matern32"));
%! [~, tn] = mgp_model_vector (kn);
%! [~, tg] = mgp_model_vector (kg);
%! assert (ng, nn, 1e-8 * abs (nn));
%! assert ([tg(1:2); ig.likelihood.values], tn, 1e-3 * tn);
%! err = [];
%! try
%!   mgp_fit (x, counts, mgp_kernel ("matern32") + mgp_kernel ("noise"), "likelihood", "poisson");
%! catch err
%! end_try_catch
%! assert (err.identifier, "markovgp:mgp_fit:noise");

%!test
%! ## A prior on a likelihood's hyperparameter: the MAP fit of the dispersion (the kernel held)
%! ## is where the Laplace evidence times the log-normal prior peaks, by a search on log r;
%! ## a prior on a fixed value is refused.
%! k = mgp_kernel ("matern52", 1.5, 1, "fixed", "all");
%! lik = mgp_likelihood ("negbinomial", NaN, "prior", {"dispersion", mgp_prior("lognormal", log (3), 0.2)});
%! [kf, nlml, info] = mgp_fit (x, counts, k, "likelihood", lik, "exposure", exposure);
%! assert (info.map);
%! objective = @(z) mgp_evidence (x, counts, k, "likelihood", mgp_likelihood ("negbinomial", exp (z)), ...
%!                                "exposure", exposure) + (z - log (3)) ^ 2 / (2 * 0.2 ^ 2);
%! z = fminbnd (objective, log (3) - 1.5, log (3) + 1.5, optimset ("TolX", 1e-10));
%! assert (log (info.likelihood.values), z, 1e-4);
%! err = [];
%! try
%!   mgp_likelihood ("negbinomial", 2, "fixed", "all", "prior", mgp_prior ("lognormal", 0, 1));
%! catch err
%! end_try_catch
%! assert (err.identifier, "markovgp:mgp_likelihood:prior");

%!test
%! ## The Student-t through the toolbox: mgp_evidence is the command's EP evidence on the
%! ## sorted data, a fit sets sigma and nu from the data and ends where the gradient vanishes,
%! ## and the posterior mean stays on the signal at an outlier that drags the Gaussian one.
%! ## (Noise the kernel cannot follow: on data it can interpolate the evidence grows without
%! ## bound as sigma falls, and so does a fit's.)
%! randn ("state", 7);
%! y = sin (x) + 0.05 * randn (size (x));
%! [~, worst] = min (abs (x - 5));
%! y(worst) += 4;
%! lik = mgp_likelihood ("studentt", 0.1, 4);
%! [nle, grad, names] = mgp_evidence (x, y, k, "likelihood", lik);
%! [model, theta] = mgp_model_vector (k);
%! [xo, order] = sort (x);
%! [want, wgrad] = markov_model_laplace (model, [theta(1:2); 0.1; 4], xo, y(order), 7, []);
%! assert (nle, want, 1e-12 * abs (want));
%! assert (grad, wgrad, 1e-10 * norm (wgrad));
%! assert (names(end-1:end), {"studentt.sigma"; "studentt.nu"});
%! [kf, nlml, info] = mgp_fit (x, y, mgp_kernel ("matern52"), "likelihood", "studentt");
%! [nle, grad] = mgp_evidence (x, y, kf, "likelihood", info.likelihood);
%! assert (nlml, nle, 1e-12 * abs (nle));
%! [~, theta] = mgp_model_vector (kf);
%! assert (abs (grad .* [theta(1:2); info.likelihood.values]) < 1e-3);
%! mu = mgp_predict (x, y, x(worst), kf, "likelihood", info.likelihood);
%! mg = mgp_predict (x, y, x(worst), mgp_fit (x, y, mgp_kernel ("matern52")));
%! assert (abs (mu - sin (x(worst))) < 0.1);
%! assert (mg - sin (x(worst)) > 0.3);
%! ## A new target adds the t's variance sigma^2 nu / (nu - 2), none below 2 degrees of freedom.
%! [mu, s2] = mgp_predict (x, y, x(worst), kf, "likelihood", lik);
%! [m, v] = mgp_predict (x, y, x(worst), kf, "likelihood", lik, "predictive", true);
%! assert ([m, v], [mu, s2 + 0.1 ^ 2 * 2], 1e-12);
%! [~, v] = mgp_predict (x, y, x(worst), kf, "likelihood", mgp_likelihood ("studentt", 0.1, 1.5), ...
%!                       "predictive", true);
%! assert (v, Inf);

%!test
%! ## The Student-t's approximation: EP by default, the bound by "approximation", each the
%! ## command's; EP's sites (negative at the outlier) reach mgp_predict, its quantiles and
%! ## mgp_sample as sites, whose paths follow the predicted moments.
%! y = sin (x) + 0.1 * cos (7 * x);
%! [~, worst] = min (abs (x - 5));
%! y(worst) += 4;
%! [model, theta] = mgp_model_vector (k);
%! t = [theta(1:2); 0.1; 4];
%! [xo, order] = sort (x);
%! ep = mgp_likelihood ("studentt", 0.1, 4);
%! bound = mgp_likelihood ("studentt", 0.1, 4, "approximation", "bound");
%! assert (mgp_evidence (x, y, k, "likelihood", ep), markov_model_laplace (model, t, xo, y(order), 7, []));
%! assert (mgp_evidence (x, y, k, "likelihood", bound), ...
%!         markov_model_laplace (model, t, xo, y(order), 7, [], [], struct ("bound", 1)));
%! [~, ~, f, v, sites] = markov_model_laplace (model, t, xo, y(order), 7, []);
%! assert (any (sites(:, 2) < 0));
%! [mu, s2, ~, Q] = mgp_predict (x, y, x, k, "likelihood", ep, "quantiles", [0.1, 0.9]);
%! assert (mu(order), f, 1e-10);
%! assert (s2(order), v, 1e-10);
%! assert (Q, mu + sqrt (s2) * (-sqrt (2) * erfcinv (2 * [0.1, 0.9])), 1e-10);
%! F = mgp_sample (x, y, xs, k, 4000, 5, "likelihood", ep);
%! [m, s] = mgp_predict (x, y, xs, k, "likelihood", ep);
%! assert (abs (mean (F, 1)' - m) < 4.5 * sqrt (s / 4000));
%! for bad = {{"poisson", "approximation", "ep"}, {"studentt", "approximation", "laplace"}}
%!   err = [];
%!   try
%!     mgp_likelihood (bad{1}{:});
%!   catch err
%!   end_try_catch
%!   assert (err.identifier, "markovgp:mgp_likelihood:approximation");
%! endfor

%!test
%! ## A kernel beyond 6 states fits by EP (its gradient by the evidence's reverse pass over
%! ## signed sites) as by the bound.
%! wide = mgp_kernel ("matern52") + mgp_kernel ("matern52", 5, 0.3) + mgp_kernel ("matern32");
%! y = sin (x) + 0.1 * cos (7 * x);
%! y(7) += 3;
%! [~, nlml] = mgp_fit (x, y, wide, "likelihood", "studentt");
%! assert (isfinite (nlml));
%! [~, nlml] = mgp_fit (x, y, wide, "likelihood", mgp_likelihood ("studentt", "approximation", "bound"));
%! assert (isfinite (nlml));
