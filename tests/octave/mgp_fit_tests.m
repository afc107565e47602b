% The evidence fit against the dense GP: its optimum found independently (derivative-free
% search on the dense evidence), hyperparameters recovered from data drawn from a known Matern
% GP, the bounds, the progress lines and the messages.

%!function [x, y] = draw_matern (order, x, ell, s, sn, seed)
%! ## A draw at the inputs x from the Matern GP (exact state-space simulation with matrix
%! ## exponentials) plus noise of variance sn.
%! randn ("seed", seed);
%! [V, Phi, Q] = mgp_test_matern (order, x, ell, s);
%! state = chol (V, "lower") * randn (order, 1);
%! f = zeros (numel (x), 1); f(1) = state(1);
%! for k = 1:numel (x) - 1
%!   [U, S] = eig ((Q{k} + Q{k}') / 2);
%!   state = Phi{k} * state + U * (sqrt (max (diag (S), 0)) .* randn (order, 1));
%!   f(k + 1) = state(1);
%! endfor
%! y = f + sqrt (sn) * randn (numel (x), 1);
%!endfunction

%!function nle = kalman_nle (h, x, y, nu)
%! m = mgp_matern (nu, x, exp (h(1)), exp (h(2)), "derivatives", false);
%! [nle, ~] = markov_evidence (h, x, y, m.V, m.Phi, m.Q);
%!endfunction

%!function nle = dense_nle (h, x, y, nu)
%! p = exp (h);
%! K = mgp_test_matern_kernel (nu + 1/2, x, x, sqrt (2 * nu) / p(1), p(2)) + p(3) * eye (numel (x));
%! nle = mgp_test_dense_evidence (K, y);
%!endfunction

%!function [nle, g] = stepwise_objective (h, x, y, nu)
%! ## -log evidence and its gradient in hyp by the per-step commands: mgp_matern's model with
%! ## its derivative records along the sorted inputs and one pass of projected_evidence.
%! [x, o] = sort (x); y = y(o); p = exp (h);
%! m = mgp_matern (nu, x, p(1), p(2));
%! [dV, dModel] = mgp_projected_records (m);
%! [nle, ~, gl, gs, gn] = projected_evidence ([0; 0; p(3)], x, y, m.V, m.Phi, m.Q, ...
%!                                            zeros (m.dim, 1), dV, dModel, zeros (0, 1));
%! g = p .* [gl; gs; gn];
%!endfunction

%!function h = stepwise_optimum (h, x, y, nu)
%! ## Newton's method on the per-step commands' objective from h, the Hessian by central
%! ## differences of their exact gradient.
%! for it = 1:5
%!   [~, g] = stepwise_objective (h, x, y, nu);
%!   H = zeros (3); d = 1e-5;
%!   for i = 1:3
%!     e = zeros (3, 1); e(i) = d;
%!     [~, gp] = stepwise_objective (h + e, x, y, nu);
%!     [~, gm] = stepwise_objective (h - e, x, y, nu);
%!     H(:, i) = (gp - gm) / (2 * d);
%!   endfor
%!   h = h - ((H + H') / 2) \ g;
%! endfor
%!endfunction

%!test
%! ## The records of a model along projected inputs t = X w give projected_evidence the exact
%! ## gradient: against central differences of the dense evidence in lambda, sigvar, the noise
%! ## variance and w.
%! ## y is drawn from a fixed state: for about one draw in two hundred, the central difference
%! ## of the dense evidence at nu = 5/2 carries a rounding error above the tolerance.
%! rand ("seed", 8); X = rand (30, 2); w = [1; 0.6];
%! randn ("state", 1); y = randn (30, 1);
%! lambda = 2.2; s = 0.7; sn = 0.05;
%! for nu = [1/2, 3/2, 5/2]
%!   dense = @(l, sv, n, ww) dense_nle (log ([l; sv; n]), X * ww, y, nu);
%!   [t, order] = sort (X * w);
%!   m = mgp_matern (nu, t, lambda, s);
%!   [dV, dModel] = mgp_projected_records (m, diff (X(order, :)));
%!   [nle, gw, gl, gs, gn] = projected_evidence ([0; 0; sn], t, y(order), m.V, m.Phi, m.Q, ...
%!                                               zeros (m.dim, 1), dV, dModel, w);
%!   assert (nle, dense (lambda, s, sn, w), 1e-10 * abs (nle));
%!   d = 1e-6;
%!   fd = [(dense (lambda + d, s, sn, w) - dense (lambda - d, s, sn, w)) / (2 * d);
%!         (dense (lambda, s + d, sn, w) - dense (lambda, s - d, sn, w)) / (2 * d);
%!         (dense (lambda, s, sn + d, w) - dense (lambda, s, sn - d, w)) / (2 * d);
%!         (dense (lambda, s, sn, w + [d; 0]) - dense (lambda, s, sn, w - [d; 0])) / (2 * d);
%!         (dense (lambda, s, sn, w + [0; d]) - dense (lambda, s, sn, w - [0; d])) / (2 * d)];
%!   assert ([gl; gs; gn; gw], fd, 1e-6 * max (1, abs (fd)));
%! endfor

%!test
%! ## On a small problem the fit reaches the optimum of the dense-GP evidence, which a
%! ## derivative-free search on the dense evidence finds independently; there the dense
%! ## gradient (central differences) vanishes.
%! rand ("seed", 11); x = sort (20 * rand (70, 1));
%! for nu = [1/2, 3/2, 5/2]
%!   [~, y] = draw_matern (nu + 1/2, x, 2, 1.5, 0.05, 7 + 2 * nu);
%!   h0 = log ([sqrt(2 * nu) / 1; 1; 0.1]);
%!   [h, nlml, info] = mgp_fit (x, y, nu, h0);
%!   assert (info.converged);
%!   f = @(hh) dense_nle (hh, x, y, nu);
%!   hd = fminsearch (f, h0, optimset ("TolX", 1e-10, "TolFun", 1e-12, "MaxFunEvals", 4000, ...
%!                                      "MaxIter", 4000));
%!   assert (nlml, f (h), 1e-9 * abs (nlml));
%!   assert (nlml <= f (hd) + 1e-9);
%!   assert (h, hd, 2e-4);
%!   g = zeros (3, 1);
%!   for i = 1:3
%!     e = zeros (3, 1); e(i) = 1e-5;
%!     g(i) = (f (h + e) - f (h - e)) / 2e-5;
%!   endfor
%!   assert (max (abs (g)) < 1e-4);
%! endfor

%!test
%! ## From 2000 points drawn from a Matern-3/2 GP with known hyperparameters, the fit recovers
%! ## them within four standard errors (from the curvature of the evidence at the fit).
%! rand ("seed", 5); x = sort (500 * rand (2000, 1));
%! ell = 4; s = 1.5; sn = 0.1; truth = log ([sqrt(3) / ell; s; sn]);
%! [~, y] = draw_matern (2, x, ell, s, sn, 6);
%! [h, nlml] = mgp_fit (x, y, 3/2, log ([1; 1; 1]));
%! nle = @(hh) kalman_nle (hh, x, y, 3/2);
%! assert (nle (h), nlml, 1e-9 * abs (nlml));
%! H = zeros (3); d = 1e-3;
%! for i = 1:3
%!   for j = 1:3
%!     ei = zeros (3, 1); ei(i) = d; ej = zeros (3, 1); ej(j) = d;
%!     H(i, j) = (nle (h + ei + ej) - nle (h + ei - ej) - nle (h - ei + ej) ...
%!                + nle (h - ei - ej)) / (4 * d^2);
%!   endfor
%! endfor
%! se = sqrt (diag (inv (H)));
%! assert (all (se < 0.2));
%! assert (abs (h - truth) < 4 * se);

%!test
%! ## The progress lines: a header, one line per iteration (numbered from 0), a closing line;
%! ## the result does not depend on the order of the data.
%! rand ("seed", 2); x = 10 * rand (40, 1); y = sin (x) + 0.2 * randn (40, 1);
%! [h1, n1] = mgp_fit (x, y, 5/2, []);
%! text = evalc ('[h2, n2, info2] = mgp_fit (x, y, 5/2, [], "display", "iter");');
%! lines = strsplit (strtrim (text), "\n");
%! assert (numel (lines), info2.iterations + 3);
%! assert (! isempty (strfind (lines{1}, "-log evidence")));
%! numbers = cellfun (@(l) sscanf (l, "%d", 1), lines(2:end-1));
%! assert (numbers(:)', 0:info2.iterations);
%! assert (! isempty (strfind (lines{end}, info2.message)));
%! p = randperm (40);
%! [h3, n3] = mgp_fit (x(p), y(p), 5/2, []);
%! assert (h3, h1); assert (n3, n1);
%! assert (h2, h1); assert (n2, n1);

%!test
%! ## A bound that excludes the optimum is where the fit stops, with the gradient pointing out
%! ## of the box; equal inputs are allowed.
%! rand ("seed", 3); x = sort ([10 * rand(50, 1); 5; 5]); y = cos (x) + 0.3 * randn (52, 1);
%! [h, nlml] = mgp_fit (x, y, 3/2);
%! ub = [Inf; Inf; h(3) - 1];
%! [hb, nb] = mgp_fit (x, y, 3/2, [], "upper", ub);
%! assert (hb(3), ub(3));
%! assert (nb > nlml);
%! e = [0; 0; 1e-5];
%! f = @(hh) dense_nle (hh, x, y, 3/2);
%! assert ((f (hb + e) - f (hb - e)) / 2e-5 < 0);

%!test
%! ## The CO2 series with one Matern-5/2 from the default start, in both forms: a start with a
%! ## large noise or a long length-scale ends at a smooth trend plus noise (4856.3); the
%! ## optimum from the data's scans is a length-scale of about a year (1459.9).
%! [t, c] = mgp_co2 ();
%! y = c - mean (c);
%! [~, nlml] = mgp_fit (t, y, 5/2);
%! [~, nk] = mgp_fit (t, y, mgp_kernel ("matern52"));
%! assert (nlml < 1460);
%! assert (abs (nk - nlml) < 1e-3);

%!test
%! ## The fit on the model engine reaches the optimum of the per-step commands it replaced
%! ## (mgp_matern and projected_evidence), on unsorted inputs with repeats and on a long series
%! ## of gaps far below the length-scale, from the default start and from a given one: its
%! ## -log evidence is theirs at the fitted hyp and hyp is their optimum (Newton's method on
%! ## their objective, from the fit), within what the gradient tolerance resolves on the long
%! ## series, whose evidence is flat there (a Hessian of condition 1e3: 1e-5 apart).
%! rand ("seed", 31); randn ("seed", 32);
%! xa = [20 * rand(150, 1); 4; 4; 4; 11; 11]; ya = sin (xa) + 0.3 * randn (155, 1);
%! xb = cumsum (0.01 + 0.02 * rand (1500, 1)); yb = sin (xb / 2) + 0.05 * randn (1500, 1);
%! sets = {xa, ya; xb, yb};
%! for i = 1:rows (sets)
%!   [x, y] = sets{i, :};
%!   for nu = [1/2, 3/2, 5/2]
%!     for start = {[], log([1; var(y); 0.1 * var(y)])}
%!       [h, nlml, info] = mgp_fit (x, y, nu, start{1});
%!       assert (info.converged);
%!       assert (nlml, stepwise_objective (h, x, y, nu), 1e-12 * abs (nlml));
%!       assert (h, stepwise_optimum (h, x, y, nu), 5e-5);
%!     endfor
%!   endfor
%! endfor

%!error <nu must be 1/2, 3/2 or 5/2> mgp_fit ((1:5)', (1:5)', 2)
%!error <same number of elements> mgp_fit ((1:5)', (1:4)', 3/2)
%!error <finite> mgp_fit ((1:5)', [1; 2; NaN; 4; 5], 3/2)
%!error <3 finite log-hyperparameters> mgp_fit ((1:5)', (1:5)', 3/2, [1; 2])
%!error <unknown option> mgp_fit ((1:5)', (1:5)', 3/2, [], "tolerance", 1)
%!error <must not exceed> mgp_fit ((1:5)', (1:5)', 3/2, [], "lower", [1; 1; 1], "upper", [0; 0; 0])
%!error <no targets> mgp_fit (zeros (0, 1), zeros (0, 1), 3/2)
