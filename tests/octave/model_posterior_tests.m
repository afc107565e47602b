% Tests of markov_model_posterior in the host, against the posterior of the GP with the exact
% kernels, conditioned densely.

%!function x = sorted_inputs (n, seed)
%!  rand ("seed", seed);
%!  x = cumsum (0.05 + rand (n, 1));
%!endfunction

%!function [mu, v] = dense_posterior (Ksel_sf, Ksel_ss, C, y)
%!  ## Mean and variance of a part given targets y with covariance C: Ksel_sf is the part's
%!  ## covariance with the latent function at the training inputs, Ksel_ss its own.
%!  R = chol (C);
%!  mu = Ksel_sf * (R \ (R' \ y));
%!  W = R' \ Ksel_sf';
%!  v = diag (Ksel_ss) - sum (W .^ 2, 1)';
%!endfunction

%!function check_close (got, want, tol)
%!  scale = max (1, max (abs (want)));
%!  assert (max (abs (got - want)) <= tol * scale, ...
%!          sprintf ("off by %.3g", max (abs (got - want))));
%!endfunction

%!test
%! ## Matern-3/2 against its exact kernel, with test inputs unsorted, repeated, on training
%! ## inputs and beyond both ends, and missing targets.
%! if (exist ("markov_model_posterior") != 3)
%!   return;
%! endif
%! x = sorted_inputs (80, 1); randn ("seed", 2); y = sin (x) + 0.2 * randn (80, 1);
%! y([3, 40]) = NaN;
%! ell = 1.7; s2 = 0.9; noise = 0.05;
%! rand ("seed", 3);
%! xs = [x(end) * (1.4 * rand(30, 1) - 0.2); x(7); x(7); x(1) - 2; x(end) + 4];
%! xs = xs(randperm (numel (xs)));
%! [mu, v] = markov_model_posterior ([2; 0], [ell; s2; noise], x, y, [], xs, []);
%! o = ! isnan (y);
%! C = mgp_test_matern_kernel (2, x(o), x(o), ell, s2) + noise * eye (sum (o));
%! [want_mu, want_v] = dense_posterior (mgp_test_matern_kernel (2, xs, x(o), ell, s2), ...
%!                                      mgp_test_matern_kernel (2, xs, xs, ell, s2), C, y(o));
%! check_close (mu, want_mu, 1e-9);
%! check_close (v, want_v, 1e-9);
%! assert (markov_model_posterior ([2; 0], [ell; s2; noise], x, y, [], xs, 1), mu);

%!test
%! ## Each summand of matern12 + matern32 alone, with per-point noise; the parts' means add up
%! ## to the whole.
%! if (exist ("markov_model_posterior") != 3)
%!   return;
%! endif
%! x = sorted_inputs (50, 4); randn ("seed", 5); y = cos (x) + 0.3 * randn (50, 1);
%! rand ("seed", 6); pv = 0.01 * rand (50, 1); xs = x(end) * rand (20, 1);
%! model = [100; 2; 1; 0; 2; 0]; theta = [4; 0.5; 1.2; 1.1; 0.04];
%! K1 = @(a, b) mgp_test_matern_kernel (1, a, b, 4, 0.5);
%! K2 = @(a, b) mgp_test_matern_kernel (2, a, b, 1.2, 1.1);
%! C = K1 (x, x) + K2 (x, x) + diag (0.04 + pv);
%! for part = {1, 2, [2 1], []}
%!   p = part{1};
%!   Ks = @(a, b) ismember (1, p) * K1 (a, b) + ismember (2, p) * K2 (a, b);
%!   if (isempty (p))
%!     Ks = @(a, b) K1 (a, b) + K2 (a, b);
%!   endif
%!   [mu, v] = markov_model_posterior (model, theta, x, y, pv, xs, p);
%!   [want_mu, want_v] = dense_posterior (Ks (xs, x), Ks (xs, xs), C, y);
%!   check_close (mu, want_mu, 1e-9);
%!   check_close (v, want_v, 1e-9);
%! endfor
%! whole = markov_model_posterior (model, theta, x, y, pv, xs, []);
%! check_close (markov_model_posterior (model, theta, x, y, pv, xs, 1) + ...
%!              markov_model_posterior (model, theta, x, y, pv, xs, 2), whole, 1e-12);

%!test
%! ## Arguments at fault end with a message naming them.
%! if (exist ("markov_model_posterior") != 3)
%!   return;
%! endif
%! x = (1:5)'; y = sin (x); sum_model = [100; 3; 3; 0; 9; 0; 10; 0];
%! sum_theta = [2; 1; 3; 0.5; 1; 0.1];
%! bad = {
%!   {"x \\(argument 3\\) must be sorted", {[2; 0], [1; 1; 0.1], [1; 3; 2; 4; 5], y, [], 1, []}},
%!   {"xs \\(argument 6\\) must be finite", {[2; 0], [1; 1; 0.1], x, y, [], [1; NaN], []}},
%!   {"part \\(argument 7\\) must be \\[\\] or 1", {[2; 0], [1; 1; 0.1], x, y, [], 1, 2}},
%!   {"part \\(argument 7\\) must hold indices .* 1 to 3", {sum_model, sum_theta, x, y, [], 1, 4}},
%!   {"part \\(argument 7\\) must hold indices", {sum_model, sum_theta, x, y, [], 1, 0}},
%!   {"part \\(argument 7\\) must hold indices", {sum_model, sum_theta, x, y, [], 1, 1.5}},
%!   {"part \\(argument 7\\) must hold indices", {sum_model, sum_theta, x, y, [], 1, NaN}},
%!   {"part \\(argument 7\\) must not name a part twice", {sum_model, sum_theta, x, y, [], 1, [2 2]}},
%!   {"part \\(argument 7\\) must be a vector", {sum_model, sum_theta, x, y, [], 1, [1 2; 3 1]}},
%!   {"part \\(argument 7\\)", {sum_model, sum_theta, x, y, [], 1, "a"}},
%!   {"theta \\(argument 2\\) must have 6 entries", {sum_model, [1; 2], x, y, [], 1, []}},
%! };
%! mgp_test_rejects ("markov_model_posterior", 2, bad);
%! [mu, v] = markov_model_posterior (sum_model, sum_theta, x, y, [], [0.5; 6], [1 3]);
%! assert (all (isfinite ([mu; v])));

%!test
%! ## Matern-3/2: the covariance output and derivatives (second column of xs) against dense
%! ## conditioning with the kernel's derivatives, k_s(tau) = dk/dtau and -d2k/dtau2.
%! if (exist ("markov_model_posterior") != 3)
%!   return;
%! endif
%! x = sorted_inputs (60, 7); randn ("seed", 8); y = sin (x) + 0.2 * randn (60, 1);
%! ell = 1.4; s2 = 0.8; noise = 0.05; a = sqrt (3) / ell;
%! rand ("seed", 9); xs = x(end) * rand (15, 1); d = mod ((1:15)', 2);
%! k = @(t) s2 * (1 + a * abs (t)) .* exp (-a * abs (t));
%! k1 = @(t) -s2 * a ^ 2 * t .* exp (-a * abs (t));          # Cov (f'(s), f(t)), t = s - t
%! k2 = @(t) s2 * a ^ 2 * (1 - a * abs (t)) .* exp (-a * abs (t));  # Cov (f'(s), f'(t))
%! T = xs - x'; Ksf = k (T); Ksf(d == 1, :) = k1 (T(d == 1, :));
%! S = xs - xs'; Kss = k (S);
%! Kss(d == 1, d == 0) = k1 (S(d == 1, d == 0)); Kss(d == 0, d == 1) = -k1 (S(d == 0, d == 1));
%! Kss(d == 1, d == 1) = k2 (S(d == 1, d == 1));
%! C = k (x - x') + noise * eye (60);
%! want_mu = Ksf * (C \ y); want_C = Kss - Ksf * (C \ Ksf');
%! [mu, v, Cs] = markov_model_posterior ([2; 0], [ell; s2; noise], x, y, [], [xs, d], []);
%! check_close (mu, want_mu, 1e-9);
%! check_close (v, diag (want_C), 1e-9);
%! check_close (Cs(:), want_C(:), 1e-9);
%! bad = {
%!   {"xs \\(argument 6\\) must have 0 \\(value\\) or 1", {[2; 0], [1; 1; 0.1], x, y, [], [1, 2], []}},
%!   {"xs \\(argument 6\\) asks for .* matern12", {[1; 0], [1; 1; 0.1], x, y, [], [1, 1], []}},
%! };
%! mgp_test_rejects ("markov_model_posterior", 2, bad);

%!test
%! ## Only a flag of 1 asks for a derivative: a second column of zeros gives the values, also
%! ## of a model holding a matern12; a flag of 1 on a selection holding the matern12 is refused
%! ## naming the kernel and the first row that asks, while a selection without it is given.
%! if (exist ("markov_model_posterior") != 3)
%!   return;
%! endif
%! x = sorted_inputs (20, 3); randn ("seed", 4); y = sin (x) + 0.1 * randn (20, 1);
%! [mu, v, C] = markov_model_posterior ([1; 0], [1; 1; 0.03], x, y, [], [1.25; 2], []);
%! [mu0, v0, C0] = markov_model_posterior ([1; 0], [1; 1; 0.03], x, y, [], [1.25 0; 2 0], []);
%! assert ([mu0, v0], [mu, v]); assert (C0, C);
%! model = [100; 2; 1; 0; 2; 0]; theta = [1.25; 0.6; 1.5; 0.8; 0.03]; xs = [1.25; 2; 7.5];
%! [mu, v] = markov_model_posterior (model, theta, x, y, [], xs, 2);
%! [mu1, v1] = markov_model_posterior (model, theta, x, y, [], [xs, [0; 1; 0]], 2);
%! assert ([mu1([1 3]), v1([1 3])], [mu([1 3]), v([1 3])]);
%! assert (isfinite ([mu1(2), v1(2)]) && v1(2) > 0);
%! lead = "xs \\(argument 6\\) asks for what the model cannot give: matern12 has no derivative";
%! mgp_test_rejects ("markov_model_posterior", 2, {
%!   {[lead, ".*\\(part 1\\); row 3 asks for the derivative at 7.5$"], {model, theta, x, y, [], [xs, [0; 0; 1]], []}},
%!   {[lead, ".*; row 2 asks for the derivative at 2$"], {model, theta, x, y, [], [xs, [0; 1; 1]], 1}}});
