% mgp_sample on kernels: the paths follow the exact posterior (sample moments against dense
% conditioning of the joint Gaussian), are fixed by the seed, and agree among themselves.

%!function [mu, C] = dense_posterior (k, part, x, y, xs)
%! ## Posterior mean and covariance at xs of the summand part of k (k itself when empty) given
%! ## the targets y at x, NaN left out, from the kernels' closed forms.
%! o = ! isnan (y); x = x(o); y = y(o); origin = min (x);
%! [model, theta] = mgp_model_vector (k);
%! if (isempty (part))
%!   part = k;
%! endif
%! [pm, pt] = mgp_model_vector (part);
%! K = mgp_test_kernel_matrix (model, theta(1:end-1), x, x, origin) + theta(end) * eye (numel (x));
%! Ksx = mgp_test_kernel_matrix (pm, pt(1:end-1), xs, x, origin);
%! mu = Ksx * (K \ y);
%! C = mgp_test_kernel_matrix (pm, pt(1:end-1), xs, xs, origin) - Ksx * (K \ Ksx');
%!endfunction

%!function check_moments (F, mu, C, what)
%! ## S paths (rows of F) against the mean mu and covariance C they are drawn from. The sample
%! ## mean of an entry is off by sqrt (C_ii / S) in standard deviation and the sample
%! ## covariance by sqrt ((C_ii C_jj + C_ij^2) / S) (the variance of a product of Gaussians):
%! ## 4.5 of these, which a correct sampler exceeds somewhere among a few hundred entries with
%! ## probability below 1e-3, where a wrong mean or covariance of a few percent shows.
%! S = rows (F);
%! v = max (diag (C), 0);
%! assert (all (abs (mean (F, 1)' - mu) <= 4.5 * sqrt (v / S) + 1e-12), [what, ": mean"]);
%! se = sqrt ((v * v' + C .^ 2) / S);
%! assert (all (all (abs (cov (F) - C) <= 4.5 * se + 1e-12)), [what, ": covariance"]);
%!endfunction

%!shared x, y, t, k, kp
%! rand ("seed", 51); randn ("seed", 51);
%! x = [10 * rand(40, 1); 5; 5];                       # unsorted, a repeated input
%! y = sin (x) + 0.1 * x + 0.2 * randn (42, 1);
%! y([3, 20]) = NaN;
%! t = [x(7); 2.5; 11; -1; 6.2; 2.5];                  # a training input, a repeat, outside
%! kp = {mgp_kernel("linear", 1, 0.02), ...
%!       mgp_kernel("cosine", 4, 0.5) * mgp_kernel("matern32", 6, 1), mgp_kernel("matern52", 1.5, 0.4)};
%! k = kp{1} + kp{2} + kp{3} + mgp_kernel ("noise", 0.04);

%!test
%! ## 4000 paths of f and of a part at the test inputs and at the training inputs follow the
%! ## exact posterior.
%! S = 4000;
%! [F, Fx] = mgp_sample (x, y, t, k, S, 11);
%! assert (size (F), [S, numel(t)]); assert (size (Fx), [S, numel(x)]);
%! [mu, C] = dense_posterior (k, [], x, y, t);
%! check_moments (F, mu, C, "f at t");
%! j = [1 2 9 30 41 42];
%! [mu, C] = dense_posterior (k, [], x, y, x(j));
%! check_moments (Fx(:, j), mu, C, "f at x");
%! [F2, Fx2] = mgp_sample (x, y, t, k, S, 12, "component", 2);
%! [mu, C] = dense_posterior (k, kp{2}, x, y, [t; x(j)]);
%! check_moments ([F2, Fx2(:, j)], mu, C, "part 2");
%! ## Without training data: the prior.
%! kp3 = kp{3} + mgp_kernel ("noise", 1);
%! F = mgp_sample ([], [], t, kp3, S, 3);
%! [~, pt] = mgp_model_vector (kp{3});
%! check_moments (F, zeros (numel (t), 1), mgp_test_kernel_matrix ([3; 0], pt(1:2), t, t), "prior");

%!test
%! ## Paths of the derivative f' follow its exact posterior (dense conditioning on the kernels'
%! ## derivatives), and with one seed they are the derivatives of the paths of f, and the
%! ## paths of two parts add up to those of both.
%! S = 4000;
%! [F, Fx] = mgp_sample (x, y, t, k, S, 21, "derivative", true);
%! o = ! isnan (y); xo = x(o); z = zeros (numel (xo), 1); d = ones (numel (t) + 3, 1);
%! [model, theta] = mgp_model_vector (k);
%! th = theta(1:end-1); s = [t; x(1:3)];
%! K = mgp_test_kernel_derivatives (model, th, xo, xo, z, z, min (xo)) + theta(end) * eye (numel (xo));
%! Ksx = mgp_test_kernel_derivatives (model, th, s, xo, d, z, min (xo));
%! C = mgp_test_kernel_derivatives (model, th, s, s, d, d, min (xo)) - Ksx * (K \ Ksx');
%! check_moments ([F, Fx(:, 1:3)], Ksx * (K \ y(o)), C, "f'");
%! if (exist ("markov_model_sampler") != 3)
%!   return;                           # drawn from the covariance: no common path
%! endif
%! g = (0:0.001:8)';
%! P = mgp_sample (x, y, g, k, 3, 4, "component", [2 3]);
%! D = mgp_sample (x, y, g, k, 3, 4, "component", [2 3], "derivative", true);
%! slope = (P(:, 3:end) - P(:, 1:end-2)) / 0.002;
%! assert (max (max (abs (slope - D(:, 2:end-1)))) < 0.02 * max (abs (D(:))));
%! P2 = mgp_sample (x, y, g, k, 3, 4, "component", 2);
%! P3 = mgp_sample (x, y, g, k, 3, 4, "component", 3);
%! assert (P2 + P3, P, 1e-10 * max (abs (P(:))));

%!test
%! ## The seed fixes the paths: the same seed the same paths, another seed others; the first
%! ## paths of a call are those of a call with fewer; the order of the inputs does not change
%! ## a path; inputs that coincide take the same value in each path.
%! [F, Fx] = mgp_sample (x, y, t, k, 5, 7);
%! [G, Gx] = mgp_sample (x, y, t, k, 5, 7);
%! assert (G, F); assert (Gx, Fx);
%! assert (! any (any (mgp_sample (x, y, t, k, 5, 8) == F)));
%! assert (mgp_sample (x, y, t, k, 2, 7), F(1:2, :));
%! p = [6 3 1 5 2 4]; q = randperm (numel (x));
%! [H, Hx] = mgp_sample (x(q), y(q), t(p), k, 5, 7);
%! assert (H, F(:, p), 1e-9); assert (Hx, Fx(:, q), 1e-9);
%! assert (F(:, 2), F(:, 6)); assert (Fx(:, 41), Fx(:, 42)); assert (F(:, 1), Fx(:, 7));

%!test
%! ## Edge cases: no paths, no test inputs, only missing targets (the prior), per-point noise.
%! assert (size (mgp_sample (x, y, t, k, 0, 1)), [0, numel(t)]);
%! [F, Fx] = mgp_sample (x, y, zeros (0, 1), k, 3, 1);
%! assert (size (F), [3, 0]); assert (size (Fx), [3, numel(x)]);
%! F = mgp_sample ([1; 2], [NaN; NaN], t, kp{3} + mgp_kernel ("noise", 1), 3, 1);
%! assert (size (F), [3, numel(t)]); assert (all (isfinite (F(:))));
%! F = mgp_sample (x, y, t, kp{3}, 3, 1, "pointnoise", 0.05 * ones (size (x)));
%! assert (all (isfinite (F(:))));

%!test
%! ## A kernel holding a matern12: its paths follow the posterior, the derivative of the parts
%! ## without it is given, and its values are predicted with derivative flags all false;
%! ## asked for the derivative where the matern12 is selected, a message names the kernel and
%! ## the test input.
%! km = mgp_kernel ("matern12", 1.25, 1) + kp{3} + mgp_kernel ("noise", 0.03);
%! S = 4000;
%! [F, Fx] = mgp_sample (x, y, t, km, S, 5);
%! [mu, C] = dense_posterior (km, [], x, y, t);
%! check_moments (F, mu, C, "matern12 + matern52");
%! D = mgp_sample (x, y, t, km, 3, 5, "component", 2, "derivative", true);
%! assert (size (D), [3, numel(t)]); assert (all (isfinite (D(:))));
%! [m0, s0] = mgp_predict (x, y, t, km);
%! [m1, s1] = mgp_predict (x, y, t, km, "derivative", false (size (t)));
%! assert ([m1, s1], [m0, s0]);
%! [m2, s2] = mgp_predict (x, y, t, km, "derivative", [0 0 1 0 0 0], "component", 2);
%! assert (all (isfinite ([m2; s2])));
%! mgp_test_rejects ("mgp_predict", 2, {
%!   {"\"derivative\" asks for what the kernel cannot give: matern12 has no derivative.*; row 3 asks for the derivative at 11$", ...
%!    {x, y, t, km, "derivative", [0 0 1 0 0 0]}}});
%! file = [tempname(), ".png"];
%! h = mgp_plot (x, y, linspace (0, 10, 50)', km, "samples", 2, "output", file);
%! close (h); delete (file);

%!test
%! ## Argument errors name what is wrong.
%! mgp_test_rejects ("mgp_sample", 2, {
%!   {"usage: \\[F, Fx\\] = mgp_sample \\(x, y, xs, k, S, seed", {x, y, t, k}}
%!   {"S must be a non-negative whole number", {x, y, t, k, -1, 1}}
%!   {"seed must be a non-negative whole number", {x, y, t, k, 2, 0.5}}
%!   {"unknown option \"covariance\"", {x, y, t, k, 2, 1, "covariance", true}}
%!   {"derivative must be true or false", {x, y, t, k, 2, 1, "derivative", [1 0]}}
%!   {"\"derivative\" asks for what the kernel cannot give: matern12 has no derivative", {x, y, t, mgp_kernel("matern12", 1, 1) + k, 2, 1, "derivative", true}}
%!   {"no part named \"periodic\"", {x, y, t, k, 2, 1, "component", "periodic"}}
%!   {"matern32.ell is not set", {x, y, t, mgp_kernel("matern32") + mgp_kernel("noise", 1), 2, 1}}
%!   {"xs must be finite", {x, y, [0; Inf], k, 2, 1}}});
