% The demo's CO2 fit at full size: its evidence, its time, the dense check, the plot.

%!test
%! ## The data as mgp_co2 reads them.
%! [t, co2, skipped] = mgp_co2 ();
%! assert (numel (t), 2225); assert (skipped, 59);
%! assert (t(1), 1958 + 87 / 365, 1e-12);            # 29 March 1958
%! assert (all (diff (t) > 0) && all (co2 > 300 & co2 < 400));

%!test
%! ## The whole series (about 40 s): the fit from the default start comes within 0.5 of the
%! ## dense GP of the same kernels in their exact forms at the fitted values (886.07, from
%! ## examples/co2_dense_fit.m), beats the best single Matern by far, agrees with the dense evidence of the
%! ## covariance the state-space model implies to 1e-9, and plots. (This block is not under valgrind:
%! ## the runs of 400 and 120 rows below take its paths.)
%! file = [tempname() ".png"];
%! unwind_protect
%!   text = evalc ('r = mgp_demo ("output", file);');
%!   assert (r.nlml < 886.07 + 0.5);
%!   assert (r.nlml > 886.07 - 0.5);
%!   assert (r.dense_relative < 1e-9);
%!   assert (r.state_nlml, r.nlml, 1e-9 * r.nlml);
%!   assert ([r.fits.nu], [1/2, 3/2, 5/2]);
%!   assert (r.fits(r.best).nlml - r.nlml > 500);
%!   ## Seasonal cycle of about 3 ppmv, a trend of 47 ppmv over about 55 years, a year's period.
%!   assert (r.theta(3), 1);
%!   assert (sqrt (r.theta(5)) > 2 && sqrt (r.theta(5)) < 4);
%!   assert (r.theta(1) > 30 && r.theta(1) < 100);
%!   ## The forecast keeps the cycle: peak to trough over the last forecast year, in the
%!   ## whole and in the seasonal part, whose band there stays narrower than its swing; the
%!   ## trend rises over the forecast years, and the two parts come within 5 ppmv of the whole
%!   ## (the irregular parts are small).
%!   last = r.xs > r.xs(end) - 1;
%!   assert (max (r.mu(last)) - min (r.mu(last)) > 4);
%!   season = r.season(last, :);
%!   assert (max (season(:, 1)) - min (season(:, 1)) > 4);
%!   assert (max (2 * sqrt (season(:, 2))) < max (season(:, 1)) - min (season(:, 1)));
%!   ahead = r.xs > r.t(end);
%!   assert (all (diff (r.trend(ahead, 1)) > 0));
%!   assert (all (abs (r.trend(:, 1) + r.season(:, 1) - r.mu) < 5));
%!   for phrase = {"-log evidence", "best Matern", "dense check", "plot written to"}
%!     assert (! isempty (strfind (text, phrase{1})), phrase{1});
%!   endfor
%!   fid = fopen (file, "r"); magic = fread (fid, 8, "uint8")'; fclose (fid);
%!   assert (magic, [137 80 78 71 13 10 26 10]);
%!   info = imfinfo (file);                          # mgp_plot's size for two parts
%!   assert (info.Width, 1100);
%!   assert (info.Height > 1100 && info.Height < 1600, sprintf ("height %d", info.Height));
%!   ## The parts as shown: the seasonal part's level (its constant harmonic, which the trend
%!   ## shares) moved to the trend by the same kernel written as its harmonics, of the same
%!   ## evidence; the cycle so is known to a few hundredths of a ppmv where there are data, where
%!   ## the part with its level is uncertain by about 2 ppmv.
%!   assert (r.split_nlml, r.nlml, 1e-9 * r.nlml);
%!   inside = r.xs >= r.t(1) & r.xs <= r.t(end);
%!   assert (median (sqrt (r.season(inside, 2))) < 0.1);
%!   [model, theta] = mgp_model_vector (r.kernel);
%!   [~, whole] = markov_model_posterior (model, theta, r.t, r.co2 - mean (r.co2), [], r.xs, 2);
%!   assert (median (sqrt (whole(inside))) > 1);
%!   assert (median (sqrt (r.trend(inside, 2))) < 0.5);
%!   assert (! isempty (strfind (text, "seasonal part: sd")));
%! unwind_protect_cleanup
%!   if (exist (file, "file"))
%!     delete (file);
%!   endif
%! end_unwind_protect

%!test
%! ## A shortened series without a plot, one Matern to compare with.
%! text = evalc ('r = mgp_demo ("output", "", "rows", 400, "nu", 3/2);');
%! assert (numel (r.t), 400);
%! assert (numel (r.fits), 1);
%! assert (r.dense_relative < 1e-9);
%! assert (isempty (strfind (text, "plot written")));

%!test
%! ## The file the demo reports is the one written: a name without an extension gets ".png".
%! base = tempname ();
%! unwind_protect
%!   text = evalc ('r = mgp_demo ("rows", 120, "nu", 1/2, "output", base);');
%!   assert (r.output, [base ".png"]);
%!   assert (! isempty (strfind (text, ["plot written to " base ".png"])));
%!   assert (exist ([base ".png"], "file"), 2);
%!   assert (! exist (base, "file"));
%! unwind_protect_cleanup
%!   if (exist ([base ".png"], "file"))
%!     delete ([base ".png"]);
%!   endif
%! end_unwind_protect

%!error <name, value pairs> mgp_demo ("rows")
%!error <rows> mgp_demo ("rows", 10)
%!error <nu> mgp_demo ("nu", 2)

%!function ex = example_dir ()
%!  ## Beside the toolbox in an installed package, one level up in the source tree.
%!  ex = fullfile (fileparts (which ("mgp_demo")), "examples");
%!  if (! exist (ex, "dir"))
%!    ex = fullfile (fileparts (which ("mgp_demo")), "..", "examples");
%!  endif
%!endfunction

%!function png_ok (file)
%!  fid = fopen (file, "r"); magic = fread (fid, 8, "uint8")'; fclose (fid);
%!  assert (magic, [137 80 78 71 13 10 26 10]);
%!endfunction

%!test
%! ## Sunspots at full size (309 years, under a second): the quasi-periodic model beats the best
%! ## single Matern by more than 30 nats, finds the 10 to 11 year cycle, and its forecast keeps
%! ## it: peaks of the mean every 10 to 11.5 years over the 40 years ahead, and a swing over
%! ## the first 12 of them of more than a quarter of the mean's range in the data years.
%! addpath (example_dir ());
%! folder = tempname (); mkdir (folder);
%! unwind_protect
%!   evalc ('r = sunspots ("folder", folder);');
%!   assert (r.margin > 30);
%!   assert (r.period > 10 && r.period < 11.5);
%!   ahead = r.xs > 2008;
%!   m = r.mu(ahead); xa = r.xs(ahead);
%!   peaks = xa(find (m(2:end-1) > m(1:end-2) & m(2:end-1) >= m(3:end)) + 1);
%!   assert (numel (peaks) >= 3);
%!   assert (all (diff (peaks) > 10 & diff (peaks) < 11.5));
%!   assert (range (m(xa < 2020)) > range (r.mu(r.xs < 2008)) / 4);
%!   png_ok (r.file);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (folder, "s");
%! end_unwind_protect

%!test
%! ## The 10^6-point example at 10^4 points: the fit recovers the hyperparameters it drew from
%! ## (the period held, the others within 30 %), and its evidence is the dense
%! ## Gaussian evidence of the same kernels (exact here) on the first 1500 points.
%! addpath (example_dir ());
%! folder = tempname (); mkdir (folder);
%! unwind_protect
%!   evalc ('r = million ("folder", folder, "n", 1e4);');
%!   assert (r.theta(3), r.truth(3));
%!   assert (r.theta([1 2 4 5]), r.truth([1 2 4 5]), -0.3);
%!   png_ok (r.file);
%!   x = sort (rand (1500, 1) * 30); y = sin (x) + 0.2 * randn (1500, 1);
%!   p = r.theta;
%!   [model, theta] = mgp_model_vector (r.kernel);
%!   d = abs (x - x'); a = sqrt (3) * d / p(1);
%!   K = p(2) * (1 + a) .* exp (-a) + p(4) * cos (2 * pi * d / p(3)) + p(5) * eye (1500);
%!   L = chol (K, "lower"); z = L \ y;
%!   dense = 0.5 * (z' * z) + sum (log (diag (L))) + 750 * log (2 * pi);
%!   assert (markov_model_evidence (model, theta, x, y, []), dense, 1e-9 * abs (dense));
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (folder, "s");
%! end_unwind_protect

%!test
%! ## Missing targets and a known noise per point at 2000 points: the evidence and the posterior
%! ## are those of the dense GP on the observed targets with the per-point noise variances (the
%! ## fitted extra noise added), and the band covers most of the truth, in the gap too. (At
%! ## 500 points the gap spans under two length-scales, and the share of it inside the band
%! ## is one draw of a few nearly independent pieces: below 0.8 for some seeds.)
%! addpath (example_dir ());
%! folder = tempname (); mkdir (folder);
%! unwind_protect
%!   evalc ('r = missing_values ("folder", folder, "n", 2000);');
%!   assert (r.missing > 50);
%!   assert (r.coverage > 0.8 && r.coverage_missing > 0.8);
%!   assert (r.theta(1), 3, 1);
%!   png_ok (r.file);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (folder, "s");
%! end_unwind_protect
%! ## The dense comparison on a series of the same kind.
%! x = sort (50 * rand (400, 1)); y = sin (x / 2) + 0.3 * randn (400, 1);
%! v = 0.01 + 0.2 * rand (400, 1); y(rand (400, 1) < 0.2 | (x > 20 & x < 25)) = NaN;
%! p = [3; 1.2; 0.005];
%! k = mgp_kernel ("matern52", p(1), p(2)) + mgp_kernel ("noise", p(3));
%! [model, theta] = mgp_model_vector (k);
%! o = ! isnan (y); xo = x(o); yo = y(o);
%! kern = @(a, b) p(2) * (1 + sqrt (5) * abs (a - b') / p(1) + 5 * (a - b') .^ 2 / (3 * p(1) ^ 2)) ...
%!                .* exp (-sqrt (5) * abs (a - b') / p(1));
%! K = kern (xo, xo) + diag (v(o) + p(3));
%! L = chol (K, "lower"); z = L \ yo;
%! dense = 0.5 * (z' * z) + sum (log (diag (L))) + numel (yo) / 2 * log (2 * pi);
%! assert (markov_model_evidence (model, theta, x, y, v), dense, 1e-9 * abs (dense));
%! xs = linspace (18, 27, 50)';
%! [mu, s2] = markov_model_posterior (model, theta, x, y, v, xs, []);
%! Ks = kern (xs, xo);
%! assert (mu, Ks * (K \ yo), 1e-8);
%! assert (s2, p(2) - sum (Ks .* (K \ Ks')', 2), 1e-8);
