% Tests of the EM commands in the host: the E-step against the smoother, the M-step objective
% against its definition evaluated directly, its gradient against finite differences and, at the
% hyperparameters of the E-step, against twice the gradient of the negative log evidence.

%!function F = direct_objective (hyp, y, ms, Ps, Cs, V, Phi, Q, jitter)
%!  ## Twice the expected negative log density of states and targets, without log 2 pi terms.
%!  s2 = exp (hyp(3)); n = numel (y); D = rows (V);
%!  E = cellfun (@(m, P) P + m * m', ms, Ps, "UniformOutput", false);
%!  F = log (det (V)) + trace (V \ E{1});
%!  for t = 2:n
%!    Qj = Q{t-1} + jitter * eye (D);
%!    X = Cs{t-1} + ms{t} * ms{t-1}';
%!    F += log (det (Qj)) + trace (Qj \ E{t}) - 2 * trace (Phi{t-1}' * (Qj \ X)) ...
%!         + trace (Phi{t-1}' * (Qj \ Phi{t-1}) * E{t-1});
%!  endfor
%!  for t = 1:n
%!    e = y(t)^2 - 2 * y(t) * ms{t}(1) + E{t}(1, 1);
%!    F += log (s2) + e / s2;
%!  endfor
%!endfunction

%!function [F, g] = objective_at (command, order, x, y, ms, Ps, Cs, hyp)
%!  ## The M-step at hyp, with the model and its derivatives rebuilt there.
%!  [V, Phi, Q, R] = mgp_test_matern_derivatives (order, x, exp (hyp(1)), exp (hyp(2)));
%!  [F, g] = command (hyp, x, y, ms, Ps, Cs, V, Phi, Q, R);
%!endfunction

%!function nle = evidence_at (order, x, y, hyp)
%!  [V, Phi, Q] = mgp_test_matern_derivatives (order, x, exp (hyp(1)), exp (hyp(2)));
%!  [nle, ~] = markov_evidence (hyp, x, y, V, Phi, Q);
%!endfunction

%!function g = central_differences (f, hyp, step)
%!  g = zeros (3, 1);
%!  for k = 1:3
%!    e = zeros (3, 1); e(k) = step;
%!    g(k) = (f (hyp + e) - f (hyp - e)) / (2 * step);
%!  endfor
%!endfunction

%!function [x, y] = data (n, seed, min_gap = 0.2)
%!  rand ("seed", seed); randn ("seed", seed + 1);
%!  x = cumsum (min_gap + rand (n, 1));
%!  y = sin (x) + 0.2 * randn (n, 1);
%!endfunction

%!test
%! ## The E-step is the smoother without test inputs, exactly, in both plug-ins; its evidence is
%! ## markov_evidence's; hyp(1:2) and the values of x play no part.
%! [x, y] = data (30, 1);
%! for order = 1:3
%!   [V, Phi, Q] = mgp_test_matern (order, x, 0.9, 1.2);
%!   hyp = [0.3; -0.2; log(0.1)];
%!   [a{1:4}] = markov_expect (hyp, x, y, V, Phi, Q);
%!   [b{1:4}] = markov_expect_b (hyp, x, y, V, Phi, Q);
%!   [c{1:4}] = markov_smoother (hyp, x, y, zeros (0, 1), V, Phi, Q);
%!   [d{1:4}] = markov_expect ([7; 8; hyp(3)], -x(end:-1:1), y, V, [Phi; {1}], Q);
%!   assert (isequal (a, b) && isequal (a, c) && isequal (a, d));
%!   [nle, ~] = markov_evidence (hyp, x, y, V, Phi, Q);
%!   assert (a{1}, nle);
%!   assert (size (a{2}), [30, 1]); assert (size (a{4}), [29, 1]);
%! endfor

%!test
%! ## One and two steps in closed form; no targets at all give empty 0 x 1 cells.
%! V = [2, 0.3; 0.3, 1]; h = log (0.4); y0 = -0.6;
%! [nle, ms, Ps, Cs] = markov_expect ([0; 0; h], 3, y0, V, {}, {});
%! S = exp (h) + V(1, 1); K = V(:, 1) / S;
%! assert (nle, 0.5 * (log (S) + log (2*pi) + y0^2 / S), 1e-15);
%! assert (ms{1}, K * y0, 1e-15);
%! assert (Ps{1}, V - K * V(1, :), 1e-15);
%! assert (size (Cs), [0, 1]);
%! Phi = [0.9, 0.2; -0.1, 0.8]; Q = [0.5, 0.1; 0.1, 0.3];
%! [nle, ms, Ps, Cs] = markov_expect ([0; 0; h], [1; 2], [y0; 0.4], V, {Phi}, {Q});
%! P0 = V - K * V(1, :); Pp = Phi * P0 * Phi' + Q; K1 = Pp(:, 1) / (exp (h) + Pp(1, 1));
%! assert (Cs{1}, (eye (2) - K1 * [1, 0]) * Phi * P0, 1e-14);
%! [nle, ms, Ps, Cs] = markov_expect_b ([0; 0; 0], zeros (0, 1), zeros (0, 1), V, {}, {});
%! assert (nle, 0);
%! assert (isequal (size (ms), size (Ps), size (Cs), [0, 1]) && iscell (ms) && iscell (Cs));

%!test
%! ## The warning of a predicted covariance that is not positive definite names markov_matern.
%! line = "WARNING from markov_matern: Matrix is probably not positive definite!\n";
%! for cmd = {"markov_expect", "markov_expect_b"}
%!   out = evalc (["[a, b, c, d] = ", cmd{1}, " ([0; 0; 0], (1:4)', [1; 2; 3; 4], 1, {1; 1; 1}, {0.5; -5; -5});"]);
%!   assert (out, [line, line]);
%! endfor

%!test
%! ## The objective against its definition, for moments and model at different hyperparameters,
%! ## with both jitters.
%! [x, y] = data (20, 3);
%! for order = 2:3
%!   [V, Phi, Q] = mgp_test_matern_derivatives (order, x, 1.1, 0.8);
%!   [~, ms, Ps, Cs] = markov_expect ([0; 0; log(0.05)], x, y, V, Phi, Q);
%!   hyp = log ([1.6; 1.3; 0.2]);
%!   [V, Phi, Q, R] = mgp_test_matern_derivatives (order, x, 1.6, 1.3);
%!   [F, ~] = markov_maximize (hyp, x, y, ms, Ps, Cs, V, Phi, Q, R);
%!   want = direct_objective (hyp, y, ms, Ps, Cs, V, Phi, Q, 1e-10);
%!   assert (abs (F - want) <= 1e-9 * abs (want));
%!   [F, ~] = markov_maximize_b (hyp, x, y, ms, Ps, Cs, V, Phi, Q, R);
%!   want = direct_objective (hyp, y, ms, Ps, Cs, V, Phi, Q, 1e-4);
%!   assert (abs (F - want) <= 1e-9 * abs (want));
%! endfor
%! ## A random non-stationary model of dimension 4 and moments that no E-step produced.
%! [V, Phi, Q] = mgp_test_random_model (4, 8, 9);
%! randn ("seed", 10);
%! ms = arrayfun (@(t) randn (4, 1), (1:8)', "UniformOutput", false);
%! Ps = arrayfun (@(t) eye (4) + 0.1 * ones (4), (1:8)', "UniformOutput", false);
%! Cs = arrayfun (@(t) 0.2 * randn (4), (1:7)', "UniformOutput", false);
%! R = repmat ({struct("dVdlambda", eye(4), "dVdSigvar", eye(4), "dPhidlambda", eye(4), "dQdlambda", eye(4), "dQdSigvar", eye(4))}, 8, 1);
%! y = randn (8, 1); hyp = [0.1; 0.2; -1];
%! [F, ~] = markov_maximize (hyp, (1:8)', y, ms, Ps, Cs, V, Phi, Q, R);
%! want = direct_objective (hyp, y, ms, Ps, Cs, V, Phi, Q, 1e-10);
%! assert (abs (F - want) <= 1e-10 * abs (want));

%!test
%! ## The gradient against central differences of the objective with the moments held fixed,
%! ## away from the hyperparameters of the E-step, for both plug-ins.
%! [x, y] = data (15, 5);
%! for order = 2:3
%!   [V, Phi, Q] = mgp_test_matern_derivatives (order, x, 1.2, 1.0);
%!   [~, ms, Ps, Cs] = markov_expect ([0; 0; log(0.1)], x, y, V, Phi, Q);
%!   hyp = log ([1.5; 0.7; 0.3]);
%!   for command = {@markov_maximize, @markov_maximize_b}
%!     [~, g] = objective_at (command{1}, order, x, y, ms, Ps, Cs, hyp);
%!     fd = central_differences (@(h) objective_at (command{1}, order, x, y, ms, Ps, Cs, h), hyp, 1e-5);
%!     assert (norm (g - fd) <= 1e-6 * norm (fd), sprintf ("order %d: %s vs %s", order, mat2str (g', 10), mat2str (fd', 10)));
%!   endfor
%! endfor

%!test
%! ## Fisher's identity: at the hyperparameters where the E-step ran, the M-step gradient is twice
%! ## the gradient of the negative log evidence. The M-step's cost is that of Q + jitter I, so the
%! ## gaps keep Q well above the jitter.
%! [x, y] = data (25, 7, 0.5);
%! for order = 2:3
%!   for hyp = [log([1.3; 0.8; 0.05]), log([0.6; 2.0; 0.3])]
%!     [V, Phi, Q, R] = mgp_test_matern_derivatives (order, x, exp (hyp(1)), exp (hyp(2)));
%!     [~, ms, Ps, Cs] = markov_expect (hyp, x, y, V, Phi, Q);
%!     [~, g] = markov_maximize (hyp, x, y, ms, Ps, Cs, V, Phi, Q, R);
%!     fd = 2 * central_differences (@(h) evidence_at (order, x, y, h), hyp, 1e-5);
%!     assert (norm (g - fd) <= 1e-5 * norm (fd), sprintf ("order %d: %s vs %s", order, mat2str (g', 10), mat2str (fd', 10)));
%!   endfor
%! endfor

%!test
%! ## One step in closed form; the other cells may be empty and only record 1 is read.
%! v = 1.7; a = 0.4; p = 0.3; b = -0.9; d = 0.6; ds = 0.25; hyp = [0.2; -0.3; log(0.5)];
%! s2 = 0.5; e = b^2 - 2*a*b + a^2 + p;
%! [F, g] = markov_maximize (hyp, 5, b, {a}, {p}, {}, v, {}, {}, {struct("dVdlambda", d, "dVdSigvar", ds)});
%! assert (F, log (v) + (a^2 + p) / v + log (s2) + e / s2, 1e-14);
%! assert (g, [exp(hyp(1)) * (d / v - d * (a^2 + p) / v^2);
%!             exp(hyp(2)) * (ds / v - ds * (a^2 + p) / v^2);
%!             s2 * (1 / s2 - e / s2^2)], 1e-14);
%! [F2, g2] = markov_maximize_b (hyp, 5, b, {a}, {p}, {}, v, {}, {}, {struct("dVdlambda", d, "dVdSigvar", ds)});
%! assert (isequal ([F2; g2], [F; g]));

%!test
%! ## hyp(1:2) only scale their gradient entries; the derivative records do not enter F, and
%! ## with all of them zero the first two entries vanish; the values of x do not matter.
%! [x, y] = data (10, 11);
%! [V, Phi, Q, R] = mgp_test_matern_derivatives (2, x, 1.0, 1.0);
%! [~, ms, Ps, Cs] = markov_expect ([0; 0; -2], x, y, V, Phi, Q);
%! [F, g] = markov_maximize ([0; 0; -2], x, y, ms, Ps, Cs, V, Phi, Q, R);
%! [F2, g2] = markov_maximize ([1; -2; -2], -x, y, ms, Ps, Cs, V, Phi, Q, R);
%! assert (F2, F);
%! assert (g2, g .* [exp(1); exp(-2); 1], 1e-14 * norm (g));
%! Z = cellfun (@(r) structfun (@(f) zeros (size (f)), r, "UniformOutput", false), R, "UniformOutput", false);
%! [F3, g3] = markov_maximize ([0; 0; -2], x, y, ms, Ps, Cs, V, Phi, Q, Z);
%! assert (F3, F);
%! assert (g3, [0; 0; g(3)]);

%!test
%! ## A Q of zeros is inverted after the jitter: no warning, log|Qj| = D log(jitter). A V that is
%! ## not positive definite warns once and the call returns.
%! hyp = [0; 0; 0]; y = [0.3; 0.5]; ms = {[0.2; 0.1]; [0.4; 0]}; Ps = {eye(2); eye(2)};
%! Cs = {0.1 * eye(2)}; Phi = {eye(2)}; Q = {zeros(2)};
%! R = {struct("dVdlambda", eye(2), "dVdSigvar", eye(2)); struct("dPhidlambda", eye(2), "dQdlambda", eye(2), "dQdSigvar", eye(2))};
%! for c = {{@markov_maximize, 1e-10}, {@markov_maximize_b, 1e-4}}
%!   [command, jitter] = c{1}{:};
%!   F = 0;
%!   out = evalc ("[F, ~] = command (hyp, [1; 2], y, ms, Ps, Cs, eye (2), Phi, Q, R);");
%!   assert (out, "");
%!   want = direct_objective (hyp, y, ms, Ps, Cs, eye (2), Phi, Q, jitter);
%!   assert (abs (F - want) <= 1e-12 * abs (want));
%! endfor
%! out = evalc ("[F, g] = markov_maximize (hyp, [1; 2], y, ms, Ps, Cs, -eye (2), Phi, {eye(2)}, R);");
%! assert (out, "WARNING from spd_matrix_inverse: Matrix is probably not positive definite!\n");

%!test
%! ## No targets: nothing to fit, F = 0 and a zero gradient; the cells markov_expect returns
%! ## then are accepted.
%! [nle, ms, Ps, Cs] = markov_expect ([0; 0; 0], zeros (0, 1), zeros (0, 1), eye (2), {}, {});
%! [F, g] = markov_maximize ([1; 2; 3], zeros (0, 1), zeros (0, 1), ms, Ps, Cs, eye (2), {}, {}, {});
%! assert (F, 0);
%! assert (g, [0; 0; 0]);

## The four fixed checks, in their order: each failure reports only the first failed check.
%!error <Incorrect number of arguments \(should be 6\)\. Quitting\.\.\.> markov_expect (1, 2, 3, 4, 5)
%!error <Incorrect number of arguments \(should be 6\)\. Quitting\.\.\.> [a, b] = markov_expect_b (1, 2, 3, 4, 5, 6, 7)
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c, d] = markov_expect ([0; 0], 1, 1, 1, {}, {})
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c, d] = markov_expect_b ([0 0; 0 0; 0 0], [1; 2], 1, 1, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c, d] = markov_expect ([0 0; 0 0; 0 0], 1, 1, 1, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c, d] = markov_expect_b ([0; 0; 0], [1 2], [1 2], 1, {1}, {1})
%!error <Invalid number of output arguments \(should be 4\)\. Quitting\.\.\.> [a, b, c] = markov_expect ([0; 0; 0], 1, 1, 1, {}, {})
%!error <Invalid number of output arguments \(should be 4\)\. Quitting\.\.\.> [a, b, c] = markov_expect_b ([0; 0; 0], 1, 1, "V", 5, 6)
%!error <Incorrect number of arguments \(should be 10\)\. Quitting\.\.\.> markov_maximize (1, 2, 3, 4, 5, 6, 7, 8, 9)
%!error <Incorrect number of arguments \(should be 10\)\. Quitting\.\.\.> [a, b] = markov_maximize_b (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)
%!error <Check input argument sizes! Quitting\.\.\.> [a, b] = markov_maximize ([0; 0], 1, 1, {1}, {1}, {}, 1, {}, {}, {})
%!error <Check input argument sizes! Quitting\.\.\.> [a, b] = markov_maximize_b ([0 0; 0 0; 0 0], [1; 2], 1, {1, 2}, {1}, {}, 1, {}, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b] = markov_maximize ([0 0; 0 0; 0 0], 1, 1, {1}, {1}, {}, 1, {}, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b] = markov_maximize ([0; 0; 0], 1, 1, {1, 2}, {1}, {}, 1, {}, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b] = markov_maximize_b ([0; 0; 0], 1, 1, {}, {1}, {}, 1, {}, {}, {})
%!error <Invalid number of output arguments \(should be 2\)\. Quitting\.\.\.> a = markov_maximize ([0; 0; 0], 1, 1, {1}, {1}, {}, 1, {}, {}, {})
%!error <Invalid number of output arguments \(should be 2\)\. Quitting\.\.\.> [a, b, c] = markov_maximize_b ([0; 0; 0], 1, 1, {1}, 5, 6, 7, 8, 9, 10)

%!test
%! ## Malformed E-step inputs end with a message naming the argument.
%! x = (1:3)'; y = [0.1; -0.2; 0.3];
%! [V, Phi, Q] = mgp_test_matern (2, x, 1, 1);
%! bad = {
%!   {"hyp \\(argument 1\\)", {int8([0; 0; 0]), x, y, V, Phi, Q}},
%!   {"y \\(argument 3\\)", {[0; 0; 0], x, single(y), V, Phi, Q}},
%!   {"V \\(argument 4\\)", {[0; 0; 0], x, y, sparse(V), Phi, Q}},
%!   {"Phi \\(argument 5\\) must have at least 2 entries", {[0; 0; 0], x, y, V, Phi(1), Q}},
%!   {"Q\\{2\\} \\(argument 6\\)", {[0; 0; 0], x, y, V, Phi, {Q{1}, 1}}},
%! };
%! mgp_test_rejects ("markov_expect", 4, bad);
%! mgp_test_rejects ("markov_expect_b", 4, bad);

%!test
%! ## Malformed M-step inputs end with a message naming the argument and the entry, before any
%! ## output exists; a valid call works afterwards.
%! [x, y] = data (3, 13);
%! [V, Phi, Q, R] = mgp_test_matern_derivatives (2, x, 1, 1);
%! [~, ms, Ps, Cs] = markov_expect ([0; 0; 0], x, y, V, Phi, Q);
%! h = [0; 0; 0];
%! no_dQ = R; no_dQ{3} = rmfield (R{3}, "dQdlambda");
%! no_dV = R; no_dV{1} = rmfield (R{1}, "dVdSigvar");
%! small = R; small{2}.dPhidlambda = 1;
%! cplx = R; cplx{1}.dVdlambda = R{1}.dVdlambda * 1i;
%! sprs = R; sprs{3}.dQdSigvar = sparse(R{3}.dQdSigvar);
%! bad = {
%!   {"hyp \\(argument 1\\)", {int8(h), x, y, ms, Ps, Cs, V, Phi, Q, R}},
%!   {"y \\(argument 3\\)", {h, x, single(y), ms, Ps, Cs, V, Phi, Q, R}},
%!   {"means \\(argument 4\\) must have at least 3 entries", {h, x, y, ms(1:2), Ps, Cs, V, Phi, Q, R}},
%!   {"means \\(argument 4\\) must be a cell", {h, x, y, [1; 2; 3], Ps, Cs, V, Phi, Q, R}},
%!   {"means\\{2\\} \\(argument 4\\)", {h, x, y, {ms{1}; 1; ms{3}}, Ps, Cs, V, Phi, Q, R}},
%!   {"means\\{3\\} \\(argument 4\\)", {h, x, y, {ms{1}; ms{2}; single(ms{3})}, Ps, Cs, V, Phi, Q, R}},
%!   {"covs \\(argument 5\\) must have at least 3 entries", {h, x, y, ms, Ps(1:2), Cs, V, Phi, Q, R}},
%!   {"covs\\{1\\} \\(argument 5\\)", {h, x, y, ms, {Ps{1}(:); Ps{2}; Ps{3}}, Cs, V, Phi, Q, R}},
%!   {"covs\\{2\\} \\(argument 5\\)", {h, x, y, ms, {Ps{1}; Ps{2} + 1i; Ps{3}}, Cs, V, Phi, Q, R}},
%!   {"lag_covs \\(argument 6\\) must have at least 2 entries", {h, x, y, ms, Ps, Cs(1), V, Phi, Q, R}},
%!   {"lag_covs\\{2\\} \\(argument 6\\)", {h, x, y, ms, Ps, {Cs{1}, sparse(Cs{2})}, V, Phi, Q, R}},
%!   {"V \\(argument 7\\)", {h, x, y, ms, Ps, Cs, ones(2, 3), Phi, Q, R}},
%!   {"Phi \\(argument 8\\) must have at least 2 entries", {h, x, y, ms, Ps, Cs, V, Phi(1), Q, R}},
%!   {"Q\\{1\\} \\(argument 9\\)", {h, x, y, ms, Ps, Cs, V, Phi, {1; Q{2}}, R}},
%!   {"derivatives \\(argument 10\\) must have at least 3 entries", {h, x, y, ms, Ps, Cs, V, Phi, Q, R(1:2)}},
%!   {"derivatives \\(argument 10\\) must be a cell", {h, x, y, ms, Ps, Cs, V, Phi, Q, R{1}}},
%!   {"derivatives\\{2\\} \\(argument 10\\) must be a structure", {h, x, y, ms, Ps, Cs, V, Phi, Q, {R{1}; eye(2); R{3}}}},
%!   {"derivatives\\{1\\} \\(argument 10\\) must be a structure", {h, x, y, ms, Ps, Cs, V, Phi, Q, [{struct([])}; R(2:3)]}},
%!   {"derivatives\\{3\\} \\(argument 10\\) must have a field dQdlambda", {h, x, y, ms, Ps, Cs, V, Phi, Q, no_dQ}},
%!   {"derivatives\\{1\\} \\(argument 10\\) must have a field dVdSigvar", {h, x, y, ms, Ps, Cs, V, Phi, Q, no_dV}},
%!   {"derivatives\\{2\\}.dPhidlambda \\(argument 10\\)", {h, x, y, ms, Ps, Cs, V, Phi, Q, small}},
%!   {"derivatives\\{1\\}.dVdlambda \\(argument 10\\)", {h, x, y, ms, Ps, Cs, V, Phi, Q, cplx}},
%!   {"derivatives\\{3\\}.dQdSigvar \\(argument 10\\)", {h, x, y, ms, Ps, Cs, V, Phi, Q, sprs}},
%! };
%! mgp_test_rejects ("markov_maximize", 2, bad);
%! mgp_test_rejects ("markov_maximize_b", 2, bad);
%! ## Longer means, surplus entries and extra fields are accepted.
%! [F, g] = markov_maximize (h, x, y, ms, Ps, Cs, V, Phi, Q, R);
%! R2 = R; R2{2}.extra = 1;
%! [F2, g2] = markov_maximize (h, x, y, cellfun (@(m) [m; 9], ms, "UniformOutput", false), [Ps; {1}], [Cs; {1}], V, [Phi; {1}], Q, [R2; {1}]);
%! assert (isequal ([F2; g2], [F; g]) && isfinite (F));
