% Tests of markov_smoother and markov_smoother_pointnoise in the host: every output against the
% joint Gaussian of all states conditioned densely, the equalities between the commands, the
% warning line and the argument messages.

%!function [xm, train] = merged (x, xs)
%!  ## The merged order built independently: a stable sort with the test inputs listed first,
%!  ## so that a test input equal to a training input comes before it.
%!  [xm, idx] = sort ([xs(:); x(:)]);
%!  train = idx > numel (xs);
%!endfunction

%!function check_cells (got, want, tol, what)
%!  assert (iscell (got) && columns (got) == 1 && numel (got) == numel (want), what);
%!  for t = 1:numel (want)
%!    scale = max (1, max (abs (want{t}(:))));
%!    assert (isequal (size (got{t}), size (want{t})), what);
%!    err = max (abs (got{t}(:) - want{t}(:)));
%!    assert (err <= tol * scale, sprintf ("%s, entry %d: error %g", what, t, err));
%!  endfor
%!endfunction

%!test
%! ## Matern models with test inputs before, between, on (ties) and after the training inputs.
%! rand ("seed", 5); randn ("seed", 6);
%! x = cumsum (0.1 + rand (12, 1));
%! y = sin (x) + 0.3 * randn (12, 1);
%! placements = {
%!   [x(1) - 1; x(1) - 0.2],                       # all before
%!   [(x(3) + x(4)) / 2; x(6); x(6); x(7) + 0.01],  # between, and twice on a training input
%!   [x(end) + 0.3; x(end) + 2],                    # all after
%!   [x(1) - 0.5; x(1); (x(5) + x(6)) / 2; x(end); x(end) + 1],
%!   zeros(0, 1),
%! };
%! for order = 1:3
%!   for p = 1:numel (placements)
%!     xs = placements{p};
%!     [xm, train] = merged (x, xs);
%!     T = numel (xm);
%!     [V, Phi, Q] = mgp_test_matern (order, xm, 0.8, 1.4);
%!     h = log (0.05);
%!     [nle, ms, Ps, Cs] = markov_smoother ([0; 0; h], x, y, xs, V, Phi, Q);
%!     [want, wms, wPs, wCs] = mgp_test_dense_smoother (V, Phi, Q, T, find (train), y, exp (h) * ones (12, 1));
%!     what = sprintf ("order %d, placement %d", order, p);
%!     assert (abs (nle - want) <= 1e-9 * abs (want), what);
%!     check_cells (ms, wms, 1e-7, [what, ", means"]);
%!     check_cells (Ps, wPs, 1e-7, [what, ", covariances"]);
%!     check_cells (Cs, wCs, 1e-7, [what, ", lag-one covariances"]);
%!     ## Per-point noise, against the same dense conditioning.
%!     noise = 0.02 + 0.1 * rand (12, 1);
%!     [nle, ms, Ps, Cs, quad, logdet] = markov_smoother_pointnoise ([0; 0], noise, x, y, xs, V, Phi, Q);
%!     [want, wms, wPs, wCs] = mgp_test_dense_smoother (V, Phi, Q, T, find (train), y, noise);
%!     [~, wlogdet, wquad] = mgp_test_dense_evidence (diag (noise) + mgp_test_matern_kernel (order, x, x, 0.8, 1.4), y);
%!     assert (abs ([nle, quad, logdet] - [want, wquad, wlogdet]) <= 1e-8 * max (1, abs ([want, wquad, wlogdet])), what);
%!     check_cells (ms, wms, 1e-7, [what, ", pointnoise means"]);
%!     check_cells (Ps, wPs, 1e-7, [what, ", pointnoise covariances"]);
%!     check_cells (Cs, wCs, 1e-7, [what, ", pointnoise lag-one covariances"]);
%!   endfor
%! endfor

%!test
%! ## A random non-stationary model of dimension 4 whose last step is a test step, and one whose
%! ## first steps are: the lag-one covariances there follow from the observed steps alone.
%! for xs = {[0.5; 8; 9], [-2; -1; 3.5]}
%!   x = (1:6)'; xs = xs{1};
%!   [xm, train] = merged (x, xs);
%!   T = numel (xm);
%!   [V, Phi, Q] = mgp_test_random_model (4, T, 31);
%!   randn ("seed", 32); y = randn (6, 1);
%!   [nle, ms, Ps, Cs] = markov_smoother ([0; 0; log(0.2)], x, y, xs, V, Phi, Q);
%!   [want, wms, wPs, wCs] = mgp_test_dense_smoother (V, Phi, Q, T, find (train), y, 0.2 * ones (6, 1));
%!   assert (nle, want, 1e-9 * abs (want));
%!   check_cells (ms, wms, 1e-7, "means");
%!   check_cells (Ps, wPs, 1e-7, "covariances");
%!   check_cells (Cs, wCs, 1e-7, "lag-one covariances");
%! endfor

%!test
%! ## Without test inputs the evidence is markov_evidence's; with every per-point noise equal to
%! ## exp(h) the pointnoise command reproduces markov_smoother exactly, and its evidence splits
%! ## into its two sums.
%! rand ("seed", 7); randn ("seed", 8);
%! x = cumsum (0.2 + rand (20, 1)); y = randn (20, 1); h = -1.7;
%! [V, Phi, Q] = mgp_test_matern (3, x, 1.2, 0.7);
%! [nle, ms, Ps, Cs] = markov_smoother ([3; -4; h], x, y, zeros (0, 1), V, Phi, Q);
%! [want, ~] = markov_evidence ([0; 0; h], x, y, V, Phi, Q);
%! assert (nle, want);
%! xs = [x(1) - 1; x(4); x(end) + 1];
%! [~, train] = merged (x, xs);
%! [V, Phi, Q] = mgp_test_matern (3, sort ([x; xs]), 1.2, 0.7);
%! [a{1:4}] = markov_smoother ([0; 0; h], x, y, xs, V, Phi, Q);
%! [b{1:6}] = markov_smoother_pointnoise ([0; 0], exp (h) * ones (20, 1), x, y, xs, V, Phi, Q);
%! assert (isequal (a, b(1:4)));
%! assert (b{1}, 0.5 * (b{6} + 20 * log (2*pi) + b{5}), 1e-12 * abs (b{1}));

%!test
%! ## No training inputs: zero evidence and sums, zero means, the prior covariances; the noise
%! ## vector is empty. No inputs at all: empty 0 x 1 cells.
%! xs = [0.1; 0.5; 0.6];
%! [V, Phi, Q] = mgp_test_matern (2, xs, 1, 2);
%! [nle, ms, Ps, Cs] = markov_smoother ([0; 0; 0], zeros (0, 1), zeros (0, 1), xs, V, Phi, Q);
%! [~, wms, wPs, wCs] = mgp_test_dense_smoother (V, Phi, Q, 3, [], zeros (0, 1), []);
%! assert (nle, 0);
%! assert (all (cellfun (@(m) all (m == 0), ms)));
%! check_cells (Ps, wPs, 1e-12, "prior covariances");
%! check_cells (Cs, wCs, 1e-12, "prior lag-one covariances");
%! assert (Cs{2}, Phi{2} * Ps{2}, 1e-15);
%! [nle, ms2, Ps2, Cs2, quad, logdet] = markov_smoother_pointnoise ([0; 0], zeros (0, 1), zeros (0, 1), zeros (0, 1), xs, V, Phi, Q);
%! assert ([nle, quad, logdet], [0, 0, 0]);
%! assert (isequal ({ms2, Ps2, Cs2}, {ms, Ps, Cs}));
%! [nle, ms, Ps, Cs] = markov_smoother ([0; 0; 0], zeros (0, 1), zeros (0, 1), zeros (0, 1), V, {}, {});
%! assert (nle, 0);
%! assert (size (ms), [0, 1]); assert (size (Ps), [0, 1]); assert (size (Cs), [0, 1]);
%! assert (iscell (ms) && iscell (Ps) && iscell (Cs));
%! [nle, ms, Ps, Cs, quad, logdet] = markov_smoother_pointnoise ([0; 0], [], zeros (0, 1), zeros (0, 1), zeros (0, 1), V, {}, {});
%! assert ([nle, quad, logdet], [0, 0, 0]);
%! assert (size (Cs), [0, 1]);

%!test
%! ## One step: the filtered moments, no lag-one covariance, Phi and Q may be empty; one test
%! ## step before one training step at the same input.
%! V = [2, 0.5; 0.5, 1]; h = log (0.3); y0 = 0.7;
%! [nle, ms, Ps, Cs] = markov_smoother ([0; 0; h], 4, y0, zeros (0, 1), V, {}, {});
%! S = exp (h) + V(1, 1); K = V(:, 1) / S;
%! assert (nle, 0.5 * (log (S) + log (2*pi) + y0^2 / S), 1e-15);
%! assert (ms{1}, K * y0, 1e-15);
%! assert (Ps{1}, V - K * V(1, :), 1e-15);
%! assert (size (Cs), [0, 1]);
%! [nle2, ms, Ps, Cs] = markov_smoother ([0; 0; h], 4, y0, 4, V, {eye(2)}, {zeros(2)});
%! assert (nle2, nle, 1e-15);
%! assert ([ms{1}, ms{2}], [K * y0, K * y0], 1e-15);
%! assert (Ps{2}, V - K * V(1, :), 1e-15);
%! assert (Cs{1}, V - K * V(1, :), 1e-15);

%!test
%! ## A predicted covariance that is not positive definite: one warning line per affected step
%! ## of the backward pass, printed in the host's window; the call returns.
%! Q = {0.5; -5; -5};
%! out = evalc ("[nle, ms, Ps, Cs] = markov_smoother ([0; 0; 0], (1:4)', [1; 2; 3; 4], zeros (0, 1), 1, {1; 1; 1}, Q);");
%! line = "WARNING from markov_smoother: Matrix is probably not positive definite!\n";
%! assert (out, [line, line]);
%! assert (numel (ms), 4);
%! out = evalc ("[nle, ms, Ps, Cs, a, b] = markov_smoother_pointnoise ([0; 0], ones (4, 1), (1:4)', [1; 2; 3; 4], zeros (0, 1), 1, {1; 1; 1}, Q);");
%! assert (out, [line, line]);
%! out = evalc ("[nle, ms, Ps, Cs] = markov_smoother ([0; 0; 0], (1:4)', [1; 2; 3; 4], zeros (0, 1), 1, {1; 1; 1}, {1; 1; 1});");
%! assert (out, "");

## The four fixed checks, in their order: each failure reports only the first failed check.
%!error <Incorrect number of arguments \(should be 7\)\. Quitting\.\.\.> markov_smoother (1, 2, 3, 4, 5, 6)
%!error <Incorrect number of arguments \(should be 7\)\. Quitting\.\.\.> [a, b] = markov_smoother ([1 2], 2, 3, 4, 5, 6, 7, 8)
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c, d] = markov_smoother ([0; 0], 1, 1, 1, 1, {}, {})
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c, d] = markov_smoother ([0 0; 0 0; 0 0], [1; 2], 1, [1 2], 1, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c, d] = markov_smoother ([0 0; 0 0; 0 0], 1, 1, 1, 1, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c, d] = markov_smoother ([0; 0; 0], [1 2], [1 2], 1, 1, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c, d] = markov_smoother ([0; 0; 0], 1, 1, [1 2], 1, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> a = markov_smoother ([0; 0; 0], 1, 1, zeros (0, 2), 1, {}, {})
%!error <Invalid number of output arguments \(should be 4\)\. Quitting\.\.\.> [a, b, c] = markov_smoother ([0; 0; 0], 1, 1, 2, 1, {1}, {1})
%!error <Invalid number of output arguments \(should be 4\)\. Quitting\.\.\.> [a, b, c, d, e] = markov_smoother ([0; 0; 0], [2; 1], [1; 1], 2, "V", 5, 6)
%!error <Incorrect number of arguments \(should be 8\)\. Quitting\.\.\.> markov_smoother_pointnoise (1, 2, 3, 4, 5, 6, 7)
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c, d, e, f] = markov_smoother_pointnoise ([0; 0; 0], 1, 1, 1, 1, 1, {}, {})
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c, d, e, f] = markov_smoother_pointnoise ([0 0; 0 0], 1, [1; 2], 1, [1 2], 1, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c, d, e, f] = markov_smoother_pointnoise ([0; 0], 1, 1, 1, [1 2], 1, {}, {})
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c, d, e, f] = markov_smoother_pointnoise ([0 0; 0 0], [1 2], 1, 1, 1, 1, {}, {})
%!error <Invalid number of output arguments \(should be 6\)\. Quitting\.\.\.> [a, b, c, d] = markov_smoother_pointnoise ([0; 0], [1 2 3], 1, 1, 1, 1, {}, {})

%!test
%! ## Malformed inputs that pass the fixed checks end with a message naming the argument, before
%! ## any output exists; the host keeps running and a valid call works afterwards.
%! x = [1; 2; 3]; y = [0.1; -0.2; 0.3]; xs = [1.5; 4];
%! [V, Phi, Q] = mgp_test_matern (2, sort ([x; xs]), 1, 1);
%! h = [0; 0; 0];
%! bad = {
%!   {"x \\(argument 2\\) must be in ascending order", {h, [1; 3; 2], y, xs, V, Phi, Q}},
%!   {"x \\(argument 2\\) must be in ascending order", {h, [1; NaN; 3], y, xs, V, Phi, Q}},
%!   {"xs \\(argument 4\\) must be in ascending order", {h, x, y, [4; 1.5], V, Phi, Q}},
%!   {"xs \\(argument 4\\) must be in ascending order", {h, x, y, [NaN; 4], V, Phi, Q}},
%!   {"x \\(argument 2\\) must be a real", {h, single(x), y, xs, V, Phi, Q}},
%!   {"x \\(argument 2\\) must be a real", {h, sparse(x), y, xs, V, Phi, Q}},
%!   {"xs \\(argument 4\\) must be a real", {h, x, y, xs + 1i, V, Phi, Q}},
%!   {"xs \\(argument 4\\) must be a real", {h, x, y, {1; 2}, V, Phi, Q}},
%!   {"hyp \\(argument 1\\)", {int8(h), x, y, xs, V, Phi, Q}},
%!   {"y \\(argument 3\\)", {h, x, int32(y), xs, V, Phi, Q}},
%!   {"V \\(argument 5\\)", {h, x, y, xs, [], Phi, Q}},
%!   {"V \\(argument 5\\)", {h, x, y, xs, ones(2, 3), Phi, Q}},
%!   {"Phi \\(argument 6\\) must have at least 4 entries", {h, x, y, xs, V, Phi(1:3), Q}},
%!   {"Phi\\{3\\} \\(argument 6\\)", {h, x, y, xs, V, [Phi(1:2); {1}; Phi(4)], Q}},
%!   {"Q \\(argument 7\\) must be a cell", {h, x, y, xs, V, Phi, Q{1}}},
%!   {"Q\\{4\\} \\(argument 7\\)", {h, x, y, xs, V, Phi, [Q(1:3); {sparse(Q{4})}]}},
%! };
%! mgp_test_rejects ("markov_smoother", 4, bad);
%! ## The same argument one place further on in the pointnoise command, whose hyp (case 9) is
%! ## never read.
%! shifted = {};
%! for k = [1:8, 10:numel(bad)]
%!   num = regexp (bad{k}{1}, "argument (\\d)", "tokens", "once"){1};
%!   want = strrep (bad{k}{1}, ["argument ", num], sprintf ("argument %d", str2double (num) + 1));
%!   shifted{end+1} = {want, [{[0; 0], 0.1 * ones(3, 1)}, bad{k}{2}(2:end)]};
%! endfor
%! mgp_test_rejects ("markov_smoother_pointnoise", 6, shifted);
%! [a, b, c, d] = markov_smoother (h, x, y, xs, V, Phi, Q);
%! assert (isfinite (a) && numel (b) == 5 && numel (d) == 4);

%!test
%! ## markov_smoother_pointnoise: one noise variance per training point.
%! x = [1; 2; 3]; y = [0.1; -0.2; 0.3];
%! [V, Phi, Q] = mgp_test_matern (1, x, 1, 1);
%! bad = {
%!   {"noise \\(argument 2\\) must have as many rows as y", {[0; 0], [1; 1], x, y, zeros(0, 1), V, Phi, Q}},
%!   {"noise \\(argument 2\\) must have as many rows as y", {[0; 0], [1 1 1], x, y, zeros(0, 1), V, Phi, Q}},
%!   {"noise \\(argument 2\\) must have as many rows as y", {[0; 0], ones(4, 1), x, y, zeros(0, 1), V, Phi, Q}},
%!   {"noise \\(argument 2\\) must have at least 3 elements", {[0; 0], zeros(3, 0), x, y, zeros(0, 1), V, Phi, Q}},
%!   {"noise \\(argument 2\\) must be a real", {[0; 0], int32([1; 1; 1]), x, y, zeros(0, 1), V, Phi, Q}},
%!   {"noise \\(argument 2\\) must be a real", {[0; 0], [1; 1; 1i], x, y, zeros(0, 1), V, Phi, Q}},
%! };
%! mgp_test_rejects ("markov_smoother_pointnoise", 6, bad);
%! [a, b, c, d, e, f] = markov_smoother_pointnoise (int8 ([0; 0]), [1; 1; 1], x, y, zeros (0, 1), V, Phi, Q);
%! assert (isfinite (a) && numel (b) == 3);
