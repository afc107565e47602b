% Priors on hyperparameters: each density against its textbook formula, its gradients by
% finite differences and its normalisation; the MAP fit against a direct maximisation of the
% dense evidence plus the prior; the Laplace covariance against second differences of that
% objective; kernels saved and reloaded in every format with the same evidence bit for bit.

%!function [lp, name] = textbook (p, t)
%! ## The densities of theta by their textbook formulas, written as densities (not logs).
%! q = p.parameters; name = p.mgp_prior;
%! switch (name)
%!   case "lognormal"
%!     d = exp (-(log (t) - q(1)) .^ 2 / (2 * q(2) ^ 2)) ./ (t * q(2) * sqrt (2 * pi));
%!   case "normal"                        # a density of log (theta): divide by theta
%!     d = exp (-(log (t) - q(1)) .^ 2 / (2 * q(2) ^ 2)) / (q(2) * sqrt (2 * pi)) ./ t;
%!   case "gamma"
%!     d = q(2) ^ q(1) * t .^ (q(1) - 1) .* exp (-q(2) * t) / gamma (q(1));
%!   case "invgamma"
%!     d = q(2) ^ q(1) * t .^ (-q(1) - 1) .* exp (-q(2) ./ t) / gamma (q(1));
%!   case "halfnormal"
%!     d = 2 * exp (-t .^ 2 / (2 * q(1) ^ 2)) / (q(1) * sqrt (2 * pi));
%!   case "halfcauchy"
%!     d = 2 ./ (pi * q(1) * (1 + (t / q(1)) .^ 2));
%!   case "loguniform"
%!     d = (t >= q(1) & t <= q(2)) ./ (t * log (q(2) / q(1)));
%! endswitch
%! lp = log (d);
%!endfunction

%!function priors = all_priors ()
%! priors = {mgp_prior("lognormal", 0.5, 0.8), mgp_prior("Normal", -1, 2), ...
%!           mgp_prior("gamma", 2.5, 3), mgp_prior("inverse-gamma", 3, 2), ...
%!           mgp_prior("half-normal", 0.7), mgp_prior("halfcauchy", 1.5), ...
%!           mgp_prior("loguniform", 0.1, 20)};
%!endfunction

%!function f = dense_posterior (h, model, x, y, priors)
%! ## -log evidence of the dense GP less the textbook log prior of the log values h.
%! f = mgp_test_model_evidence (model, exp (h), x, y);
%! for i = 1:numel (h)
%!   f -= textbook (priors{i}, exp (h(i))) + h(i);
%! endfor
%!endfunction

%!test
%! ## Each density: the log density of theta and of log (theta) against the textbook formula,
%! ## both gradients against central differences, and a total mass of 1.
%! t = [0.15; 0.6; 1.3; 4; 11];
%! for p = all_priors ()
%!   p = p{1};
%!   [lp, dlp] = mgp_prior (p, t);
%!   assert (lp, textbook (p, t), 1e-12 * max (1, abs (lp)));
%!   h = 1e-6 * t;
%!   assert (dlp, (mgp_prior (p, t + h) - mgp_prior (p, t - h)) ./ (2 * h), 1e-6 * max (1, abs (dlp)));
%!   [lz, dlz] = mgp_prior (p, t, "log");
%!   assert (lz, lp + log (t), 1e-12 * max (1, abs (lz)));
%!   z = log (t);
%!   assert (dlz, (mgp_prior (p, exp (z + 1e-6), "log") - mgp_prior (p, exp (z - 1e-6), "log")) / 2e-6, ...
%!           1e-6 * max (1, abs (dlz)));
%!   zz = linspace (-40, 40, 400001);
%!   assert (trapz (zz, exp (mgp_prior (p, exp (zz), "log"))), 1, 1e-4);  # a log-uniform's steps
%! endfor
%! ## Outside the support: -Inf and a zero derivative; the half densities are finite at 0.
%! [lp, dlp] = mgp_prior (mgp_prior ("loguniform", 1, 2), [0.5, 3, -1]);
%! assert (lp, -Inf (1, 3)); assert (dlp, zeros (1, 3));
%! assert (mgp_prior (mgp_prior ("halfnormal", 2), 0), log (2 / (2 * sqrt (2 * pi))), 1e-15);
%! assert (mgp_prior (mgp_prior ("gamma", 2, 1), -1), -Inf);

%!test
%! ## The MAP fit reaches the optimum of the dense evidence plus the prior that a
%! ## derivative-free search finds; nlml stays -log evidence there, and the log prior is
%! ## reported apart. The prior on ell is strong enough to move it from the evidence's optimum.
%! rand ("seed", 5); randn ("seed", 6);
%! x = sort (15 * rand (50, 1)); y = sin (x / 1.5) + 0.3 * randn (50, 1);
%! priors = {mgp_prior("lognormal", log (5), 0.3), mgp_prior("gamma", 2, 2), ...
%!           mgp_prior("halfcauchy", 0.2)};
%! k = mgp_kernel ("matern52", "prior", {"lengthscale", priors{1}, "s2", priors{2}}) ...
%!     + mgp_kernel ("noise", "prior", priors{3});
%! [kf, nlml, info] = mgp_fit (x, y, k);
%! assert (info.converged && info.map);
%! [model, theta] = mgp_model_vector (kf);
%! f = @(h) dense_posterior (h, model, x, y, priors);
%! assert (nlml, mgp_test_model_evidence (model, theta, x, y), 1e-9 * abs (nlml));
%! assert (info.log_evidence, -nlml);
%! assert (info.log_prior, mgp_test_model_evidence (model, theta, x, y) - f (log (theta)), 1e-9);
%! hd = fminsearch (f, log (theta) + 0.2, optimset ("TolX", 1e-10, "TolFun", 1e-12, ...
%!                                                  "MaxFunEvals", 6000, "MaxIter", 6000));
%! assert (log (theta), hd, 1e-4);
%! assert (f (log (theta)) <= f (hd) + 1e-8);
%! kml = mgp_fit (x, y, mgp_kernel ("matern52") + mgp_kernel ("noise"));
%! [~, tml] = mgp_model_vector (kml);
%! assert (abs (log (tml(1) / theta(1))) > 0.05);

%!test
%! ## The Laplace covariance is the inverse of the Hessian of the objective (here from second
%! ## differences of the dense objective's values), and the standard errors follow from it
%! ## by the delta method; a hyperparameter held at a bound (the end of a log-uniform prior) is
%! ## left out, the others' covariance the inverse of the Hessian without it.
%! rand ("seed", 8); randn ("seed", 9);
%! x = sort (30 * rand (60, 1)); y = cos (x / 3) + 0.2 * randn (60, 1);
%! k = mgp_kernel ("matern32") + mgp_kernel ("noise");
%! [kf, nlml, info] = mgp_fit (x, y, k);
%! [model, theta] = mgp_model_vector (kf);
%! f = @(h) mgp_test_model_evidence (model, exp (h), x, y);
%! h0 = log (theta); n = numel (h0); d = 1e-3; H = zeros (n);
%! for i = 1:n
%!   for j = 1:n
%!     ei = d * ((1:n)' == i); ej = d * ((1:n)' == j);
%!     H(i, j) = (f (h0 + ei + ej) - f (h0 + ei - ej) - f (h0 - ei + ej) + f (h0 - ei - ej)) / (4 * d ^ 2);
%!   endfor
%! endfor
%! assert (info.laplace.message, "positive definite");
%! assert (info.laplace.hessian, info.laplace.hessian');
%! assert (info.laplace.covariance, inv (H), 2e-4 * norm (inv (H)));
%! assert (info.stderr, theta .* sqrt (diag (info.laplace.covariance)), 1e-12);
%! assert (info.laplace.names, {"matern32.ell"; "matern32.s2"; "noise"});
%! ## The noise held at the lower end of its prior's support.
%! top = theta(3) * 3;
%! kb = mgp_kernel ("matern32") + mgp_kernel ("noise", "prior", mgp_prior ("loguniform", top, 10 * top));
%! [kbf, ~, ib] = mgp_fit (x, y, kb);
%! [~, tb] = mgp_model_vector (kbf);
%! assert (tb(3), top, 1e-12 * top);
%! assert (ib.laplace.atbound', [false, false, true]);
%! assert (all (isnan ([ib.laplace.covariance(3, :), ib.laplace.covariance(:, 3)', ib.stderr(3)])));
%! fb = @(h) mgp_test_model_evidence (model, exp ([h; log(top)]), x, y);
%! Hb = zeros (2);
%! for i = 1:2
%!   for j = 1:2
%!     ei = d * ((1:2)' == i); ej = d * ((1:2)' == j); hb = log (tb(1:2));
%!     Hb(i, j) = (fb (hb + ei + ej) - fb (hb + ei - ej) - fb (hb - ei + ej) + fb (hb - ei - ej)) / (4 * d ^ 2);
%!   endfor
%! endfor
%! assert (ib.laplace.covariance(1:2, 1:2), inv (Hb), 2e-4 * norm (inv (Hb)));
%! ## A free scale times a free variance is a flat direction: no Gaussian, until a prior on
%! ## the scale makes the optimum a point.
%! ks = mgp_kernel ("scale", 1) * mgp_kernel ("matern32") + mgp_kernel ("noise");
%! ws = warning ("off", "mgp_fit:notconverged");
%! [~, ~, iflat] = mgp_fit (x, y, ks);
%! warning (ws);
%! assert (! isempty (strfind (iflat.laplace.message, "not positive definite")));
%! assert (all (isnan ([iflat.laplace.covariance(:); iflat.stderr])));
%! kp = mgp_kernel ("scale", 1, "prior", mgp_prior ("lognormal", 0, 1)) * mgp_kernel ("matern32") ...
%!      + mgp_kernel ("noise");
%! [~, ~, ip] = mgp_fit (x, y, kp);
%! assert (ip.laplace.message, "positive definite");
%! assert (all (isfinite (ip.stderr)));
%! ## Fixed hyperparameters have no standard error; "laplace", false skips it.
%! [~, ~, ifx] = mgp_fit (x, y, mgp_kernel ("matern32", 3, 1, "fixed", "s2") + mgp_kernel ("noise"), "laplace", false);
%! assert (isnan (ifx.stderr));
%! assert (size (ifx.laplace.covariance), [2, 2]);

%!test
%! ## A fitted kernel with priors, bounds, fixed values and approximation options survives
%! ## every save format as its plain struct, and Octave's MAT formats as the object itself
%! ## (reloaded as a struct): every toolbox function takes what is loaded, with the evidence
%! ## bit for bit.
%! rand ("seed", 1); randn ("seed", 2);
%! x = sort (10 * rand (40, 1)); y = sin (x) + 0.1 * randn (40, 1);
%! k = mgp_kernel ("sqexp", 1, 1, "order", 6, "prior", {"ell", mgp_prior("invgamma", 3, 2)}) ...
%!     + 2 * (mgp_kernel ("periodic", 3, 1, 1, "tolerance", 1e-4, "fixed", "period") ...
%!            * mgp_kernel ("matern32", 5, 1, "fixed", "s2", "lower", [0.1, NaN])) ...
%!     + mgp_kernel ("scale", 0.5, "prior", mgp_prior ("lognormal", 0, 1)) * mgp_kernel ("cosine", 2.5, 0.3) ...
%!     + mgp_kernel ("linear", 1, 0.01) + mgp_kernel ("noise", 0.01, "prior", mgp_prior ("loguniform", 1e-4, 1));
%! k = mgp_fit (x, y, k, "maxiter", 3, "laplace", false);
%! [nle, grad] = mgp_evidence (x, y, k);
%! s = mgp_kernel_struct (k);
%! formats = {"-text", "-binary", "-v6", "-v7", "-mat7-binary"};
%! if (__octave_config_info__ ("build_features").HDF5)
%!   formats{end + 1} = "-hdf5";
%! endif
%! file = [tempname() ".sav"];
%! unwind_protect
%!   for fmt = formats
%!     save (fmt{1}, file, "s");
%!     r = load (file);
%!     assert (isequaln (mgp_kernel_struct (mgp_kernel (r.s)), s), fmt{1});
%!     [nle2, grad2] = mgp_evidence (x, y, r.s);
%!     assert (isequal ([nle2; grad2], [nle; grad]), fmt{1});
%!     assert (mgp_formula (mgp_kernel (r.s)), mgp_formula (k));
%!   endfor
%!   ws = warning ("off", "all");
%!   for fmt = {"-v6", "-v7"}
%!     save (fmt{1}, file, "k");
%!     r = load (file);
%!     assert (isequal (mgp_evidence (x, y, r.k), nle), fmt{1});
%!   endfor
%!   warning (ws);
%! unwind_protect_cleanup
%!   delete (file);
%! end_unwind_protect
%! xs = (0:0.5:11)';
%! [mu, s2] = mgp_predict (x, y, xs, s);
%! [mu0, s20] = mgp_predict (x, y, xs, k);
%! assert (isequal ([mu, s2], [mu0, s20]));
%! assert (isequal (mgp_sample (x, y, xs, s, 2, 7), mgp_sample (x, y, xs, k, 2, 7)));
%! [kf, nlml] = mgp_fit (x, y, s, "maxiter", 0, "laplace", false);
%! assert (isequal (nlml, nle) && isa (kf, "mgp_kernel"));

%!test
%! ## A kernel kept in older form (no priors field) reloads; a struct that is not a saved kernel,
%! ## or one whose values were changed out of range, is refused by name.
%! k = mgp_kernel ("matern32", 2, 1) + mgp_kernel ("noise", 0.1);
%! s = mgp_kernel_struct (k);
%! old = s; old = rmfield (old, "priors");
%! old.parts = cellfun (@(p) rmfield (p, "priors"), old.parts, "UniformOutput", false);
%! assert (mgp_formula (mgp_kernel (old)), mgp_formula (k));
%! bad = s; bad.parts{1}.values(1) = -2;
%! fixedprior = s; fixedprior.parts{1}.free(1) = false;
%! fixedprior.parts{1}.priors{1} = mgp_prior ("gamma", 1, 1);
%! x = (1:10)'; y = sin (x);
%! for c = {struct("a", 1), bad, fixedprior, setfield(s, "kind", "tree")}
%!   err = [];
%!   try
%!     mgp_evidence (x, y, c{1});
%!   catch err
%!   end_try_catch
%!   assert (err.identifier, "markovgp:mgp_evidence:saved");
%!   assert (! isempty (strfind (err.message, "not a saved kernel")), err.message);
%! endfor
