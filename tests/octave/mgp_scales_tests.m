% The model commands and the fit in extreme units: the posterior at inputs in units of 1e-150
% to 1e150 (with every time hyperparameter in the same unit) is the same posterior; fits of
% targets in units of 1e80 and 1e-80 and of inputs in units of 1e100 are the plain fit in those
% units; scale factors that are not positive and malformed scale nodes are refused by every
% model command.

%!shared x, y, xs
%! rand ("seed", 31); randn ("seed", 32);
%! x = sort (10 * rand (120, 1));
%! y = sin (x) + 0.2 * randn (120, 1);
%! xs = [linspace(-1, 11, 25)'; x(7)];

%!test
%! ## Mean and variance of f and of f' (which carries 1 / u) at inputs in units of u.
%! cases = {
%!   [4; 0],               [0.7; 1.3; 0.1],            [1; 0; 0]
%!   [8; 0],               [2; 3; 1.2; 0.1],           [-1; 0; 0; 0]
%!   [8; 0],               [2; 0.1; 1.2; 0.1],         [-1; 0; 0; 0]
%!   [100; 2; 11; 0; 2; 0], [0.5; 0.2; 1; 0.6; 0.1],   [0; -2; 1; 0; 0]
%!   [101; 2; 9; 0; 3; 0],  [2.1; 0.8; 3; 1.1; 0.1],   [1; 0; 1; 0; 0]
%! };
%! for c = 1:rows (cases)
%!   [model, theta, power] = cases{c, :};
%!   [m0, v0] = markov_model_posterior (model, theta, x, y, [], [xs, 0 * xs; xs, 1 + 0 * xs], []);
%!   for u = [1e-150, 1e-60, 1e60, 1e150]
%!     t = theta .* u .^ power;
%!     [m, v] = markov_model_posterior (model, t, u * x, y, [], [u * xs, 0 * xs; u * xs, 1 + 0 * xs], []);
%!     n = numel (xs);
%!     scale = [ones(n, 1); u * ones(n, 1)];
%!     assert (m .* scale, m0, 1e-9 * max (abs (m0)));
%!     assert (v .* scale .^ 2, v0, 1e-9 * max (abs (v0)));
%!   endfor
%! endfor

%!test
%! ## The fit in units of the targets and of the inputs.
%! k = mgp_kernel ("matern32");
%! [k0, f0] = mgp_fit (x, y, k);
%! [~, t0] = mgp_model_vector (k0);
%! for c = [1e80, 1e-80]
%!   [kc, fc] = mgp_fit (x, c * y, k);
%!   [~, tc] = mgp_model_vector (kc);
%!   assert (fc - numel (y) * log (c), f0, 1e-6 * abs (f0));
%!   assert (tc ./ [1; c ^ 2; c ^ 2], t0, 1e-3 * abs (t0));
%! endfor
%! [ku, fu] = mgp_fit (1e100 * x, y, k);
%! [~, tu] = mgp_model_vector (ku);
%! assert (fu, f0, 1e-6 * abs (f0));
%! assert (tu ./ [1e100; 1; 1], t0, 1e-3 * abs (t0));

%!test
%! ## A factor c <= 0 and a scale node whose second entry is not 0, in every model command.
%! bad_factor = "theta \\(argument 2\\) is out of range: scale: the factor c must be positive";
%! bad_node = "model \\(argument 1\\) is not a model: .*scale node at entry 1 .*entry 2, which must be 0";
%! for c = [-0.01, -2, 0]
%!   mgp_test_rejects ("markov_model_evidence", 1, {{bad_factor, {[102; 0; 2; 0], [c; 1; 1; 0.1], x, y, []}}});
%!   mgp_test_rejects ("markov_model_evidence", 1, ...
%!                     {{bad_factor, {[100; 2; 1; 0; 102; 0; 2; 0], [1; 1; c; 1; 1; 0.1], x, y, []}}});
%!   mgp_test_rejects ("markov_model_posterior", 2, ...
%!                     {{bad_factor, {[102; 0; 2; 0], [c; 1; 1; 0.1], x, y, [], [0.5; 2], []}}});
%!   mgp_test_rejects ("markov_model_sampler", 1, ...
%!                     {{bad_factor, {[102; 0; 2; 0], [c; 1; 1; 0.1], x, y, [], [0.5; 2], [], 2, 1}}});
%! endfor
%! mgp_test_rejects ("markov_model_evidence", 1, {{bad_node, {[102; 1; 2; 0], [2; 1; 1; 0.1], x, y, []}}});
%! mgp_test_rejects ("markov_model_posterior", 2, ...
%!                   {{bad_node, {[102; 1; 2; 0], [2; 1; 1; 0.1], x, y, [], [0.5; 2], []}}});

%!test
%! ## A derivative that overflows (in a cosine's period of 1e-300 over unit gaps) is refused.
%! mgp_test_rejects ("markov_model_evidence", 2, {{"theta \\(argument 2\\) is out of range: the evidence's derivative in hyperparameter 1 cannot be represented", {[9; 0], [1e-300; 0.8; 0.1], x, y, []}}});
%! assert (isfinite (markov_model_evidence ([9; 0], [1e-300; 0.8; 0.1], x, y, [])));

%!test
%! ## A linear trend's evidence against the exact one by the matrix inversion and determinant
%! ## lemmas (which hold for any slope variance), and a slope variance that would cost the
%! ## filter its digits refused in every command rather than returned as a wrong number.
%! t = (1:50)'; yt = 0.3 * t + sin (t);
%! U = [ones(50, 1), t - t(1)];
%! for sv = [1e-2, 1, 1e6]
%!   M = diag ([1, 1 / sv]) + U' * U / 0.1;  b = U' * yt / 0.1;
%!   exact = 0.5 * (yt' * yt / 0.1 - b' * (M \ b)) ...
%!           + 0.5 * (50 * log (0.1) + log (sv) + log (det (M))) + 25 * log (2 * pi);
%!   assert (markov_model_evidence ([11; 0], [1; sv; 0.1], t, yt, []), exact, 1e-9 * abs (exact));
%! endfor
%! lost = "theta \\(argument 2\\) is out of range: the parts without process noise .* more than 1e12 times";
%! for sv = [1e10, 1e50, 1e300]
%!   mgp_test_rejects ("markov_model_evidence", 1, {{lost, {[11; 0], [1; sv; 0.1], t, yt, []}}});
%!   mgp_test_rejects ("markov_model_posterior", 2, {{lost, {[11; 0], [1; sv; 0.1], t, yt, [], [0.5; 2], []}}});
%!   mgp_test_rejects ("markov_model_sampler", 1, {{lost, {[11; 0], [1; sv; 0.1], t, yt, [], [0.5; 2], [], 2, 1}}});
%! endfor
