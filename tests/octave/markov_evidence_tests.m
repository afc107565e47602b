% Tests of markov_evidence and markov_evidence_terms in the host, against the GP covariance
% matrix built directly and Cholesky-factorised.

%!function x = sorted_inputs (n, seed)
%!  rand ("seed", seed);
%!  x = cumsum (0.05 + rand (n, 1));
%!endfunction

%!function check_close (got, want, tol)
%!  assert (abs (got - want) <= tol * max (1, abs (want)), ...
%!          sprintf ("got %.17g, want %.17g", got, want));
%!endfunction

%!test
%! ## Matern models of orders 1 to 3 against the dense Matern kernel.
%! x = sorted_inputs (60, 1);
%! randn ("seed", 2); y = randn (60, 1);
%! for order = 1:3
%!   for ell = [0.7, 3]
%!     sigvar = 1.3; h = log (0.2);
%!     [V, Phi, Q] = mgp_test_matern (order, x, ell, sigvar);
%!     [nle, half_quad] = markov_evidence ([0; 0; h], x, y, V, Phi, Q);
%!     K = mgp_test_matern_kernel (order, x, x, ell, sigvar) + exp (h) * eye (60);
%!     [want, ~, quad] = mgp_test_dense_evidence (K, y);
%!     check_close (nle, want, 1e-10);
%!     check_close (half_quad, quad / 2, 1e-10);
%!   endfor
%! endfor

%!test
%! ## A random non-stationary model, with per-point noise for markov_evidence_terms.
%! for D = [1, 2, 4, 7]
%!   T = 30;
%!   [V, Phi, Q, K] = mgp_test_random_model (D, T, 10 + D);
%!   randn ("seed", D); y = randn (T, 1);
%!   noise = 0.1 + rand (T, 1);
%!   [nle, log_det, quad] = markov_evidence_terms ([0; 0], noise, (1:T)', y, V, Phi, Q);
%!   [want, want_log_det, want_quad] = mgp_test_dense_evidence (K + diag (noise), y);
%!   check_close (nle, want, 1e-10);
%!   check_close (log_det, want_log_det, 1e-10);
%!   check_close (quad, want_quad, 1e-10);
%!   [nle1, half_quad] = markov_evidence ([0; 0; log(0.3)], (1:T)', y, V, Phi, Q);
%!   [want1, ~, quad1] = mgp_test_dense_evidence (K + 0.3 * eye (T), y);
%!   check_close (nle1, want1, 1e-10);
%!   check_close (half_quad, quad1 / 2, 1e-10);
%! endfor

%!test
%! ## One step in closed form; Phi and Q may then be empty cells.
%! v = 1.5; y0 = 0.8; h = -0.4;
%! [nle, half_quad] = markov_evidence ([0; 0; h], 7, y0, v, {}, {});
%! S = exp (h) + v;
%! check_close (nle, 0.5 * (log (S) + log (2*pi) + y0^2 / S), 1e-15);
%! check_close (half_quad, 0.5 * y0^2 / S, 1e-15);
%! [nle, log_det, quad] = markov_evidence_terms ([0; 0], 0.25, 7, y0, v, {}, {});
%! check_close (log_det, log (0.25 + v), 1e-15);
%! check_close (quad, y0^2 / (0.25 + v), 1e-15);
%! check_close (nle, 0.5 * (log_det + log (2*pi) + quad), 1e-15);

%!test
%! ## The values of x, hyp(1:2) and surplus cell entries do not matter; equal per-point noise
%! ## reproduces the single-noise evidence exactly.
%! x = sorted_inputs (25, 3); randn ("seed", 4); y = randn (25, 1);
%! [V, Phi, Q] = mgp_test_matern (2, x, 1.1, 0.9);
%! [a, ha] = markov_evidence ([0; 0; -1], x, y, V, Phi, Q);
%! [b, hb] = markov_evidence ([5; -3; -1], -x, y, V, [Phi; {eye(2)}], [Q; {eye(2); 1}]);
%! assert ([a, ha], [b, hb]);
%! [c, log_det, quad] = markov_evidence_terms ([1; 2], exp (-1) * ones (25, 1), x, y, V, Phi, Q);
%! assert (c, a);
%! assert (quad, 2 * ha);
%! check_close (c, 0.5 * (log_det + 25 * log (2*pi) + quad), 1e-12);
%! check_close (a - ha, c - quad / 2, 1e-12);

%!test
%! ## Entries that Octave keeps in other forms (diagonal matrices, 1 x 1 scalars), spread over
%! ## more steps than the filter fetches at once, give the values of their full forms; an entry
%! ## at fault far into the sequence is still the one named.
%! T = 300; x = sorted_inputs (T, 5); randn ("seed", 6); y = randn (T, 1);
%! Phi = repmat ({0.9 * eye(2)}, T - 1, 1); Q = repmat ({0.1 * eye(2)}, T - 1, 1);
%! full_Phi = cellfun (@full, Phi, "UniformOutput", false);
%! full_Q = cellfun (@full, Q, "UniformOutput", false);
%! [a, ha] = markov_evidence ([0; 0; -1], x, y, eye (2), Phi, Q);
%! [b, hb] = markov_evidence ([0; 0; -1], x, y, eye (2), full_Phi, full_Q);
%! assert ([a, ha], [b, hb]);
%! [c, hc] = markov_evidence ([0; 0; -1], x, y, 1, repmat ({0.9}, T - 1, 1), repmat ({0.1}, T - 1, 1));
%! [d, hd] = markov_evidence ([0; 0; -1], x, y, 1, repmat ({[0.9]}, T - 1, 1), num2cell (0.1 * ones (T - 1, 1)));
%! assert ([c, hc], [d, hd]);
%! bad = full_Q; bad{250} = [1 0];
%! try
%!   [~, ~] = markov_evidence ([0; 0; -1], x, y, eye (2), full_Phi, bad);
%!   error ("no error");
%! catch err
%!   assert (! isempty (regexp (err.message, 'Q\{250\} \(argument 6\) must be a real, non-sparse 2 x 2 double matrix', "once")));
%! end_try_catch

%!test
%! ## No steps at all: every sum is 0.
%! [a, b] = markov_evidence ([0; 0; 0], zeros (0, 1), zeros (0, 1), 1, {}, {});
%! assert ([a, b], [0, 0]);
%! [a, b, c] = markov_evidence_terms ([0; 0], zeros (0, 1), zeros (0, 1), zeros (0, 1), eye (2), {}, {});
%! assert ([a, b, c], [0, 0, 0]);

%!test
%! ## A non-positive innovation variance gives a non-finite evidence, not an error.
%! [nle, ~] = markov_evidence ([0; 0; 0], 1, 1, -5, {}, {});
%! assert (! isfinite (nle));

## The four fixed checks, in their order: each failure reports only the first failed check.
%!error <Incorrect number of arguments \(should be 6\)\. Quitting\.\.\.> markov_evidence (1, 2, 3)
%!error <Incorrect number of arguments \(should be 6\)\. Quitting\.\.\.> [a, b] = markov_evidence (1, 2, 3, 4, 5, 6, 7)
%!error <Check input argument sizes! Quitting\.\.\.> [a, b] = markov_evidence ([0; 0], 1, 1, 1, {}, {})
%!error <Check input argument sizes! Quitting\.\.\.> [a, b] = markov_evidence ([0 0 0; 0 0 0; 0 0 0], [1; 2], 1, 1, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b] = markov_evidence ([0; 0; 0], [1 2], [1 2], 1, {1}, {1})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b] = markov_evidence ([0 0; 0 0; 0 0], 1, 1, 1, {}, {})
%!error <Invalid number of output arguments \(should be 2\)\. Quitting\.\.\.> a = markov_evidence ([0; 0; 0], 1, 1, 1, {}, {})
%!error <Invalid number of output arguments \(should be 2\)\. Quitting\.\.\.> [a, b, c] = markov_evidence ([0; 0; 0], 1, 1, "not a matrix", 5, 6)
%!error <Incorrect number of arguments \(should be 7\)\. Quitting\.\.\.> markov_evidence_terms (1, 2, 3, 4, 5, 6)
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c] = markov_evidence_terms ([0; 0; 0], 1, 1, 1, 1, {}, {})
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c] = markov_evidence_terms ([0; 0], 1, [1; 2], 1, 1, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c] = markov_evidence_terms ([0 0; 0 0], 1, 1, 1, 1, {}, {})
%!error <Invalid number of output arguments \(should be 3\)\. Quitting\.\.\.> [a, b] = markov_evidence_terms ([0; 0], 1, 1, 1, 1, {}, {})

%!test
%! ## Malformed inputs that pass the fixed checks end with a message naming the argument, and
%! ## the host keeps running: a valid call works afterwards.
%! x = (1:3)'; y = [0.1; -0.2; 0.3];
%! [V, Phi, Q] = mgp_test_matern (2, x, 1, 1);
%! bad = {
%!   {"V \\(argument 4\\)", {[0; 0; 0], x, y, [], Phi, Q}},
%!   {"V \\(argument 4\\)", {[0; 0; 0], x, y, ones(2, 3), Phi, Q}},
%!   {"V \\(argument 4\\)", {[0; 0; 0], x, y, sparse(V), Phi, Q}},
%!   {"V \\(argument 4\\)", {[0; 0; 0], x, y, V + 1i, Phi, Q}},
%!   {"V \\(argument 4\\)", {[0; 0; 0], x, y, single(V), Phi, Q}},
%!   {"V \\(argument 4\\)", {[0; 0; 0], x, y, {V}, Phi, Q}},
%!   {"Phi \\(argument 5\\) must be a cell", {[0; 0; 0], x, y, V, Phi{1}, Q}},
%!   {"Phi \\(argument 5\\) must have at least 2 entries", {[0; 0; 0], x, y, V, Phi(1), Q}},
%!   {"Phi\\{2\\} \\(argument 5\\)", {[0; 0; 0], x, y, V, {Phi{1}, 1}, Q}},
%!   {"Phi\\{1\\} \\(argument 5\\)", {[0; 0; 0], x, y, V, {int32(Phi{1}), Phi{2}}, Q}},
%!   {"Q\\{2\\} \\(argument 6\\)", {[0; 0; 0], x, y, V, Phi, {Q{1}, sparse(Q{2})}}},
%!   {"Q\\{1\\} \\(argument 6\\)", {[0; 0; 0], x, y, V, Phi, {Q{1} * 1i, Q{2}}}},
%!   {"Q\\{1\\} \\(argument 6\\)", {[0; 0; 0], x, y, V, Phi, {ones(2, 2, 2), Q{2}}}},
%!   {"Q \\(argument 6\\) must be a cell", {[0; 0; 0], x, y, V, Phi, struct("a", 1)}},
%!   {"hyp \\(argument 1\\)", {int8([0; 0; 0]), x, y, V, Phi, Q}},
%!   {"hyp \\(argument 1\\)", {[0; 0; 1i], x, y, V, Phi, Q}},
%!   {"y \\(argument 3\\)", {[0; 0; 0], x, single(y), V, Phi, Q}},
%!   {"y \\(argument 3\\)", {[0; 0; 0], x, "abc"', V, Phi, Q}},
%!   {"y \\(argument 3\\)", {[0; 0; 0], x, sparse(y), V, Phi, Q}},
%! };
%! mgp_test_rejects ("markov_evidence", 2, bad);
%! [a, b] = markov_evidence ([0; 0; 0], x, y, V, Phi, Q);
%! assert (isfinite (a) && isfinite (b));

%!test
%! ## markov_evidence_terms: the noise vector must give one variance per target.
%! x = (1:3)'; y = [0.1; -0.2; 0.3];
%! [V, Phi, Q] = mgp_test_matern (1, x, 1, 1);
%! bad = {
%!   {"noise \\(argument 2\\) must have as many rows as y", {[0; 0], [1; 1], x, y, V, Phi, Q}},
%!   {"noise \\(argument 2\\) must have as many rows as y", {[0; 0], [1 1 1], x, y, V, Phi, Q}},
%!   {"noise \\(argument 2\\) must have as many rows as y", {[0; 0], ones(4, 1), x, y, V, Phi, Q}},
%!   {"noise \\(argument 2\\) must have at least 3 elements", {[0; 0], zeros(3, 0), x, y, V, Phi, Q}},
%!   {"noise \\(argument 2\\) must be a real", {[0; 0], int32([1; 1; 1]), x, y, V, Phi, Q}},
%!   {"noise \\(argument 2\\) must be a real", {[0; 0], [1; 1; 1i], x, y, V, Phi, Q}},
%!   {"y \\(argument 4\\) must be a real", {[0; 0], [1; 1; 1], x, int16(y), V, Phi, Q}},
%! };
%! mgp_test_rejects ("markov_evidence_terms", 3, bad);
%! ## hyp is never read by this command, so its type does not matter.
%! [a, b, c] = markov_evidence_terms (int8 ([0; 0]), [1; 1; 1], x, y, V, Phi, Q);
%! assert (isfinite (a));

%!test
%! ## The help text comes from the help file beside the plug-in.
%! for name = {"markov_evidence", "markov_evidence_terms"}
%!   text = evalc (sprintf ("help %s", name{1}));
%!   assert (! isempty (strfind (text, "Inputs")), name{1});
%! endfor
