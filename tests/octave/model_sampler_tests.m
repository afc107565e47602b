% Tests of markov_model_sampler in the host: the paths' sample moments against the posterior of
% the GP with the exact kernels, conditioned densely, and the argument checks.

%!function [x, y] = sampler_data ()
%!  rand ("seed", 1); randn ("seed", 2);
%!  x = cumsum (0.1 + 0.4 * rand (30, 1));
%!  y = sin (x) + 0.2 * randn (30, 1);
%!  y(4) = NaN;
%!endfunction

%!test
%! ## matern32 + cosine (noise-free, so the conditionals between test inputs are singular) with
%! ## repeated test inputs, one on a training input and one past the data: the sample mean and
%! ## the whole sample covariance against dense conditioning, each entry within 4.5 standard
%! ## errors of its Gaussian estimator (sqrt ((C_ii C_jj + C_ij^2) / S), sqrt (C_ii / S) for a
%! ## mean), which only a rare seed exceeds among these 28 entries while a wrong gain or
%! ## conditional covariance moves them by far more at S = 20000.
%! if (exist ("markov_model_sampler") != 3)
%!   return;
%! endif
%! [x, y] = sampler_data ();
%! model = [100; 2; 2; 0; 9; 0]; ell = 1.2; s2 = 0.7; period = 3; s2c = 0.5; noise = 0.04;
%! theta = [ell; s2; period; s2c; noise];
%! xs = [5.1; x(9); 2.4; 5.1; x(end) + 1.5; 0.3];
%! S = 20000;
%! F = markov_model_sampler (model, theta, x, y, [], xs, [], S, 17);
%! assert (size (F), [numel(xs), S]);
%! K = @(a, b) mgp_test_matern_kernel (2, a, b, ell, s2) + s2c * cos (2 * pi * (a(:) - b(:)') / period);
%! o = ! isnan (y);
%! Ksf = K (xs, x(o));
%! C = K (x(o), x(o)) + noise * eye (sum (o));
%! want_mu = Ksf * (C \ y(o));
%! want_C = K (xs, xs) - Ksf * (C \ Ksf');
%! mu = mean (F, 2);
%! assert (all (abs (mu - want_mu) <= 4.5 * sqrt (diag (want_C) / S)));
%! se = sqrt ((diag (want_C) * diag (want_C)' + want_C .^ 2) / (S - 1));
%! got_C = cov (F');
%! assert (all (abs (got_C(:) - want_C(:)) <= 4.5 * se(:)));
%! assert (F(1, :), F(4, :));
%! ## The same seed gives the same states to every selection: the parts' paths add up.
%! parts = markov_model_sampler (model, theta, x, y, [], xs, 1, 50, 17) + ...
%!         markov_model_sampler (model, theta, x, y, [], xs, 2, 50, 17);
%! assert (parts, F(:, 1:50), 1e-12 * max (abs (F(:))));

%!test
%! ## Arguments at fault end with a message naming them; the limits themselves are taken.
%! if (exist ("markov_model_sampler") != 3)
%!   return;
%! endif
%! [x, y] = sampler_data ();
%! m = [2; 0]; th = [1; 1; 0.1]; xs = [1; 2];
%! bad = {
%!   {"S \\(argument 8\\) must be a whole number of paths, 0 to 2\\^31-1", {m, th, x, y, [], xs, [], -1, 1}},
%!   {"S \\(argument 8\\) must be a whole number", {m, th, x, y, [], xs, [], 2.5, 1}},
%!   {"S \\(argument 8\\) must be a whole number", {m, th, x, y, [], xs, [], 2^31, 1}},
%!   {"S \\(argument 8\\) must be a whole number", {m, th, x, y, [], xs, [], NaN, 1}},
%!   {"S \\(argument 8\\) must be a real", {m, th, x, y, [], xs, [], [1, 2], 1}},
%!   {"seed \\(argument 9\\) must be a whole number from 0 to 2\\^32-1", {m, th, x, y, [], xs, [], 2, -1}},
%!   {"seed \\(argument 9\\) must be a whole number", {m, th, x, y, [], xs, [], 2, 2^32}},
%!   {"seed \\(argument 9\\) must be a whole number", {m, th, x, y, [], xs, [], 2, 0.5}},
%!   {"seed \\(argument 9\\) must be a whole number", {m, th, x, y, [], xs, [], 2, Inf}},
%!   {"xs \\(argument 6\\) must be finite \\(entry 2\\)", {m, th, x, y, [], [1; NaN], [], 2, 1}},
%!   {"xs \\(argument 6\\) must have 0 \\(value\\) or 1", {m, th, x, y, [], [1, 2], [], 2, 1}},
%!   {"xs \\(argument 6\\) asks for .* matern12", {[1; 0], th, x, y, [], [1, 1], [], 2, 1}},
%!   {"part \\(argument 7\\) must be \\[\\] or 1", {m, th, x, y, [], xs, 2, 2, 1}},
%!   {"x \\(argument 3\\) must be sorted", {m, th, flipud(x), y, [], xs, [], 2, 1}},
%!   {"Incorrect number of arguments \\(should be 9 to 10\\)", {m, th, x, y, [], xs, [], 2}},
%! };
%! mgp_test_rejects ("markov_model_sampler", 1, bad);
%! mgp_test_rejects ("markov_model_sampler", 2, {
%!   {"Invalid number of output arguments \\(should be 1\\)", {m, th, x, y, [], xs, [], 2, 1}}});
%! assert (size (markov_model_sampler (m, th, x, y, [], xs, [], 0, 2^32 - 1)), [2, 0]);
%! assert (size (markov_model_sampler (m, th, x, y, [], zeros (0, 1), 1, 3, 0)), [0, 3]);
%! assert (any (markov_model_sampler (m, th, x, y, [], xs, [], 1, 2^32 - 1) != ...
%!              markov_model_sampler (m, th, x, y, [], xs, [], 1, 0)));

%!test
%! ## Only a flag of 1 asks for a derivative: a second column of zeros gives the paths of the
%! ## values, also of a model holding a matern12; a flag of 1 is given for a part without it
%! ## (the same seed, the same states) and refused on the matern12, naming it and the row.
%! if (exist ("markov_model_sampler") != 3)
%!   return;
%! endif
%! [x, y] = sampler_data ();
%! m = [100; 2; 1; 0; 2; 0]; th = [1.25; 0.6; 1.5; 0.8; 0.03]; xs = [1.25; 2; 7.5];
%! F = markov_model_sampler (m, th, x, y, [], xs, [], 5, 3);
%! assert (markov_model_sampler (m, th, x, y, [], [xs, zeros(3, 1)], [], 5, 3), F);
%! assert (markov_model_sampler ([1; 0], [1; 1; 0.03], x, y, [], [1.25 0; 2 0], [], 5, 3), ...
%!         markov_model_sampler ([1; 0], [1; 1; 0.03], x, y, [], [1.25; 2], [], 5, 3));
%! G = markov_model_sampler (m, th, x, y, [], [xs, [0; 1; 0]], 2, 5, 3);
%! F2 = markov_model_sampler (m, th, x, y, [], xs, 2, 5, 3);
%! assert (G([1 3], :), F2([1 3], :));
%! assert (all (isfinite (G(2, :))));
%! mgp_test_rejects ("markov_model_sampler", 1, {
%!   {"xs \\(argument 6\\) asks for what the model cannot give: matern12 has no derivative.*; row 2 asks for the derivative at 2$", ...
%!    {m, th, x, y, [], [xs, [0; 1; 1]], [], 5, 3}}});

%!test
%! ## Models holding a linear trend, whose conditionals between test inputs are singular (the
%! ## trend has no process noise): the paths at test inputs before, between and after the
%! ## training inputs against dense conditioning, with a missing target, with every target
%! ## observed and with per-point noise; the inputs are ones where rounding in those
%! ## conditionals once spread the paths up to 1e17 times wider than the posterior.
%! if (exist ("markov_model_sampler") != 3)
%!   return;
%! endif
%! cases = {
%!   {[11; 0], [1; 0.01], [0.7; 4.2], [1.8; NaN], [], [-1.6; 16.3]}
%!   {[11; 0], [1; 0.01], [0.85; 4.2], [1.8; 0.4], [0.1; 0.02], [-1.6; 2; 16.3]}
%!   {[100; 2; 2; 0; 11; 0], [1.3; 0.5; 1; 0.01], [2.2887277007102966; 2.7272493243217468], ...
%!    [0.111; -0.3996], [], [-1.3264300346374513; 14.20661341547966; 2.0110058784484863]}
%!   {[100; 3; 11; 0; 3; 0; 7; 8], [2; 0.05; 0.8; 0.4; 3; 1; 0.3], ...
%!    [1.3817878097295762; 1.6672049760818481; 2.0720883011817932; 2.1043088734149933], ...
%!    [-1.439; -0.172; 0.3765; NaN], [0.01; 0.02; 0.01; 0.03], ...
%!    [-2.8645351409912112; 11.258559745550155; 1.060970664024353]}
%! };
%! S = 20000; noise = 0.05;
%! for c = 1:numel (cases)
%!   [model, hyp, x, y, pv, xs] = cases{c}{:};
%!   F = markov_model_sampler (model, [hyp; noise], x, y, pv, xs, [], S, c);
%!   o = ! isnan (y);
%!   if (isempty (pv))
%!     pv = zeros (size (x));
%!   endif
%!   K = mgp_test_kernel_matrix (model, hyp, x(o), x(o), x(1)) + diag (noise + pv(o));
%!   Ksx = mgp_test_kernel_matrix (model, hyp, xs, x(o), x(1));
%!   want_mu = Ksx * (K \ y(o));
%!   want_C = mgp_test_kernel_matrix (model, hyp, xs, xs, x(1)) - Ksx * (K \ Ksx');
%!   se = sqrt ((diag (want_C) * diag (want_C)' + want_C .^ 2) / (S - 1));
%!   assert (all (abs (mean (F, 2) - want_mu) <= 4.5 * sqrt (diag (want_C) / S)), sprintf ("case %d: mean", c));
%!   assert (all (all (abs (cov (F') - want_C) <= 4.5 * se)), sprintf ("case %d: covariance", c));
%! endfor
