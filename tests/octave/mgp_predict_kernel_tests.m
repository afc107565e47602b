% mgp_predict on kernels against dense conditioning of the joint Gaussian with the exact kernel:
% the whole latent function, its top-level parts, the predictive variance, per-point noise.

%!function K = dense_k (k, a, b, origin)
%! ## The covariance matrix of the kernel k (its noise term left out) between a and b.
%! [model, theta] = mgp_model_vector (k);
%! K = mgp_test_kernel_matrix (model, theta(1:end-1), a, b, origin);
%!endfunction

%!function [mu, v, nle] = dense_posterior (k, part, x, y, pv, xs)
%! ## Posterior mean and variance at xs of the summand part of k (k itself when part is
%! ## empty) given the targets y at x, NaN left out, and -log p(y).
%! o = ! isnan (y); x = x(o); y = y(o); origin = min (x);
%! [~, theta] = mgp_model_vector (k);
%! noise = theta(end);
%! if (isnan (noise))
%!   noise = 0;
%! endif
%! C = dense_k (k, x, x, origin) + diag (noise + pv(o));
%! if (isempty (part))
%!   part = k;
%! endif
%! Ksx = dense_k (part, xs, x, origin);
%! mu = Ksx * (C \ y);
%! v = diag (dense_k (part, xs, xs, origin) - Ksx * (C \ Ksx'));
%! nle = mgp_test_dense_evidence (C, y);
%!endfunction

%!function check_close (got, want, tol, what)
%! err = max (abs (got(:) - want(:))) / max (1, max (abs (want(:))));
%! assert (err <= tol, sprintf ("%s: off by %.3g", what, err));
%!endfunction

%!shared x, y, xs, pv
%! rand ("seed", 31); randn ("seed", 31);
%! x = [12 * rand(40, 1); 4; 4];                       # unsorted, with a repeated input
%! y = sin (x) + 0.1 * x + 0.2 * randn (42, 1);
%! y([5, 17]) = NaN;                                   # missing targets
%! xs = [x(9); 14 * rand(12, 1) - 1; -2; 15; 4; x(9); 3.3; 3.3];  # ties, repeats, outside
%! pv = 0.05 * rand (42, 1);

%!test
%! ## Mean, variance, predictive variance and evidence equal the dense GP's for Matern, cosine,
%! ## constant and linear leaves in sums, products and scales, with and without per-point
%! ## noise, in the order of xs.
%! kernels = {
%!   mgp_kernel("matern12", 2, 0.8) + mgp_kernel("noise", 0.04)
%!   mgp_kernel("matern32", 1.5, 1) + mgp_kernel("cosine", 6, 0.3) + mgp_kernel("noise", 0.05)
%!   mgp_kernel("noise", 0.03) + mgp_kernel("constant", 2) + mgp_kernel("linear", 0.5, 0.02) + mgp_kernel("matern52", 2, 0.7)
%!   mgp_kernel("cosine", 5, 1) * mgp_kernel("matern32", 8, 0.6) + mgp_kernel("linear", 1, 0.01) + mgp_kernel("noise", 0.02)
%!   3 * (mgp_kernel("matern72", 2.5, 0.2) + mgp_kernel("constant", 0.5)) + mgp_kernel("noise", 0.1)
%!   mgp_kernel("scale", 0.7) * mgp_kernel("matern32", 1, 1) * mgp_kernel("matern12", 20, 1) + mgp_kernel("noise", 0.05)};
%! for i = 1:numel (kernels)
%!   k = kernels{i};
%!   for point = [false, true]
%!     opts = {};
%!     p = zeros (size (x));
%!     if (point)
%!       opts = {"pointnoise", pv}; p = pv;
%!     endif
%!     [mu, s2, nlml] = mgp_predict (x, y, xs, k, opts{:});
%!     [~, sp] = mgp_predict (x, y, xs, k, "predictive", true, opts{:});
%!     [mud, vd, nled] = dense_posterior (k, [], x, y, p, xs);
%!     what = sprintf ("kernel %d, pointnoise %d", i, point);
%!     assert (size (mu), [numel(xs), 1]); assert (size (s2), [numel(xs), 1]);
%!     check_close (mu, mud, 1e-8, [what, " mean"]);
%!     check_close (s2, vd, 1e-8, [what, " variance"]);
%!     [~, theta] = mgp_model_vector (k);
%!     check_close (sp, s2 + theta(end), 1e-14, [what, " predictive"]);
%!     check_close (nlml, nled, 1e-10, [what, " evidence"]);
%!   endfor
%! endfor

%!test
%! ## Each top-level part alone equals the dense posterior of that summand (the noise term,
%! ## put first, is not counted); by index and by name alike; the parts' means add up to the
%! ## whole; a list gives the sum of its parts.
%! c = mgp_kernel ("cosine", 5, 1);
%! kp = {mgp_kernel("linear", 1, 0.01), c * mgp_kernel("matern32", 8, 0.6), 2 * mgp_kernel("matern52", 1, 0.2)};
%! k = mgp_kernel ("noise", 0.03) + kp{1} + kp{2} + kp{3};
%! names = {"linear", "cosine", "matern52"};
%! mu = mgp_predict (x, y, xs, k);
%! total = zeros (size (mu));
%! for i = 1:3
%!   [m1, v1] = mgp_predict (x, y, xs, k, "component", i);
%!   [mud, vd] = dense_posterior (k, kp{i}, x, y, zeros (size (x)), xs);
%!   check_close (m1, mud, 1e-8, sprintf ("part %d mean", i));
%!   check_close (v1, vd, 1e-8, sprintf ("part %d variance", i));
%!   [m2, v2] = mgp_predict (x, y, xs, k, "component", upper (names{i}));
%!   assert (m2, m1); assert (v2, v1);
%!   total += m1;
%! endfor
%! check_close (total, mu, 1e-10, "sum of the parts");
%! [m13, v13] = mgp_predict (x, y, xs, k, "component", {"matern52", 1});
%! [mud, vd] = dense_posterior (k, kp{1} + kp{3}, x, y, zeros (size (x)), xs);
%! check_close (m13, mud, 1e-8, "parts 1 and 3 mean");
%! check_close (v13, vd, 1e-8, "parts 1 and 3 variance");
%! assert (mgp_predict (x, y, xs, k, "component", [3 1]), m13);
%! assert (mgp_predict (x, y, xs, k, "component", []), mu);

%!test
%! ## Order and edge cases: permuted training data and test inputs give the same results in
%! ## the order given; no test inputs; no training data (the prior); only missing targets;
%! ## per-point noise alone, without a noise term.
%! k = mgp_kernel ("matern32", 1.5, 1) + mgp_kernel ("cosine", 6, 0.3) + mgp_kernel ("noise", 0.05);
%! [mu, s2] = mgp_predict (x, y, xs, k);
%! q = randperm (numel (x)); r = randperm (numel (xs));
%! [mu2, s22] = mgp_predict (x(q)', y(q)', xs(r)', k);
%! check_close (mu2, mu(r), 1e-12, "permuted mean"); check_close (s22, s2(r), 1e-12, "permuted variance");
%! [mu, s2, nlml] = mgp_predict (x, y, zeros (0, 1), k);
%! assert (size (mu), [0, 1]); assert (size (s2), [0, 1]);
%! [mu, s2, nlml] = mgp_predict ([], [], [1; 2], k);
%! assert (mu, [0; 0]); assert (s2, [1.3; 1.3], 1e-12); assert (nlml, 0);
%! [mu, s2] = mgp_predict ([1; 2], [NaN; NaN], [1; 2], k);
%! assert (mu, [0; 0]); assert (s2, [1.3; 1.3], 1e-12);
%! k0 = mgp_kernel ("matern32", 1.5, 1) + mgp_kernel ("cosine", 6, 0.3);
%! [mu, s2] = mgp_predict (x, y, xs, k0, "pointnoise", pv + 0.01);
%! [mud, vd] = dense_posterior (k0, [], x, y, pv + 0.01, xs);
%! check_close (mu, mud, 1e-8, "pointnoise mean"); check_close (s2, vd, 1e-8, "pointnoise variance");

%!test
%! ## Argument errors name what is wrong.
%! k = mgp_kernel ("matern32", 2, 1) + mgp_kernel ("matern32", 1, 2) + mgp_kernel ("noise", 0.1);
%! kl = mgp_kernel ("linear", 1, 0.1) + mgp_kernel ("matern52", 2, 1) + mgp_kernel ("noise", 0.1);
%! mgp_test_rejects ("mgp_predict", 2, {
%!   {"matern32.ell is not set", {x, y, xs, mgp_kernel("matern32") + mgp_kernel("noise", 1)}}
%!   {"noise.*not set", {x, y, xs, mgp_kernel("matern32", 1, 1) + mgp_kernel("noise")}}
%!   {"no noise term", {x, y, xs, mgp_kernel("matern32", 1, 1)}}
%!   {"no part named \"periodic\" \\(parts: 1 \"linear\" = linear", {x, y, xs, kl, "component", "periodic"}}
%!   {"\"matern32\" names parts 1 and 2; give the index", {x, y, xs, k, "component", "matern32"}}
%!   {"indices from 1 to 2 or part names, not 3", {x, y, xs, k, "component", 3}}
%!   {"indices from 1 to 2 or part names, not 1.5", {x, y, xs, k, "component", {1.5}}}
%!   {"component must be part indices or names, not a 1 x 1 struct", {x, y, xs, k, "component", struct()}}
%!   {"\"predictive\" is for the whole function", {x, y, xs, kl, "component", 1, "predictive", true}}
%!   {"predictive must be true or false", {x, y, xs, kl, "predictive", "yes"}}
%!   {"unknown option \"parts\"", {x, y, xs, kl, "parts", 1}}
%!   {"name, value pairs", {x, y, xs, kl, "component"}}
%!   {"xs must be finite", {x, y, [1; NaN], kl}}
%!   {"same number of elements", {x, y(2:end), xs, kl}}
%!   {"pointnoise must be a real vector with one variance per input", {x, y, xs, kl, "pointnoise", [1; 2]}}});

%!function [mu, C] = dense_derivative (k, part, x, y, pv, xs, d)
%! ## Posterior mean and covariance at xs of the summand part of k (k itself when empty), of
%! ## its derivative where d is 1, by dense conditioning with the kernels' derivatives.
%! o = ! isnan (y); x = x(o); y = y(o); origin = min (x);
%! [model, theta] = mgp_model_vector (k);
%! if (isempty (part))
%!   part = k;
%! endif
%! [pm, pt] = mgp_model_vector (part);
%! z = zeros (numel (x), 1);
%! Kxx = mgp_test_kernel_derivatives (model, theta(1:end-1), x, x, z, z, origin) ...
%!       + diag (theta(end) + pv(o));
%! Ksx = mgp_test_kernel_derivatives (pm, pt(1:end-1), xs, x, d, z, origin);
%! mu = Ksx * (Kxx \ y);
%! C = mgp_test_kernel_derivatives (pm, pt(1:end-1), xs, xs, d, d, origin) - Ksx * (Kxx \ Ksx');
%!endfunction

%!test
%! ## "derivative" and "covariance": the posterior of f' (everywhere, or at some test inputs
%! ## beside values of f at others) and the covariance among the test inputs equal dense
%! ## conditioning on the kernels' derivatives (d/dtau k, -d2/dtau2 k in closed form), for
%! ## Matern-3/2 and 5/2, products, linear and constant leaves, per-point noise and a part;
%! ## in the order of xs, repeats and ties included.
%! m52 = mgp_kernel ("matern52", 1.7, 0.9);
%! seasonal = mgp_kernel ("cosine", 5, 1) * mgp_kernel ("matern32", 8, 0.6);
%! mixed = mod ((1:numel (xs))', 2) == 1;
%! trend = mgp_kernel ("linear", 1, 0.02);
%! cases = {                  # kernel, part (its index and kernel), per-point noise, derivative
%!   mgp_kernel("matern32", 1.2, 1) + mgp_kernel("noise", 0.04), {}, [], true
%!   m52 + mgp_kernel("noise", 0.04), {}, [], mixed
%!   m52 + mgp_kernel("noise", 0.02), {}, pv, true
%!   trend + seasonal + 2 * m52 + mgp_kernel("noise", 0.03), {}, [], mixed
%!   trend + seasonal + mgp_kernel("constant", 0.5) + mgp_kernel("noise", 0.03), {2, seasonal}, [], true
%!   trend + seasonal + mgp_kernel("noise", 0.03), {1, trend}, [], mixed};
%! for i = 1:rows (cases)
%!   [k, c, p, d] = cases{i, :};
%!   opts = {"derivative", d, "covariance", true};
%!   part = [];
%!   if (! isempty (c))
%!     opts(end + (1:2)) = {"component", c{1}};
%!     part = c{2};
%!   endif
%!   if (! isempty (p))
%!     opts(end + (1:2)) = {"pointnoise", p};
%!   else
%!     p = zeros (size (x));
%!   endif
%!   [mu, s2, ~, C] = mgp_predict (x, y, xs, k, opts{:});
%!   [mud, Cd] = dense_derivative (k, part, x, y, p, xs, d + zeros (size (xs)));
%!   what = sprintf ("case %d", i);
%!   check_close (mu, mud, 1e-8, [what, " mean"]);
%!   check_close (s2, diag (Cd), 1e-8, [what, " variance"]);
%!   check_close (C, Cd, 1e-8, [what, " covariance"]);
%!   assert (size (C), [numel(xs), numel(xs)]);
%!   assert (C, C', 1e-12 * max (abs (C(:))));
%!   [mu2, s22] = mgp_predict (x, y, xs, k, opts{1:2}, opts{5:end});
%!   assert (mu2, mu, 1e-12 * max (abs (mu))); assert (s22, s2, 1e-12 * max (s2));
%! endfor

%!test
%! ## The covariance of values with the predictive noise on its diagonal, and the edge cases:
%! ## no test inputs, no training data (the prior's covariance and derivative variance).
%! k = mgp_kernel ("matern52", 1.7, 0.9) + mgp_kernel ("noise", 0.04);
%! [~, s2, ~, C] = mgp_predict (x, y, xs, k, "covariance", true);
%! [~, sp, ~, Cp] = mgp_predict (x, y, xs, k, "covariance", true, "predictive", true);
%! check_close (sp, s2 + 0.04, 1e-14, "predictive variance");
%! check_close (Cp, C + 0.04 * eye (numel (xs)), 1e-14, "predictive covariance");
%! [mu, s2, ~, C] = mgp_predict (x, y, zeros (0, 1), k, "covariance", true, "derivative", true);
%! assert (size (mu), [0, 1]); assert (size (C), [0, 0]);
%! [mu, s2, ~, C] = mgp_predict ([], [], [1; 1; 3], k, "covariance", true, "derivative", [0 1 1]);
%! assert (mu, zeros (3, 1));
%! c = 5 / (3 * 1.7 ^ 2) * 0.9;                      # Var f' of matern52: 5 s2 / (3 ell^2)
%! check_close (s2, [0.9; c; c], 1e-12, "prior variances");
%! assert (abs (C(1, 2)) < 1e-12);                   # f and f' at one input: uncorrelated

%!test
%! ## Errors of the derivative and covariance options.
%! k = mgp_kernel ("matern52", 2, 1) + mgp_kernel ("noise", 0.1);
%! k12 = mgp_kernel ("matern12", 2, 1) + mgp_kernel ("matern52", 2, 1) + mgp_kernel ("noise", 0.1);
%! mgp_test_rejects ("mgp_predict", 2, {
%!   {"\"derivative\" asks for what the kernel cannot give: matern12 has no derivative", {x, y, xs, k12, "derivative", true}}
%!   {"derivative must be true or false, or one of them per test input \\(19\\), not a 1 x 2", {x, y, xs, k, "derivative", [1 0]}}
%!   {"derivative must be true or false.*the text", {x, y, xs, k, "derivative", "yes"}}
%!   {"\"predictive\" and \"derivative\" do not go together", {x, y, xs, k, "derivative", true, "predictive", true}}
%!   {"covariance must be true or false", {x, y, xs, k, "covariance", 2}}
%!   {"\"covariance\" is for one series at a time", {{x, x}, {y, y}, xs, k, "covariance", true}}});
%! mgp_test_rejects ("mgp_predict", 4, {
%!   {"the fourth output is the posterior covariance: ask for it with \"covariance\", true", {x, y, xs, k}}});
%! ## part 2 alone is differentiable
%! assert (all (isfinite (mgp_predict (x, y, xs, k12, "derivative", true, "component", 2))));

%!test
%! ## A kernel holding its noise term with no options: against the dense posterior on sorted
%! ## inputs with missing targets, for values set after the kernel was made; unsorted inputs,
%! ## rows and test inputs out of order give the same numbers as sorted columns.
%! rand ("seed", 33);
%! xa = sort ([12 * rand(30, 1); 4; 4]);  ya = sin (xa);  ya(7) = NaN;
%! xt = [14 * rand(9, 1) - 1; 4];
%! k = mgp_kernel ("matern32", 1, 1) + mgp_kernel ("cosine", 6, 0.5) + mgp_kernel ("noise", 0.1);
%! [~, t] = mgp_model_vector (k);
%! k = mgp_set_values (k, t .* [1.4; 0.8; 1.1; 1.2; 0.3]);
%! [mu, s2, nlml] = mgp_predict (xa, ya, xt, k);
%! [dmu, dv, dnle] = dense_posterior (k, [], xa, ya, zeros (size (xa)), xt);
%! check_close (mu, dmu, 1e-9, "mean");
%! check_close (s2, dv, 1e-9, "variance");
%! check_close (nlml, dnle, 1e-9, "evidence");
%! p = randperm (numel (xa));
%! [mu2, s22, nlml2] = mgp_predict (xa(p)', ya(p)', xt', k);
%! assert ([mu2; s22; nlml2], [mu; s2; nlml], 1e-12 * max (abs ([mu; s2; nlml])));
