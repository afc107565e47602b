% Prediction against dense conditioning of the joint Gaussian, and posterior sample paths
% against the dense posterior by their sample statistics.

%!function [mu, C, nle] = dense_posterior (x, y, xs, nu, h)
%! p = exp (h); ell = sqrt (2 * nu) / p(1);
%! k = @(a, b) mgp_test_matern_kernel (nu + 1/2, a, b, ell, p(2));
%! K = k (x, x) + p(3) * eye (numel (x));
%! Ks = k (xs, x);
%! mu = Ks * (K \ y);
%! C = k (xs, xs) - Ks * (K \ Ks');
%! nle = mgp_test_dense_evidence (K, y);
%!endfunction

%!function [mu, s2, nlml] = smoother_predict (x, y, xs, nu, h)
%! ## The prediction by the per-step commands: mgp_matern's model along the merged sorted
%! ## inputs (a test input before an equal training one) and markov_smoother.
%! [x, o] = sort (x(:)); y = y(o);
%! [xs_sorted, back] = sort (xs(:));
%! [merged, order] = sort ([xs_sorted; x]);
%! test = order <= numel (xs_sorted);
%! p = exp (h);
%! m = mgp_matern (nu, merged, p(1), p(2), "derivatives", false);
%! [nlml, means, covs, ~] = markov_smoother (h(:), x, y, xs_sorted, m.V, m.Phi, m.Q);
%! M = [means{test}]; C = [covs{test}]; D = m.dim;
%! mu = zeros (numel (xs), 1); s2 = mu;
%! mu(back) = M(1, :); s2(back) = C(1, 1:D:end);
%!endfunction

%!shared x, y, xs
%! rand ("seed", 21); randn ("seed", 21);
%! x = [10 * rand(45, 1); 3; 3];                    # unsorted, with a repeated input
%! y = sin (x) + 0.2 * randn (47, 1);
%! xs = [x(5); 10 * rand(15, 1); -1.5; 12; 3; x(20)];   # ties with training inputs, outside

%!test
%! ## Mean, variance and evidence equal dense prediction, for unsorted inputs, test inputs equal
%! ## to training ones and test inputs beyond the data, in the order of xs.
%! for nu = [1/2, 3/2, 5/2]
%!   h = log ([1.3; 0.9; 0.04]);
%!   [mu, s2, nlml] = mgp_predict (x, y, xs, nu, h);
%!   [mud, Cd, nled] = dense_posterior (x, y, xs, nu, h);
%!   assert (size (mu), [numel(xs), 1]); assert (size (s2), [numel(xs), 1]);
%!   assert (mu, mud, 1e-10);
%!   assert (s2, diag (Cd), 1e-10);
%!   assert (nlml, nled, 1e-10 * abs (nled));
%! endfor

%!test
%! ## The same as the per-step commands it replaced (mgp_matern and markov_smoother) on the
%! ## shared data, on a long series of gaps far below the length-scale with repeated test
%! ## inputs, and far from the data.
%! rand ("seed", 23); randn ("seed", 24);
%! xb = cumsum (0.01 + 0.02 * rand (1500, 1)); yb = sin (xb / 2) + 0.05 * randn (1500, 1);
%! tb = [xb(end) * rand(200, 1); xb(10); xb(10); -5; xb(end) + 40];
%! cases = {x, y, xs, log([1.3; 0.9; 0.04]); xb, yb, tb, log([0.3; 1.2; 0.002])};
%! for i = 1:rows (cases)
%!   [xi, yi, ti, h] = cases{i, :};
%!   for nu = [1/2, 3/2, 5/2]
%!     [mu, s2, nlml] = mgp_predict (xi, yi, ti, nu, h);
%!     [mur, s2r, nlmlr] = smoother_predict (xi, yi, ti, nu, h);
%!     assert (mu, mur, 1e-10);
%!     assert (s2, s2r, 1e-10 * exp (h(2)));
%!     assert (nlml, nlmlr, 1e-10 * abs (nlmlr));
%!   endfor
%! endfor

%!test
%! ## Without test inputs only the evidence; without training data the prior.
%! [mu, s2, nlml] = mgp_predict (x, y, zeros (0, 1), 3/2, log ([1; 2; 0.1]));
%! assert (size (mu), [0, 1]); assert (size (s2), [0, 1]);
%! [~, ~, nled] = dense_posterior (x, y, zeros (0, 1), 3/2, log ([1; 2; 0.1]));
%! assert (nlml, nled, 1e-10 * abs (nled));
%! [mu, s2, nlml] = mgp_predict ([], [], [2; 1; 5], 5/2, log ([1; 2; 0.1]));
%! assert (mu, zeros (3, 1)); assert (s2, 2 * ones (3, 1), 1e-12); assert (nlml, 0);

%!test
%! ## Posterior paths: sample mean and covariance at a few inputs against the dense posterior,
%! ## within four standard errors; the paths at the training inputs too. The same seed gives
%! ## the same paths, whatever the order of the inputs.
%! h = log ([1.1; 0.8; 0.05]); nu = 3/2; S = 4000;
%! t = [0.5; 2.5; 3; 6.1; 11];
%! [F, Fx] = mgp_sample (x, y, t, nu, h, S, 17);
%! assert (size (F), [S, numel(t)]); assert (size (Fx), [S, numel(x)]);
%! [mud, Cd] = dense_posterior (x, y, t, nu, h);
%! assert (abs (mean (F)' - mud) < 4 * sqrt (diag (Cd) / S));
%! Ce = cov (F);
%! se = sqrt ((diag (Cd) * diag (Cd)' + Cd .^ 2) / S);
%! assert (abs (Ce - Cd) < 4 * se);
%! [mux, Cx] = dense_posterior (x, y, x([7 30 46]), nu, h);
%! assert (abs (mean (Fx(:, [7 30 46]))' - mux) < 4 * sqrt (diag (Cx) / S));
%! ## (Reordered, the targets at the repeated input 3 enter the filter in another order: the
%! ## paths agree to rounding.)
%! p = [3 1 5 2 4]; q = randperm (numel (x));
%! [F2, Fx2] = mgp_sample (x(q), y(q), t(p), nu, h, S, 17);
%! assert (F2, F(:, p), 1e-12);
%! assert (Fx2, Fx(:, q), 1e-12);
%! assert (! isequal (mgp_sample (x, y, t, nu, h, 2, 18), F(1:2, :)));

%!test
%! ## The paths are those of the kernel form on the same Matern kernel and seed, the first of
%! ## a call those of a call with fewer; equal inputs take the same value in each path.
%! h = log ([1.1; 0.8; 0.05]); t = [0.5; 3; 2.5; x(9); 11];
%! for nu = [1/2, 3/2, 5/2]
%!   [F, Fx] = mgp_sample (x, y, t, nu, h, 6, 5);
%!   names = {"matern12", "matern32", "matern52"};
%!   k = mgp_kernel (names{nu + 1/2}, sqrt (2 * nu) / exp (h(1)), exp (h(2))) ...
%!       + mgp_kernel ("noise", exp (h(3)));
%!   [G, Gx] = mgp_sample (x, y, t, k, 6, 5);
%!   assert (F, G, 1e-12); assert (Fx, Gx, 1e-12);
%!   assert (mgp_sample (x, y, t, nu, h, 2, 5), F(1:2, :));
%!   assert (Fx(:, 46), Fx(:, 47)); assert (F(:, 2), Fx(:, 46)); assert (F(:, 4), Fx(:, 9));
%! endfor

%!test
%! ## Prior paths without data, and no paths at all.
%! t = (0:0.5:3)';
%! F = mgp_sample ([], [], t, 1/2, log ([2; 3; 1]), 3000, 4);
%! assert (abs (var (F) - 3) < 4 * 3 * sqrt (2 / 3000));
%! assert (size (mgp_sample (x, y, t, 1/2, log ([2; 3; 1]), 0)), [0, numel(t)]);

%!error <nu must be 1/2, 3/2 or 5/2> mgp_predict (x, y, xs, 1, log ([1; 1; 1]))
%!error <3 finite log-hyperparameters> mgp_predict (x, y, xs, 1/2, [1; 1])
%!error <xs must be finite> mgp_predict (x, y, [1; NaN], 1/2, log ([1; 1; 1]))
%!error <same number of elements> mgp_predict (x, y(1:end-1), xs, 1/2, log ([1; 1; 1]))
%!error <non-negative whole number> mgp_sample (x, y, xs, 1/2, log ([1; 1; 1]), 2.5)
