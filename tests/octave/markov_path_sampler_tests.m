% Tests of markov_path_sampler in the host: exact draws from the published MT19937 outputs,
% the shapes of the outputs, the seed and sample-count conversions, the layout of the paths
% against the dense GP posterior, and the messages.

%!function [nle, train, test] = sample (x, y, xs, S, seed, order)
%!  ## A Matern model built over the merged inputs (ties: test input first).
%!  if (nargin < 6)
%!    order = 2;
%!  endif
%!  merged = sort ([xs; x]);
%!  [V, Phi, Q] = mgp_test_matern (order, merged, 1.2, 0.8);
%!  [nle, train, test] = markov_path_sampler ([0; 0; log(0.1)], x, y, xs, V, Phi, Q, S, seed);
%!endfunction

%!test
%! ## One step, D = 1: each path is sqrt(V) times the next normal, the cosine half of the pair
%! ## made of the first two outputs for seed 5489, then its sine half for the second path.
%! u1 = 3499211612 / 2^32; u2 = 581869302 / 2^32;
%! rho = sqrt (-2 * log (1 - u2));
%! [nle, train, test] = markov_path_sampler ([0; 0; 0], zeros (0, 1), zeros (0, 1), 7, 2, {}, {}, 2, 5489);
%! assert (nle, 0);
%! assert (size (train), [2, 0]);
%! assert (test, sqrt (2) * rho * [cos(2*pi*u1); sin(2*pi*u1)], 1e-15);
%! ## Observed: the filtered moments of the one target.
%! h = log (0.5); y = 0.7; S0 = 2 + exp (h);
%! [nle, train, test] = markov_path_sampler ([0; 0; h], 3, y, zeros (0, 1), 2, {}, {}, 1, 5489);
%! assert (size (test), [1, 0]);
%! assert (train, 2 * y / S0 + sqrt (2 - 4 / S0) * rho * cos (2*pi*u1), 1e-15);
%! assert (nle, 0.5 * (log (S0) + log (2*pi) + y^2 / S0), 1e-15);

%!test
%! ## Output shapes for every combination of empty lists, and the evidence of the forward pass.
%! x = [0.3; 1; 2.2; 4]; y = [0.5; -0.2; 0.1; 0.9]; xs = [0.1; 1.5; 5];
%! [V, Phi, Q] = mgp_test_matern (2, x, 1.2, 0.8);
%! [want, ~] = markov_evidence ([0; 0; log(0.1)], x, y, V, Phi, Q);
%! [nle, train, test] = sample (x, y, zeros (0, 1), 0, 1);
%! assert (size (train), [0, 4]); assert (size (test), [0, 0]);
%! assert (nle, want, 1e-12);
%! [nle, train, test] = sample (x, y, zeros (0, 1), 3, 1);
%! assert (size (train), [3, 4]); assert (size (test), [3, 0]);
%! assert (nle, want, 1e-12);
%! [nle, train, test] = sample (zeros (0, 1), zeros (0, 1), xs, 5, 1);
%! assert (nle, 0);
%! assert (size (train), [5, 0]); assert (size (test), [5, 3]);
%! assert (all (isfinite (test(:))));
%! [nle, train, test] = sample (x, y, xs, 0, 1);
%! assert (size (train), [0, 4]); assert (size (test), [0, 3]);
%! [nle, train, test] = markov_path_sampler ([0; 0; 0], zeros (0, 1), zeros (0, 1), zeros (0, 1), 1, {}, {}, 4, 1);
%! assert (nle, 0);
%! assert (size (train), [4, 0]); assert (size (test), [4, 0]);

%!test
%! ## Equal arguments give equal outputs; the seed and the count are truncated toward zero and
%! ## the seed's low 32 bits are used; fewer paths are the first rows of more.
%! x = [0.3; 1; 2.2]; y = [0.5; -0.2; 0.1]; xs = [0.1; 1.5];
%! [nle, a, b] = sample (x, y, xs, 3, 7);
%! [nle2, a2, b2] = sample (x, y, xs, 3, 7);
%! assert (isequal (a2, a) && isequal (b2, b) && nle2 == nle);
%! same = {{3.9, 3}, {-1, 2^32 - 1}, {2^32 + 7, 7}, {-3.5, 2^32 - 3}, {-2^63, 0}, {int32(7), 7}, {single(5), 5}};
%! for k = 1:numel (same)
%!   [~, a1, b1] = sample (x, y, xs, 2, same{k}{1});
%!   [~, a2, b2] = sample (x, y, xs, 2, same{k}{2});
%!   assert (isequal (a1, a2) && isequal (b1, b2), sprintf ("seed case %d", k));
%! endfor
%! [~, a8, b8] = sample (x, y, xs, 3, 8);
%! assert (! isequal (a8, a));
%! [~, a2, b2] = sample (x, y, xs, 2.7, 7);
%! assert (isequal (a2, a(1:2, :)) && isequal (b2, b(1:2, :)));
%! [~, a0, b0] = sample (x, y, xs, -0.5, 7);
%! assert (size (a0), [0, 3]); assert (size (b0), [0, 2]);
%! [~, a3, b3] = sample (x, y, xs, int8 (3), 7);
%! assert (isequal (a3, a) && isequal (b3, b));

%!test
%! ## Only the order of the inputs matters, and on a tie the test input comes first.
%! V = [1 0.2; 0.2 0.5]; Phi = {[0.9 0.1; -0.2 0.8]}; Q = {[0.3 0; 0 0.2]};
%! run = @(x, xs) nthargout (2:3, @markov_path_sampler, [0; 0; -1], x, 0.4, xs, V, Phi, Q, 4, 11);
%! tie = run (1, 1);
%! assert (isequal (run (2, 1), tie));
%! assert (! isequal (run (1, 2), tie));

%!test
%! ## The columns are the inputs in input order: the mean and variance of every column agree
%! ## with the dense GP posterior of the Matern kernel within five standard errors.
%! x = [0.2; 0.9; 1.4; 2.8; 3.1]; y = [0.4; -0.3; 0.2; 1.1; 0.8]; xs = [0; 1.4; 2; 4];
%! S = 4000; h = log (0.1);
%! for order = [1, 2, 3]
%!   [nle, train, test] = sample (x, y, xs, S, 3, order);
%!   pts = [x; xs];
%!   K = mgp_test_matern_kernel (order, pts, pts, 1.2, 0.8);
%!   Kxx = K(1:5, 1:5) + exp (h) * eye (5);
%!   mu = K(:, 1:5) * (Kxx \ y);
%!   C = K - K(:, 1:5) * (Kxx \ K(1:5, :));
%!   got = [train, test];
%!   v = diag (C)';
%!   assert (all (abs (mean (got) - mu') <= 5 * sqrt (v / S)), sprintf ("order %d means", order));
%!   assert (all (abs (var (got) - v) <= 5 * v * sqrt (2 / (S - 1))), sprintf ("order %d variances", order));
%!   want = mgp_test_dense_evidence (Kxx, y);
%!   assert (abs (nle - want) <= 1e-10 * abs (want));
%! endfor

%!test
%! ## A predicted covariance that is not positive definite warns once per path on standard
%! ## output, with this command's label, and the call returns.
%! out = evalc ("[nle, a, b] = markov_path_sampler ([0; 0; 0], 1, 0.5, 2, 1, {1}, {-50}, 3, 1);");
%! assert (numel (strfind (out, "WARNING from markov_sampler_matern: Matrix is probably not positive definite!")), 3);
%! assert (! isempty (strfind (out, "WARNING from nrandnorm: Matrix is probably not positive definite!")));

## The four fixed checks, in their order.
%!error <Incorrect number of arguments \(should be 9\)\. Quitting\.\.\.> markov_path_sampler (1, 2, 3, 4, 5, 6, 7, 8)
%!error <Incorrect number of arguments \(should be 9\)\. Quitting\.\.\.> [a, b, c] = markov_path_sampler (1, 2, 3, 4, 5, 6, 7, 8, 9, 10)
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c] = markov_path_sampler ([0; 0], 1, 1, 1, 1, {}, {}, 1, 1)
%!error <Check input argument sizes! Quitting\.\.\.> [a, b, c] = markov_path_sampler ([0 0; 0 0; 0 0], [1; 2], 1, 1, 1, {}, {}, 1, 1)
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c] = markov_path_sampler ([0; 0; 0], 1, 1, [1 2], 1, {}, {}, 1, 1)
%!error <All vectors passed in must be column vectors! Quitting\.\.\.> [a, b, c] = markov_path_sampler ([0 0; 0 0; 0 0], 1, 1, 1, 1, {}, {}, 1, 1)
%!error <Invalid number of output arguments \(should be 3\)\. Quitting\.\.\.> [a, b] = markov_path_sampler ([0; 0; 0], 1, 1, 2, 1, {1}, {1}, 1, 1)
%!error <Invalid number of output arguments \(should be 3\)\. Quitting\.\.\.> markov_path_sampler ([0; 0; 0], 1, 1, 2, "V", 0, 0, NaN, NaN)

%!test
%! ## Inputs that pass the fixed checks but cannot be used end with a message naming the
%! ## argument, before any output exists; a valid call works afterwards.
%! x = [1; 2]; y = [0.1; -0.2]; xs = 1.5;
%! [V, Phi, Q] = mgp_test_matern (2, [1; 1.5; 2], 1, 1);
%! ok = {[0; 0; 0], x, y, xs, V, Phi, Q, 2, 1};
%! bad = {
%!   {"S \\(argument 8\\) must be a finite number", 8, NaN},
%!   {"S \\(argument 8\\) must be a finite number", 8, Inf},
%!   {"S \\(argument 8\\) must be a finite number", 8, -1},
%!   {"S \\(argument 8\\) must be a finite number", 8, 2^31},
%!   {"S \\(argument 8\\) must be a real, non-sparse numeric scalar", 8, []},
%!   {"S \\(argument 8\\) must be a real, non-sparse numeric scalar", 8, [2 2]},
%!   {"S \\(argument 8\\) must be a real, non-sparse numeric scalar", 8, "2"},
%!   {"S \\(argument 8\\) must be a real, non-sparse numeric scalar", 8, {2}},
%!   {"S \\(argument 8\\) must be a real, non-sparse numeric scalar", 8, 2 + 1i},
%!   {"S \\(argument 8\\) must be a real, non-sparse numeric scalar", 8, sparse(2)},
%!   {"S \\(argument 8\\) must be a real, non-sparse numeric scalar", 8, true},
%!   {"seed \\(argument 9\\) must be a finite number", 9, NaN},
%!   {"seed \\(argument 9\\) must be a finite number", 9, -Inf},
%!   {"seed \\(argument 9\\) must be a finite number", 9, 2^63},
%!   {"seed \\(argument 9\\) must be a finite number", 9, -2^64},
%!   {"seed \\(argument 9\\) must be a real, non-sparse numeric scalar", 9, zeros(1, 0)},
%!   {"seed \\(argument 9\\) must be a real, non-sparse numeric scalar", 9, struct()},
%!   {"x \\(argument 2\\) must be in ascending order", 2, [2; 1]},
%!   {"x \\(argument 2\\) must be in ascending order", 2, [1; NaN]},
%!   {"xs \\(argument 4\\) must be in ascending order", 4, NaN},
%!   {"x \\(argument 2\\) must be a real", 2, int32(x)},
%!   {"y \\(argument 3\\) must be a real", 3, single(y)},
%!   {"xs \\(argument 4\\) must be a real", 4, 1.5 + 1i},
%!   {"hyp \\(argument 1\\) must be a real", 1, sparse([0; 0; 0])},
%!   {"V \\(argument 5\\)", 5, zeros(0, 0)},
%!   {"V \\(argument 5\\)", 5, ones(2, 3)},
%!   {"Phi \\(argument 6\\) must have at least 2 entries", 6, Phi(1)},
%!   {"Q\\{2\\} \\(argument 7\\)", 7, {Q{1}, 1}},
%!   {"Q \\(argument 7\\) must be a cell", 7, Q{1}},
%! };
%! cases = cell (size (bad));
%! for k = 1:numel (bad)
%!   args = ok;
%!   args{bad{k}{2}} = bad{k}{3};
%!   cases{k} = {bad{k}{1}, args};
%! endfor
%! mgp_test_rejects ("markov_path_sampler", 3, cases);
%! [nle, a, b] = markov_path_sampler (ok{:});
%! assert (size (a), [2, 2]); assert (size (b), [2, 1]);

%!test
%! ## A sample matrix beyond what can be allocated ends with a message, not a crash.
%! x = (1:1000)'; [V, Phi, Q] = mgp_test_matern (1, x, 1, 1);
%! try
%!   [nle, a, b] = markov_path_sampler ([0; 0; 0], x, zeros (1000, 1), zeros (0, 1), V, Phi, Q, 2^31 - 1, 1);
%!   error ("accepted");
%! catch err
%!   assert (! isempty (regexp (err.message, "out of memory: a 2147483647 x 1000 double matrix", "once")), err.message);
%! end_try_catch
