% mgp_mcmc: the draws against the exact posterior by quadrature on a fine grid of the log
% hyperparameters (the evidence of markov_model_evidence times the prior), the chains' seeded
% streams the same bit for bit serially and in parallel, and its arguments refused before
% any sampling.

%!function [x, y] = short_series ()
%! ## 30 points of a sine in noise: the posterior of a matern32 on them is far from the box.
%! rand ("seed", 3); randn ("seed", 3);
%! x = sort (30 * rand (30, 1));
%! y = sin (x) + 0.3 * randn (30, 1);
%!endfunction

%!function four_outputs (x, y, xs, ks)
%! [~, ~, ~, ~] = mgp_predict (x, y, xs, ks);
%!endfunction

%!function [m, s, se_m, se_s] = grid_moments (w, v)
%! ## The mean and sd of v under the weights w (normalised here), and the Monte Carlo standard
%! ## errors of a sample mean and sd of one draw's worth (divide by sqrt (ESS)): sd and
%! ## sqrt (mu4 - sd^4) / (2 sd).
%! w = w(:) / sum (w(:));
%! v = v(:);
%! m = sum (w .* v);
%! s = sqrt (sum (w .* (v - m) .^ 2));
%! mu4 = sum (w .* (v - m) .^ 4);
%! se_m = s;
%! se_s = sqrt (mu4 - s ^ 4) / (2 * s);
%!endfunction

%!test
%! ## One free hyperparameter (ell), two (ell and s2), one held by a bound the posterior
%! ## runs into, and one under the kernel's own prior: the posterior mean and sd of each within
%! ## four Monte Carlo standard errors of the quadrature on a grid of the log hyperparameters
%! ## (the prior uniform there inside the box, or the kernel's: log ell ~ N(0, 0.3^2)), by the
%! ## sampler's own bulk ESS; R-hat near 1; the draws inside the box.
%! [x, y] = short_series ();
%! quiet = warning ();
%! warning ("off", "mgp_mcmc:ess");
%! restore = onCleanup (@() warning (quiet));
%! noise = mgp_kernel ("noise", 0.09, "fixed", "all");
%! lo = log (min (diff (x)) / 100); hi = log (100 * (x(end) - x(1)));
%! cases = {mgp_kernel("matern32", NaN, 1, "fixed", "s2") + noise, [lo, hi], [], false;
%!          mgp_kernel("matern32") + noise, [log(0.05), log(20)], [log(0.01), log(100)], false;
%!          mgp_kernel("matern32", NaN, 1, "fixed", "s2", "upper", [1.8, NaN]) + noise, [lo, log(1.8)], [], true;
%!          mgp_kernel("matern32", NaN, 1, "fixed", "s2", "prior", {"ell", mgp_prior("lognormal", 0, 0.3)}) + noise, [-2, 2], [], false};
%! log_prior = {@(z) 0, @(z) 0, @(z) 0, @(z) -z .^ 2 / (2 * 0.3 ^ 2)};
%! for i = 1:rows (cases)
%!   k = cases{i, 1};
%!   [model, theta] = mgp_model_vector (k);
%!   zell = linspace (cases{i, 2}(1), cases{i, 2}(2), 1500)';
%!   zs2 = 0;
%!   if (! isempty (cases{i, 3}))
%!     zs2 = linspace (cases{i, 3}(1), cases{i, 3}(2), 400);
%!   endif
%!   [Zell, Zs2] = ndgrid (zell, zs2);
%!   nle = zeros (size (Zell));
%!   for j = 1:numel (Zell)
%!     nle(j) = markov_model_evidence (model, [exp(Zell(j)); exp(Zs2(j)); 0.09], x, y, []);
%!   endfor
%!   lp = log_prior{i} (Zell) - nle;
%!   w = exp (lp - max (lp(:)));
%!   start = mgp_set_values (k, [1.7; 1; 0.09]);
%!   [ks, stats] = mgp_mcmc (x, y, k, "draws", 500, "warmup", 300, "seed", 2, "start", start);
%!   assert (stats.names{1}, "matern32.ell");
%!   grids = {exp(Zell), exp(Zs2)};
%!   for j = 1:numel (stats.names)
%!     [m, s, se_m, se_s] = grid_moments (w, grids{j});
%!     n = stats.ess(j);
%!     assert (abs (stats.mean(j) - m) < 4 * se_m / sqrt (n), sprintf ("case %d, %s: mean %g, exact %g", i, stats.names{j}, stats.mean(j), m));
%!     assert (abs (stats.sd(j) - s) < 4 * se_s / sqrt (n), sprintf ("case %d, %s: sd %g, exact %g", i, stats.names{j}, stats.sd(j), s));
%!   endfor
%!   assert (all (stats.rhat < 1.02), sprintf ("case %d: R-hat %s", i, mat2str (stats.rhat', 4)));
%!   assert (all (stats.ess > 200));
%!   assert (stats.divergent, 0);
%!   assert (size (ks.theta), [2000, 3]);
%!   assert (all (ks.theta(:, 3) == 0.09) && ! ks.free(3));
%!   assert (all (ks.theta(:, 1) <= exp (cases{i, 2}(2))));
%!   ## A posterior far from the box may still send a rare trajectory into it, far out in a tail
%!   ## (which ones depends on the last bits of the gradient); one that runs into its bound
%!   ## sends a large share there.
%!   assert (stats.boundary > 0.05 * rows (ks.theta), cases{i, 4});
%! endfor

%!test
%! ## Predictions over the draws: the mixture's mean and its variance by the law of total
%! ## variance, against the two draws' own posteriors ("draws", 2 takes the first and the last
%! ## row); options pass to each draw's posterior; mgp_plot draws the mixture and paths under
%! ## the draws' kernels; what a mixture cannot give is refused.
%! [x, y] = short_series ();
%! quiet = warning ();
%! warning ("off", "mgp_mcmc:ess"); warning ("off", "mgp_mcmc:rhat");
%! restore = onCleanup (@() warning (quiet));
%! k = mgp_kernel ("matern32") + mgp_kernel ("noise", 0.09, "fixed", "all");
%! start = mgp_set_values (k, [1.3; 0.6; 0.09]);
%! ks = mgp_mcmc (x, y, k, "draws", 20, "warmup", 20, "chains", 2, "start", start, "parallel", false);
%! xs = linspace (min (x) - 1, max (x) + 1, 9)';
%! for opts = {{}, {"predictive", true}, {"derivative", true}}
%!   [m1, v1] = mgp_predict (x, y, xs, ks.at (1), opts{1}{:});
%!   [m2, v2] = mgp_predict (x, y, xs, ks.at (40), opts{1}{:});
%!   [mu, s2, nl] = mgp_predict (x, y, xs, ks, "draws", 2, opts{1}{:});
%!   assert (mu, (m1 + m2) / 2, 1e-12);
%!   assert (s2, (v1 + v2) / 2 + ((m1 - m2) / 2) .^ 2, 1e-12);
%!   assert (nl, [mgp_evidence(x, y, ks.at (1)); mgp_evidence(x, y, ks.at (40))], 1e-9);
%! endfor
%! [mu, s2] = mgp_predict (x, y, xs, ks);
%! assert (size (mu), [9, 1]); assert (all (s2 > 0));
%! file = [tempname(), ".png"];
%! [h, written] = mgp_plot (x, y, xs, ks, "draws", 5, "samples", 2, "output", file);
%! close (h);
%! assert (exist (written, "file") == 2); delete (written);
%! assert (mgp_test_error_message (@() mgp_plot (x, y, xs, start, "draws", 5)), ...
%!         'mgp_plot: "draws" is for the draws of mgp_mcmc in place of k');
%! ids = {"markovgp:mgp_predict:covariance", @() mgp_predict (x, y, xs, ks, "covariance", true);
%!        "markovgp:mgp_predict:nargout", @() four_outputs (x, y, xs, ks);
%!        "markovgp:mgp_predict:draws", @() mgp_predict (x, y, xs, ks, "draws", 0)};
%! for i = 1:rows (ids)
%!   try
%!     ids{i, 2} ();
%!     error ("accepted");
%!   catch err
%!     assert (err.identifier, ids{i, 1});
%!   end_try_catch
%! endfor

%!test
%! ## The draws' kernels and summaries: ks.at gives the kernel of a row, the quantiles are in
%! ## order and bracket the mean, the per-draw records have a row per draw and a column per
%! ## chain, and the evaluations add up to more than one a draw; the maximum tree depth holds.
%! [x, y] = short_series ();
%! quiet = warning ();
%! warning ("off", "mgp_mcmc:ess"); warning ("off", "mgp_mcmc:rhat");
%! restore = onCleanup (@() warning (quiet));
%! k = mgp_kernel ("matern32") + mgp_kernel ("noise", 0.09, "fixed", "all");
%! start = mgp_set_values (k, [1.3; 0.6; 0.09]);
%! [ks, stats] = mgp_mcmc (x, y, k, "draws", 40, "warmup", 30, "chains", 2, "start", start, "parallel", false);
%! [~, t] = mgp_model_vector (ks.at (17));
%! assert (t, ks.theta(17, :)');
%! assert (ks.chain, [ones(40, 1); 2 * ones(40, 1)]);
%! assert (all (diff (stats.quantiles, 1, 2)(:) >= 0));
%! assert (stats.quantiles(:, 1) <= stats.mean & stats.mean <= stats.quantiles(:, end));
%! assert (size (stats.depth), [40, 2]); assert (size (stats.accept), [40, 2]);
%! assert (all (stats.accept(:) >= 0 & stats.accept(:) <= 1));
%! assert (size (stats.stepsize), [1, 2]); assert (size (stats.inverse_metric), [2, 2]);
%! assert (stats.evaluations >= sum (stats.leapfrogs(:)));
%! assert (stats.evaluations_per_draw > 1);
%! assert (mgp_formula (stats.start), mgp_formula (start));
%! ## At a maximum depth of 1 every draw is one leapfrog step, and the run says so.
%! lastwarn ("");
%! warning ("on", "mgp_mcmc:treedepth");
%! evalc ('[~, s1] = mgp_mcmc (x, y, k, "draws", 20, "warmup", 20, "chains", 1, "start", start, "maxdepth", 1);');
%! [~, id] = lastwarn ();
%! assert (id, "mgp_mcmc:treedepth");
%! assert (all (s1.leapfrogs(:) == 1) && all (s1.depth(:) <= 1));
%! assert (s1.maxdepth_hits, nnz (s1.depth == 1));

%!test
%! ## Seeded: the same seed gives the same draws bit for bit serially and on two workers, each
%! ## chain its own stream (the first two chains of three are those of a run of two); another
%! ## seed other draws. With the default start the fit runs first.
%! [x, y] = short_series ();
%! quiet = warning ();
%! warning ("off", "mgp_mcmc:ess"); warning ("off", "mgp_mcmc:rhat");
%! restore = onCleanup (@() warning (quiet));
%! k = mgp_kernel ("matern32");
%! o = {"draws", 30, "warmup", 40, "seed", 5};
%! [a, sa] = mgp_mcmc (x, y, k, o{:}, "chains", 2, "parallel", false);
%! [b, sb] = mgp_mcmc (x, y, k, o{:}, "chains", 3, "parallel", 2);
%! [c, sc] = mgp_mcmc (x, y, k, "draws", 30, "warmup", 40, "seed", 6, "chains", 2, "parallel", false);
%! assert (sa.run.mode, "serial");
%! if (! isempty (pkg ("list", "parallel")) && nproc () > 1)
%!   assert (sb.run.mode, "parcellfun");
%! endif
%! assert (isequal (a.theta, b.theta(1:60, :)));
%! assert (isequal (sa.depth, sb.depth(:, 1:2)) && isequal (sa.stepsize, sb.stepsize(1:2)));
%! assert (! isequal (a.theta, c.theta));
%! assert (! isequal (a.theta(1:30, :), a.theta(31:60, :)));
%! assert (mgp_formula (sa.start), mgp_formula (sc.start));

%!test
%! ## Bad arguments are refused, naming the argument or option in the message and the
%! ## identifier, before any fit or sampling (a billion draws would not end).
%! [x, y] = short_series ();
%! k = mgp_kernel ("matern32");
%! fixed = mgp_kernel ("matern32", 1, 1, "fixed", "all") + mgp_kernel ("noise", 0.1, "fixed", "all");
%! big = {"draws", 1e9};
%! cases = {{x, y, k, "draws", 0}, "draws";
%!          {x, y, k, "draws", 2.5}, "draws";
%!          {x, y, k, "draws", -3}, "draws";
%!          {x, y, k, "draws", "many"}, "draws";
%!          {x, y, k, big{:}, "chains", 0}, "chains";
%!          {x, y, k, big{:}, "chains", 1.5}, "chains";
%!          {x, y, k, big{:}, "warmup", -1}, "warmup";
%!          {x, y, k, big{:}, "warmup", 0.5}, "warmup";
%!          {x, y, k, big{:}, "maxdepth", 0}, "maxdepth";
%!          {x, y, k, big{:}, "acceptance", 1}, "acceptance";
%!          {x, y, k, big{:}, "seed", -1}, "seed";
%!          {x, y, k, big{:}, "parallel", "yes"}, "parallel";
%!          {x, y, k, big{:}, "display", "loud"}, "display";
%!          {x, y, k, big{:}, "thin", 2}, "options";
%!          {x, y, k, big{:}, "draws"}, "options";
%!          {x, y, fixed, big{:}}, "k";
%!          {x, y, 3/2, big{:}}, "k";
%!          {x, y, k, big{:}, "start", mgp_kernel("matern52", 1, 1)}, "start";
%!          {x, y, k, big{:}, "start", mgp_kernel("matern32")}, "start";
%!          {x, y, k, big{:}, "start", 1}, "start";
%!          {x, y(1:5), k, big{:}}, "x";
%!          {x, NaN(size(y)), k, big{:}}, "y"};
%! for i = 1:rows (cases)
%!   id = ""; msg = "";
%!   try
%!     mgp_mcmc (cases{i, 1}{:});
%!   catch err
%!     id = err.identifier; msg = err.message;
%!   end_try_catch
%!   what = cases{i, 2};
%!   assert (id, ["markovgp:mgp_mcmc:", what], sprintf ("case %d: %s", i, msg));
%!   if (! any (strcmp (what, {"options", "k", "x", "y"})))
%!     assert (! isempty (strfind (msg, what)), sprintf ("case %d: %s", i, msg));
%!   endif
%!   assert (strncmp (msg, "mgp_mcmc: ", 10), msg);
%! endfor
%! assert (nargin ("mgp_mcmc"), -4);
