% Tests of projected_evidence, projected_evidence_b and projected_evidence_c in the host: the
% evidence against the dense GP covariance of the projected inputs, every gradient entry against
% central differences of the evidence, and the argument checks.

%!function [nle, grad] = run_projected (name, varargin)
%!  [nle, gw, gl, gs, gn] = feval (name, varargin{:});
%!  grad = [gl; gs; gn; gw];
%!endfunction

%!function nle = matern_nle (order, X, w, lambda, sigvar, sigma2, rows, y, m0)
%!  [V, Phi, Q, dV, dModel, t] = mgp_test_projected_matern (order, X, w, lambda, sigvar, rows);
%!  nle = run_projected ("projected_evidence", [0; 0; sigma2], t, y, V, Phi, Q, m0, dV, dModel, w);
%!endfunction

%!function check_close (got, want, tol, what)
%!  assert (abs (got - want) <= tol * max (1, abs (want)), ...
%!          sprintf ("%s: got %.17g, want %.17g", what, got, want));
%!endfunction

%!function args = small_call (N, D, M)
%!  ## A valid argument list with N steps, state dimension D and M projection parameters.
%!  randn ("seed", 5);
%!  [V, Phi, Q] = mgp_test_random_model (D, N, 6);
%!  entry = struct ("a", eye (D), "b", eye (D), "c", eye (D), "d", ones (D, D, M), "e", ones (D, D, M));
%!  args = {[0; 0; 0.5], (1:N)', randn(N, 1), V, Phi, Q, ones(D, 1), ...
%!          struct("s", eye (D), "l", eye (D)), repmat({entry}, max (N - 1, 0), 1), zeros(M, 1)};
%!endfunction

%!test
%! ## Matern models of orders 1 to 3 along sorted projections X w of random inputs, with a
%! ## non-zero step-0 mean: the evidence is that of the dense GP whose mean follows m0 through
%! ## the transitions, every gradient entry is a central difference of the evidence (the sort
%! ## order held fixed), and the three commands agree.
%! N = 30; M = 3;
%! rand ("seed", 11); randn ("seed", 11);
%! X = randn (N, M); w = [0.7; -0.4; 1.1];
%! lambda = 1.3; sigvar = 0.8; sigma2 = 0.15; h = 1e-5;
%! for order = 1:3
%!   [V, Phi, Q, dV, dModel, t, rows] = mgp_test_projected_matern (order, X, w, lambda, sigvar);
%!   y = randn (N, 1); m0 = 0.5 * randn (order, 1);
%!   args = {[0; 0; sigma2], t, y, V, Phi, Q, m0, dV, dModel, w};
%!   [nle, grad] = run_projected ("projected_evidence", args{:});
%!   mu = zeros (N, 1); state_mean = m0;
%!   for k = 1:N
%!     mu(k) = state_mean(1);
%!     if (k < N) state_mean = Phi{k} * state_mean; endif
%!   endfor
%!   K = mgp_test_matern_kernel (order, t, t, sqrt (2*order - 1) / lambda, sigvar);
%!   check_close (nle, mgp_test_dense_evidence (K + sigma2 * eye (N), y - mu), 1e-10, "evidence");
%!   theta = [lambda; sigvar; sigma2; w];
%!   for p = 1:numel (theta)
%!     up = theta; up(p) += h; down = theta; down(p) -= h;
%!     f = @(th) matern_nle (order, X, th(4:end), th(1), th(2), th(3), rows, y, m0);
%!     check_close (grad(p), (f (up) - f (down)) / (2 * h), 1e-5, sprintf ("order %d, entry %d", order, p));
%!   endfor
%!   for name = {"projected_evidence_b", "projected_evidence_c"}
%!     [nle_v, grad_v] = run_projected (name{1}, args{:});
%!     check_close (nle_v, nle, 1e-10, name{1});
%!     for p = 1:numel (grad)
%!       check_close (grad_v(p), grad(p), 1e-10, name{1});
%!     endfor
%!   endfor
%! endfor

%!test
%! ## One step in closed form; Phi, Q and dModel may then be empty cells, and with no
%! ## projection parameters grad_w is 0 x 1.
%! V = [1.5 0.3; 0.3 0.8]; dV = struct ("s", [1.1 0.4; 0.4 0.9], "l", [0.7 0.1; 0.1 -0.2]);
%! m0 = [0.4; -2]; y0 = -0.6; sigma2 = 0.25;
%! S = sigma2 + V(1, 1); r = y0 - m0(1); a = (1/S - r^2/S^2) / 2;
%! for name = {"projected_evidence", "projected_evidence_b", "projected_evidence_c"}
%!   [nle, gw, gl, gs, gn] = feval (name{1}, [0; 0; sigma2], 3, y0, V, {}, {}, m0, dV, {}, zeros (0, 1));
%!   check_close (nle, (log (S) + log (2*pi) + r^2 / S) / 2, 1e-15, "evidence");
%!   assert (size (gw), [0, 1]);
%!   check_close (gn, a, 1e-15, "noise");
%!   check_close (gl, a * 0.7, 1e-15, "lambda");
%!   check_close (gs, a * 1.1, 1e-15, "Sigvar");
%!   [~, gw, ~, ~, ~] = feval (name{1}, [0; 0; sigma2], 3, y0, V, {}, {}, m0, dV, {}, ones (4, 1));
%!   assert (gw, zeros (4, 1));
%! endfor

%!test
%! ## What has no effect: hyp(1:2), the values of x and w (w is not even read as numbers), the
%! ## names of the structure fields (they are taken by position), surplus cell entries and, with
%! ## no projection parameters, the last two fields of each dModel entry.
%! rand ("seed", 3); randn ("seed", 3);
%! X = randn (12, 2); w = [1; 0.5];
%! [V, Phi, Q, dV, dModel, t] = mgp_test_projected_matern (2, X, w, 1.2, 0.7);
%! y = randn (12, 1); m0 = [0.3; -0.1];
%! [a, ga] = run_projected ("projected_evidence", [0; 0; 0.2], t, y, V, Phi, Q, m0, dV, dModel, w);
%! renamed = cellfun (@(e) cell2struct (struct2cell (e), {"p"; "q"; "r"; "s"; "u"}), dModel, "UniformOutput", false);
%! dV_renamed = struct ("dVdlambda", dV.dVdSigvar, "dVdSigvar", dV.dVdlambda);
%! [b, gb] = run_projected ("projected_evidence", [9; -4; 0.2], -t, y, V, [Phi; {1}], [Q; {1}], ...
%!                          [m0; 7], dV_renamed, [renamed; {1}], int8 ([3; 3]));
%! assert ([b; gb], [a; ga]);
%! three = cellfun (@(e) rmfield (e, {"dPhidw", "dQdw"}), dModel, "UniformOutput", false);
%! [c, gc] = run_projected ("projected_evidence_c", [0; 0; 0.2], t, y, V, Phi, Q, m0, dV, three, zeros (0, 1));
%! assert (size (gc), [3, 1]);
%! check_close (c, a, 1e-12, "evidence");
%! for p = 1:3
%!   check_close (gc(p), ga(p), 1e-10, "gradient");
%! endfor

%!test
%! ## No steps: the evidence and every gradient entry are 0.
%! for name = {"projected_evidence", "projected_evidence_b", "projected_evidence_c"}
%!   [nle, gw, gl, gs, gn] = feval (name{1}, [0; 0; 1], zeros (0, 1), zeros (0, 1), 2, {}, {}, 1, ...
%!                                  struct ("s", 1, "l", 1), {}, [1; 2]);
%!   assert ({nle, gw, gl, gs, gn}, {0, [0; 0], 0, 0, 0});
%! endfor

%!test
%! ## A non-positive innovation variance gives non-finite outputs, not an error.
%! [nle, ~, ~, ~, ~] = feval ("projected_evidence", [0; 0; -5], 1, 1, 1, {}, {}, 0, struct ("s", 1, "l", 1), {}, 1);
%! assert (! isfinite (nle));

## The four fixed checks, in their order: each failure reports only the first failed check.
%!error <Incorrect number of arguments \(should be 10\)\. Quitting\.\.\.> projected_evidence (1, 2, 3)
%!error <Incorrect number of arguments \(should be 10\)\. Quitting\.\.\.> projected_evidence_c (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c, d, e] = projected_evidence ([0; 0], 1, 1, 1, {}, {}, 0, 1, {}, 1)
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c, d, e] = projected_evidence_b ([0; 0; 0], [1; 2], 1, 1, {}, {}, 0, 1, {}, 1)
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c, d, e] = projected_evidence ([0 0; 0 0; 0 0], 1, 1, 1, {}, {}, 0, 1, {}, 1)
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c, d, e] = projected_evidence_c ([0; 0; 0], [1 2], [1 2], 1, {}, {}, 0, 1, {}, 1)
%!error <Invalid number of output arguments \(should be 5\)\. Quitting\.\.\.> [a, b] = projected_evidence ([0; 0; 0], 1, 1, 1, {}, {}, 0, 1, {}, 1)
%!error <Invalid number of output arguments \(should be 5\)\. Quitting\.\.\.> [a, b, c, d, e, f] = projected_evidence_b ([0; 0; 0], 1, 1, "x", 5, 6, 7, 8, 9, 10)

%!test
%! ## Malformed inputs that pass the fixed checks end with a message naming the argument, the
%! ## cell entry and the field; the host keeps running and a valid call works afterwards.
%! good = small_call (3, 2, 2);
%! dV = good{8}; entry = good{9}{1};
%! with = @(k, value) [good(1:k-1), {value}, good(k+1:end)];
%! entry_with = @(f, value) setfield (entry, f, value);
%! bad = {
%!   {"hyp \\(argument 1\\)", with(1, int8 ([0; 0; 1]))},
%!   {"y \\(argument 3\\)", with(3, single (good{3}))},
%!   {"V \\(argument 4\\)", with(4, ones (2, 3))},
%!   {"Phi\\{2\\} \\(argument 5\\)", with(5, {eye(2), 1})},
%!   {"m0 \\(argument 7\\) must have at least 2 elements", with(7, 1)},
%!   {"m0 \\(argument 7\\)", with(7, [1; 1i])},
%!   {"dV \\(argument 8\\) must be a structure", with(8, {eye(2), eye(2)})},
%!   {"dV \\(argument 8\\) must have at least 2 fields", with(8, struct ("s", eye (2)))},
%!   {"dV \\(argument 8\\) must be a structure", with(8, struct ("s", {}, "l", {}))},
%!   {"field 2 of dV \\(argument 8\\)", with(8, setfield (dV, "l", eye (3)))},
%!   {"field 1 of dV \\(argument 8\\)", with(8, setfield (dV, "s", sparse (eye (2))))},
%!   {"dModel \\(argument 9\\) must be a cell", with(9, entry)},
%!   {"dModel \\(argument 9\\) must have at least 2 entries", with(9, {entry})},
%!   {"dModel\\{2\\} \\(argument 9\\) must be a structure", with(9, {entry; eye(2)})},
%!   {"dModel\\{1\\} \\(argument 9\\) must have at least 4 fields", with(9, {rmfield(entry, {"d", "e"}); entry})},
%!   {"dModel\\{2\\} \\(argument 9\\) must have at least 5 fields", with(9, {entry; rmfield(entry, "e")})},
%!   {"field 1 of dModel\\{2\\} \\(argument 9\\)", with(9, {entry; entry_with("a", eye (3))})},
%!   {"field 2 of dModel\\{1\\} \\(argument 9\\)", with(9, {entry_with("b", 1i * eye (2)); entry})},
%!   {"field 3 of dModel\\{2\\} \\(argument 9\\)", with(9, {entry; entry_with("c", single (eye (2)))})},
%!   {"field 4 of dModel\\{1\\} \\(argument 9\\) must be a real, non-sparse double array with at least 8 elements", ...
%!    with(9, {entry_with("d", ones (2, 2)); entry})},
%!   {"field 5 of dModel\\{2\\} \\(argument 9\\)", with(9, {entry; entry_with("e", "abcdefgh")})},
%! };
%! for name = {"projected_evidence", "projected_evidence_b", "projected_evidence_c"}
%!   mgp_test_rejects (name{1}, 5, bad);
%!   [a, b, c, d, e] = feval (name{1}, good{:});
%!   assert (isfinite ([a; b; c; d; e]));
%! endfor
