% mgp_fit on kernels: the optimum of the dense evidence reached, the default start on a long
% irregular series, missing targets and per-point noise, fixed values and bounds, restarts,
% the warning of a fit that stops early, the progress lines.

%!function [x, y] = sine_data (n, seed)
%! rand ("seed", seed); randn ("seed", seed + 1);
%! x = cumsum (0.05 + rand (n, 1));
%! y = sin (x / 10) + 0.1 * randn (n, 1);
%!endfunction

%!function g = gradient_in_log (model, t, fi, z, x, y)
%! t(fi) = exp (z);
%! [~, gt] = markov_model_evidence (model, t, x, y, []);
%! g = gt(fi) .* t(fi);
%!endfunction

%!test
%! ## On a small problem the fit reaches the optimum of the dense-GP evidence that a
%! ## derivative-free search on the dense evidence finds independently.
%! rand ("seed", 3); randn ("seed", 4);
%! x = sort (20 * rand (70, 1)); y = 1.5 + sin (x / 2) + 0.2 * randn (70, 1);
%! k = mgp_kernel ("matern32") + mgp_kernel ("constant");
%! ## The Matern's long length-scale takes the level: the evidence is highest with the constant's
%! ## variance at its bound, where the fit ends and says so, and only that.
%! warning ("off", "mgp_fit:atbound", "local");
%! [kf, nlml, info] = mgp_fit (x, y, k);
%! assert (numel (info.warnings), 1);
%! assert (strncmp (info.warnings{1}, "constant.s2 = ", 14));
%! assert (! isempty (strfind (info.warnings{1}, "lower bound")));
%! [model, theta] = mgp_model_vector (kf);
%! f = @(h) mgp_test_model_evidence (model, exp (h), x, y);
%! assert (nlml, f (log (theta)), 1e-9 * abs (nlml));
%! hd = fminsearch (f, log (theta) + 0.3, optimset ("TolX", 1e-10, "TolFun", 1e-12, ...
%!                                                  "MaxFunEvals", 6000, "MaxIter", 6000));
%! assert (nlml, f (hd), 1e-9 * abs (nlml));
%! assert (nlml <= f (hd) + 1e-8);

%!test
%! ## The default start takes a period from the periodogram of the data less their trend: on
%! ## weekly dates with gaps and a steep trend, the largest peak of the raw periodogram is where
%! ## the sampling beats with the transform's grid (0.027 here, 0.024 years on the CO2 series).
%! randn ("seed", 7);
%! t = 1990 + (0:299)' * 7 / 365.25;  t([40:43, 150, 151]) = [];
%! y = 3 * (t - 1990) + 0.5 * sin (2 * pi * t) + 0.05 * randn (size (t));
%! kf = mgp_fit (t, y, mgp_kernel ("periodic") + mgp_kernel ("linear"), "maxiter", 0);
%! [~, theta, ~, ~, ~, names] = mgp_model_vector (kf);
%! assert (theta(strcmp (names, "periodic.period")), 1, 0.01);

%!test
%! ## The long irregular sine: from the default start the fit reaches the optimum that a start
%! ## at the right length-scale reaches, not the noise-only solution.
%! [x, y] = sine_data (3e4, 5);
%! [kf, nlml, info] = mgp_fit (x, y, mgp_kernel ("matern32"));
%! assert (info.converged);
%! [~, good] = mgp_fit (x, y, mgp_kernel ("matern32", 10, 0.5) + mgp_kernel ("noise", 0.01));
%! assert (nlml, good, 1e-8 * abs (good));
%! [~, theta] = mgp_model_vector (kf);
%! assert (theta(1) > 3 && theta(1) < 100);
%! assert (abs (theta(3) / 0.01 - 1) < 0.1);
%! assert (nlml, mgp_evidence (x, y, kf), 1e-12 * abs (nlml));

%!test
%! ## Missing targets: the fit is the fit of the others. Per-point noise: the fitted noise is
%! ## what the given variances leave over, and the evidence is the one with them.
%! [x, y] = sine_data (2000, 7);
%! ym = y; ym(1:7:end) = NaN;
%! k = mgp_kernel ("matern52");
%! [k1, n1] = mgp_fit (x, ym, k);
%! [k2, n2] = mgp_fit (x(! isnan (ym)), ym(! isnan (ym)), k);
%! [~, t1] = mgp_model_vector (k1); [~, t2] = mgp_model_vector (k2);
%! assert (n1, n2, 1e-9 * abs (n2));
%! assert (t1, t2, 1e-5 * t2);
%! v = 0.008 * ones (2000, 1);
%! [k3, n3] = mgp_fit (x, y, k, "pointnoise", v);
%! [~, t3] = mgp_model_vector (k3);
%! assert (t3(end) < 0.005);
%! assert (n3, mgp_evidence (x, y, k3, "pointnoise", v), 1e-12 * abs (n3));

%!test
%! ## Fixed values stay as given, also when unset (then from the data); a bound that excludes
%! ## the optimum is where the fit stops; the noise term's own bounds hold.
%! [x, y] = sine_data (1000, 9);
%! [kf, ~] = mgp_fit (x, y, mgp_kernel ("matern32", 5, NaN, "fixed", "ell"));
%! [~, theta] = mgp_model_vector (kf);
%! assert (theta(1), 5);
%! warning ("off", "mgp_fit:atbound", "local");
%! [kb, ~] = mgp_fit (x, y, mgp_kernel ("matern32", 20, 0.5, "upper", [4, NaN]));
%! [~, theta] = mgp_model_vector (kb);
%! assert (theta(1), 4, 1e-12);
%! kn = mgp_kernel ("matern32") + mgp_kernel ("noise", 0.1, "lower", 0.05);
%! [~, theta] = mgp_model_vector (mgp_fit (x, y, kn));
%! assert (theta(end), 0.05, 1e-12);

%!test
%! ## Restarts: seeded (the same seed, the same fit), never worse than the first fit.
%! [x, y] = sine_data (500, 11);
%! k = mgp_kernel ("matern12") + mgp_kernel ("matern52");
%! [~, n0] = mgp_fit (x, y, k);
%! [k1, n1, info] = mgp_fit (x, y, k, "restarts", 2, "seed", 3);
%! [k2, n2] = mgp_fit (x, y, k, "Restarts", 2, "SEED", 3);
%! assert (info.restarts, 2);
%! assert (n1 <= n0);
%! assert (n2, n1);
%! assert (mgp_formula (k2), mgp_formula (k1));

%!test
%! ## A fit that stops at the iteration limit says so; the progress lines.
%! [x, y] = sine_data (300, 13);
%! warning ("off", "mgp_fit:notconverged", "local");
%! [~, ~, info] = mgp_fit (x, y, mgp_kernel ("matern32"), "maxiter", 1);
%! assert (! info.converged);
%! text = evalc ('[~, ~, info] = mgp_fit (x, y, mgp_kernel ("matern32"), "display", "iter");');
%! lines = strsplit (strtrim (text), "\n");
%! assert (numel (lines), info.iterations + 3);
%! assert (! isempty (strfind (lines{end}, info.message)));

%!warning <stopped without converging> mgp_fit (cumsum (0.5 + rand (300, 1)), randn (300, 1), mgp_kernel ("matern32"), "maxiter", 1);

%!error <no targets> mgp_fit ((1:3)', NaN (3, 1), mgp_kernel ("matern12"))
%!error <unknown option "lower"> mgp_fit ((1:3)', (1:3)', mgp_kernel ("matern12"), "lower", 1)
%!error <restarts must be> mgp_fit ((1:3)', (1:3)', mgp_kernel ("matern12"), "restarts", -1)
%!error <display must be> mgp_fit ((1:3)', (1:3)', mgp_kernel ("matern12"), "display", "all")

%!test
%! ## The approximate kernels at their automatic orders against the dense GP of the exact
%! ## kernel: the periodic at a short length-scale (8 harmonics miss the evidence by 1e-2
%! ## there), the squared exponential over 50 length-scales (order 6 misses it by 0.3 nats);
%! ## the evidence output reports the orders. A kernel error of 1e-6 moves this evidence by
%! ## up to 1e-3 nats: the periodic is held to 1e-12 for the comparison.
%! rand ("seed", 21); randn ("seed", 22);
%! x = sort (50 * rand (120, 1)); y = sin (x) + 0.3 * randn (120, 1);
%! cases = {mgp_kernel("periodic", 2.3, 0.3, 1.4), 17, 1e-6, 1e-5;
%!          mgp_kernel("periodic", 2.3, 0.3, 1.4, "tolerance", 1e-12), 0, 1e-12, 1e-12;
%!          mgp_kernel("sqexp", 1, 1.2), 17, 1e-6, 1e-5};
%! for i = 1:rows (cases)
%!   [model, theta] = mgp_model_vector (cases{i, 1} + mgp_kernel ("noise", 0.2));
%!   [nle, ~, approx] = markov_model_evidence (model, theta, x, y, []);
%!   if (cases{i, 2} > 0)
%!     assert (approx(1), cases{i, 2});
%!   end
%!   assert (approx(2) <= approx(3) && approx(3) == cases{i, 3} && approx(4) == approx(1));
%!   assert (nle, mgp_test_model_evidence (model, theta, x, y), cases{i, 4} * abs (nle));
%! end

%!test
%! ## A fixed order that misses the tolerance warns from the commands, naming the kernel, its
%! ## error and the order that would do; a looser tolerance needs fewer harmonics.
%! x = (0:0.1:20)'; y = sin (x);
%! k = mgp_kernel ("periodic", 2.3, 0.3, 1, "harmonics", 8) + mgp_kernel ("noise", 0.1);
%! lastwarn ("");
%! mgp_evidence (x, y, k);
%! [msg, id] = lastwarn ();
%! assert (id, "markovgp:approximation");
%! assert (! isempty (strfind (msg, "periodic")) && ! isempty (strfind (msg, "0.011")));
%! assert (! isempty (strfind (msg, "17 harmonics would meet it")));
%! lastwarn ("");
%! [model, theta] = mgp_model_vector (mgp_kernel ("periodic", 2.3, 0.3, 1, "tolerance", 1e-3) ...
%!                                    + mgp_kernel ("noise", 0.1));
%! [~, ~, approx] = markov_model_evidence (model, theta, x, y, []);
%! assert (model(2), -3);
%! assert (approx(1) < 17 && approx(2) <= 1e-3);
%! mgp_evidence (x, y, mgp_kernel ("periodic", 2.3, 0.3, 1) + mgp_kernel ("noise", 0.1));
%! assert (lastwarn (), "");

%!test
%! ## Automatic orders whose states together pass the engine's largest state are loosened
%! ## until the model fits, with a warning for each leaf that then misses its tolerance,
%! ## rather than a refused model: a quasi-periodic product at a short length-scale needs
%! ## about 55 x 18 states at 1e-6.
%! x = (0:0.05:10)'; y = sin (2 * pi * x);
%! k = mgp_kernel ("periodic", 1, 0.2, 1) * mgp_kernel ("sqexp", 5, 1) + mgp_kernel ("noise", 0.1);
%! lastwarn ("");
%! nle = mgp_evidence (x, y, k);
%! [msg, id] = lastwarn ();
%! assert (isfinite (nle));
%! assert (id, "markovgp:approximation");
%! assert (! isempty (strfind (msg, "above the tolerance 1e-06")));
%! [model, theta] = mgp_model_vector (k);
%! [~, ~, approx] = markov_model_evidence (model, theta, x, y, []);
%! assert ((2 * approx(1, 1) + 1) * approx(2, 1) <= 256);
%! assert (any (approx(:, 2) > 1e-6));

%!test
%! ## A fit ending with a hyperparameter at a bound, or an approximation above its tolerance,
%! ## claims no convergence and says why, once, at its end.
%! [x, y] = sine_data (400, 9);
%! warning ("off", "mgp_fit:atbound", "local");
%! warning ("off", "mgp_fit:approximation", "local");
%! [~, ~, info] = mgp_fit (x, y, mgp_kernel ("matern32", NaN, NaN, "upper", [0.5; NaN]));
%! assert (! info.converged);
%! assert (numel (info.warnings), 1);
%! assert (! isempty (strfind (info.warnings{1}, "matern32.ell = 0.5 is at its upper bound")));
%! k = mgp_kernel ("periodic", 20 * pi, 0.3, NaN, "harmonics", 8, "fixed", "ell");
%! [~, ~, info] = mgp_fit (x, y, k);
%! assert (! info.converged);
%! assert (any (! cellfun (@isempty, strfind (info.warnings, "17 harmonics would meet it"))));
%! ## Two leaves of one kind are told apart by their labels.
%! k = mgp_kernel ("sqexp", 2, 1, "order", 4, "fixed", "all") + mgp_kernel ("sqexp", NaN, NaN);
%! [~, ~, info] = mgp_fit (x, y, k);
%! assert (any (strncmp (info.warnings, "sqexp_1 at order 4 is", 21)));
%! assert (! any (strncmp (info.warnings, "sqexp_2 at", 10)));
%! ## A rational quadratic at its most accurate graded structure is named by its terms.
%! k = mgp_kernel ("ratquad", 3, 1, 0.1, "fixed", "all") + mgp_kernel ("noise", NaN);
%! [~, ~, info] = mgp_fit (x, y, k);
%! hit = info.warnings(! cellfun (@isempty, strfind (info.warnings, "ratquad at")));
%! assert (numel (hit), 1);
%! assert (! isempty (regexp (hit{1}, "^ratquad at \\d+ terms of orders? (up to )?\\d{1,2} is", "once")), hit{1});
%!warning id=mgp_fit:atbound ...
%! mgp_fit ((1:50)', sin ((1:50)' / 5) + 0.3 * sin ((1:50)' .^ 2), ...
%!          mgp_kernel ("matern32", NaN, NaN, "upper", [0.5; NaN]));

%!test
%! ## The periodic length-scale's default lower bound keeps the automatic order within its
%! ## largest: a fit that runs to it stops there with the kernel still met. (This block is
%! ## not under valgrind: a fit at 63 harmonics; the fits above take the same paths at fewer.)
%! rand ("seed", 5); randn ("seed", 6);
%! x = sort (30 * rand (300, 1)); y = double (mod (x, 3) < 0.1) + 0.01 * randn (300, 1);
%! warning ("off", "mgp_fit:atbound", "local");
%! [kf, ~, info] = mgp_fit (x, y, mgp_kernel ("periodic", 3, 0.5));
%! [model, theta] = mgp_model_vector (kf);
%! [~, ~, approx] = markov_model_evidence (model, theta, x, y, []);
%! assert (approx(2) <= approx(3));
%! assert (theta(2) >= 0.15);

%!test
%! ## A period pinned by many cycles (46): quasi-Newton from a scaled identity crawls up its
%! ## flank for a hundred iterations; the fit converges in a few dozen, and the Newton steps on
%! ## the Laplace approximation's Hessian end it where a start near the optimum ends, to a
%! ## rounding error: both stop anywhere within the optimiser's tolerance before those steps.
%! rand ("seed", 3); randn ("seed", 4);
%! x = sort (60 * rand (1500, 1));
%! y = sin (2 * pi * x / 1.3) .* (1 + 0.3 * sin (x / 7)) + 0.5 * sin (x / 5) ...
%!     + 0.1 * randn (1500, 1);
%! envelope = @(ell) mgp_kernel ("matern32", ell, 1, "fixed", "s2");
%! k = mgp_kernel ("matern52") + mgp_kernel ("periodic") * envelope (NaN);
%! [kf, nlml, info] = mgp_fit (x, y, k);
%! assert (info.converged);
%! assert (info.iterations <= 40);     # over both rounds
%! assert (info.newton_steps >= 1);
%! [model, t] = mgp_model_vector (kf);
%! ## The Laplace Hessian, taken where the steps began, is the full-size model's about the end.
%! fi = [1:6, 8]';
%! H = zeros (7);
%! for j = 1:7
%!   e = zeros (7, 1); e(j) = 1e-4;
%!   H(:, j) = (gradient_in_log (model, t, fi, log (t(fi)) + e, x, y) ...
%!              - gradient_in_log (model, t, fi, log (t(fi)) - e, x, y)) / 2e-4;
%! end
%! assert (info.laplace.hessian, (H + H') / 2, 1e-3 * max (abs (H(:))));
%! near = mgp_kernel ("matern52", 1.2 * t(1), 0.8 * t(2)) ...
%!        + mgp_kernel ("periodic", t(3) * (1 + 1e-4), 1.1 * t(4), 0.9 * t(5)) ...
%!          * envelope (1.2 * t(6)) ...
%!        + mgp_kernel ("noise", 1.1 * t(8));
%! [kn, nlml_near, info_near] = mgp_fit (x, y, near);
%! assert (info_near.converged);
%! [~, tn] = mgp_model_vector (kn);
%! assert (tn, t, 1e-9 * abs (t));
%! assert (nlml_near, nlml, 1e-12 * abs (nlml));

%!test
%! ## A first step that overshoots a narrow minimum by far: the line search comes back to it in
%! ## a few trials (the interpolant's minimum, kept a tenth from the interval's ends), not by
%! ## halving the interval a handful of times. (Through the private optimiser.)
%! here = pwd ();
%! restore = onCleanup (@() cd (here));
%! cd (fullfile (fileparts (which ("mgp_fit")), "private"));
%! fun = @(x) deal (50 * (x - 0.01) ^ 2, 100 * (x - 0.01));
%! opts = struct ("maxiter", 1, "gtol", 1e-12, "ftol", 1e-13, "report", []);
%! [x, f, info] = mgp_minimize (fun, 0, -10, 10, opts);
%! assert (x, 0.01, 1e-12);
%! assert (info.evaluations <= 4);
