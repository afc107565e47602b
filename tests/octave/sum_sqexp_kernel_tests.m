% Tests of sum_sqexp_kernel and temp in the host: the kernel matrix against a direct evaluation
% of the additive squared-exponential kernel, its symmetry, the edge cases and the messages.

%!function K = direct_kernel (hyp, X)
%!  ## Each dimension's squared-exponential term over all pairs, then the noise on the diagonal.
%!  [N, D] = size (X);
%!  K = zeros (N);
%!  for l = 1:D
%!    d = X(:, l) - X(:, l)';
%!    K += exp (-0.5 * d .^ 2 / exp (2 * hyp(l))) * exp (2 * hyp(D + l));
%!  endfor
%!  K += exp (2 * hyp(2*D + 1)) * eye (N);
%!endfunction

%!test
%! ## Every entry against the direct evaluation; K exactly symmetric. Sizes around the tiles in
%! ## which the upper triangle is copied, and inputs of very different scales per dimension.
%! randn ("seed", 1);
%! for shape = [1 1; 2 1; 7 3; 64 2; 65 1; 150 4; 131 6]'
%!   N = shape(1); D = shape(2);
%!   X = randn (N, D) .* (10 .^ (0:D-1));
%!   hyp = [log(0.5 + (0:D-1)'.^2); 0.3 * randn(D, 1); log(0.1)];
%!   K = sum_sqexp_kernel (hyp, X);
%!   want = direct_kernel (hyp, X);
%!   assert (size (K), [N, N]);
%!   assert (isreal (K) && isa (K, "double"));
%!   assert (max (abs (K(:) - want(:)) ./ abs (want(:))) <= 1e-14, sprintf ("N = %d, D = %d", N, D));
%!   assert (isequal (K, K.'));
%! endfor

%!test
%! ## D = 0: only the noise, on the diagonal; a row of one value passes the size check then.
%! assert (sum_sqexp_kernel (0.5, zeros (3, 0)), exp (1) * eye (3));
%! assert (sum_sqexp_kernel ([0.5, 7, 8], zeros (2, 0)), exp (1) * eye (2));
%! ## N = 0: a 0 x 0 result, whatever D.
%! assert (size (sum_sqexp_kernel ([0; 0; 0; 0; 0], zeros (0, 2))), [0, 0]);
%! assert (size (sum_sqexp_kernel (0, zeros (0, 0))), [0, 0]);

%!test
%! ## Only the first column of the hyperparameter array is read.
%! X = [0 1; 0.5 -1; 2 2];
%! hyp = [0.1; -0.3; 0.2; 0.4; -2];
%! K = sum_sqexp_kernel (hyp, X);
%! assert (sum_sqexp_kernel ([hyp, NaN(5, 2)], X), K);
%! assert (sum_sqexp_kernel ([hyp, -hyp], X), K);

%!test
%! ## Two identical points: their covariance is the sum of the signal variances, no noise term.
%! hyp = [0.2; -0.7; 0.3; 0.1; 0];
%! K = sum_sqexp_kernel (hyp, [1 2; 3 4; 1 2]);
%! want = exp (2 * 0.3) + exp (2 * 0.1);
%! assert (abs (K(1, 3) - want) <= 1e-15 * want);
%! assert (K(3, 1), K(1, 3));
%! assert (abs (K(1, 1) - (want + 1)) <= 1e-15 * want);

%!test
%! ## Non-finite values are not errors: they propagate into the entries they touch.
%! K = sum_sqexp_kernel ([0; 0; 0], [1; NaN; 2]);
%! assert (isnan (K(2, :)) & isnan (K(:, 2))');
%! assert (all (isfinite (K([1 3], [1 3])(:))));
%! assert (all (isinf (sum_sqexp_kernel ([0; 400; 0], [1; 2])(:))));

## The three fixed checks, in their order; there is no column-vector check.
%!error <Incorrect number of arguments \(should be 2\)\. Quitting\.\.\.> sum_sqexp_kernel ([0; 0; 0])
%!error <Incorrect number of arguments \(should be 2\)\. Quitting\.\.\.> K = sum_sqexp_kernel ([0; 0], 1, 2)
%!error <Check input argument sizes! Quitting\.\.\.> K = sum_sqexp_kernel ([0; 0], 1)
%!error <Check input argument sizes! Quitting\.\.\.> K = sum_sqexp_kernel ([0, 0, 0], 1)
%!error <Check input argument sizes! Quitting\.\.\.> [a, b] = sum_sqexp_kernel ([0; 0; 0; 0], [1 2])
%!error <Invalid number of output arguments \(should be 1\)\. Quitting\.\.\.> [a, b] = sum_sqexp_kernel ([0; 0; 0], 1)
%!error <Invalid number of output arguments \(should be 1\)\. Quitting\.\.\.> sum_sqexp_kernel ([0; 0; 0], "a")

%!test
%! ## Inputs that pass the fixed checks but are not real dense doubles end with a message that
%! ## names the argument; a valid call works afterwards.
%! X = [1; 2];
%! bad = {
%!   {"X \\(argument 2\\)", {[0; 0; 0], int8(X)}},
%!   {"X \\(argument 2\\)", {[0; 0; 0], single(X)}},
%!   {"X \\(argument 2\\)", {[0; 0; 0], X + 1i}},
%!   {"X \\(argument 2\\)", {[0; 0; 0], sparse(X)}},
%!   {"X \\(argument 2\\)", {[0; 0; 0], {1; 2}}},
%!   {"X \\(argument 2\\)", {[0; 0; 0], "ab"'}},
%!   {"X \\(argument 2\\)", {[0; 0; 0], [true; false]}},
%!   {"hyp \\(argument 1\\)", {single([0; 0; 0]), X}},
%!   {"hyp \\(argument 1\\)", {[0; 0; 1i], X}},
%!   {"hyp \\(argument 1\\)", {sparse([1; 1; 1]), X}},
%!   {"hyp \\(argument 1\\)", {{0; 0; 0}, X}},
%!   {"hyp \\(argument 1\\) must have at least 3 elements", {zeros(3, 0), X}},
%! };
%! mgp_test_rejects ("sum_sqexp_kernel", 1, bad);
%! assert (sum_sqexp_kernel ([0; 0; 0], X), direct_kernel ([0; 0; 0], X), 1e-15);

## temp checks its argument count and nothing else.
%!error <Incorrect number of arguments \(should be 6\)\. Quitting\.\.\.> temp (1, 2, 3, 4, 5)
%!error <Incorrect number of arguments \(should be 6\)\. Quitting\.\.\.> temp (1, 2, 3, 4, 5, 6, 7)
%!error <Incorrect number of arguments \(should be 6\)\. Quitting\.\.\.> temp ()
%!test
%! ## Six arguments of any kind: no output, no message.
%! assert (evalc ("temp (1, 2, 3, 4, 5, 6)"), "");
%! assert (evalc ("temp ({}, 'a', struct (), int8 (1), sparse (1), 1i)"), "");

%!test
%! ## An N x N result beyond what can be allocated ends with a message, and the host goes on.
%! msgs = {};
%! for N = [2147483647, 1e7]
%!   try
%!     K = sum_sqexp_kernel (0, zeros (N, 0));
%!     error ("N = %d was accepted", N);
%!   catch err
%!     msgs{end+1} = err.message;
%!   end_try_catch
%! endfor
%! assert (! isempty (regexp (msgs{1}, "output 1 would be a 2147483647 x 2147483647 .* too large", "once")), msgs{1});
%! assert (! isempty (regexp (msgs{2}, "out of memory: a 10000000 x 10000000 .* could not be allocated", "once")), msgs{2});
%! assert (sum_sqexp_kernel (0, zeros (2, 0)), eye (2));
