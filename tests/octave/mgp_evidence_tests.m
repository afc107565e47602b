% mgp_evidence (through markov_model_evidence) against the dense GP built from the kernels'
% closed forms: the evidence, its gradient against central differences of the dense evidence,
% missing targets, per-point noise, unsorted and repeated inputs, the approximated kernels.

%!shared x, y
%! rand ("seed", 21); randn ("seed", 22);
%! x = cumsum (0.05 + rand (60, 1)) / 3;
%! x(31) = x(30);                                    # a repeated input
%! y = sin (x) + 0.3 * cos (3 * x) + 0.1 * randn (60, 1) + 0.5;

%!function check_exact (k, x, y, noise, varargin)
%! ## The evidence to 1e-9 relative and its gradient to 1e-6 against the dense GP.
%! [nle, grad, names] = mgp_evidence (x, y, k, noise, varargin{:});
%! [model, theta] = mgp_model_vector (k);
%! theta(end) = noise;
%! pv = {};
%! if (numel (varargin) > 0)
%!   pv = varargin(2);
%! endif
%! [dnle, dgrad] = mgp_test_model_evidence (model, theta, x, y, pv{:});
%! assert (nle, dnle, 1e-9 * abs (dnle));
%! assert (numel (grad), numel (theta));
%! assert (numel (names), numel (theta));
%! assert (grad, dgrad, 1e-6 * max (abs (dgrad)) + 1e-6 * abs (dgrad));
%!endfunction

%!test
%! ## Every exact kernel alone and in sums, products and scales.
%! m = @(nu, varargin) mgp_kernel (sprintf ("matern%d2", nu), varargin{:});
%! kernels = {
%!   m(1, 0.7, 1.3)
%!   m(3, 0.7, 1.3)
%!   m(5, 0.7, 1.3)
%!   m(7, 0.7, 1.3)
%!   mgp_kernel("cosine", 2.1, 0.8) + m(1, 5, 0.1)
%!   mgp_kernel("constant", 0.6) + m(3, 1.2, 0.9)
%!   mgp_kernel("linear", 0.4, 0.02) + m(5, 0.9, 0.5)
%!   m(3, 3, 1.1) * mgp_kernel("cosine", 1.7, 0.9) + mgp_kernel("constant", 0.3)
%!   m(1, 2, 1) * m(5, 0.8, 0.7) * mgp_kernel("cosine", 3, 1.5)
%!   1.7 * (m(3, 0.5, 0.4) + m(7, 2, 0.6)) + mgp_kernel("scale", 0.6) * m(1, 3, 1)
%!   mgp_kernel("oscillator", 2.5, 3, 0.8) + m(1, 4, 0.2)
%!   mgp_kernel("oscillator", 1.5, 0.3, 0.8) * m(3, 6, 1)
%! };
%! for i = 1:numel (kernels)
%!   check_exact (kernels{i}, x, y, 0.02);
%! endfor

%!test
%! ## Missing targets are left out exactly; per-point noise adds to the noise variance; the
%! ## noise variance as a term of the kernel or as the argument; the order of the data.
%! k = mgp_kernel ("matern32", 0.8, 1.2) + mgp_kernel ("constant", 0.4);
%! ym = y; ym([1, 17, 40, 60]) = NaN;
%! check_exact (k, x, ym, 0.03);
%! [nle_gone, grad_gone] = mgp_evidence (x(! isnan (ym)), ym(! isnan (ym)), k, 0.03);
%! [nle_nan, grad_nan] = mgp_evidence (x, ym, k, 0.03);
%! assert (nle_nan, nle_gone, 1e-12 * abs (nle_gone));
%! assert (grad_nan, grad_gone, 1e-10 * max (abs (grad_gone)));
%! rand ("seed", 4); v = 0.05 * rand (60, 1);
%! check_exact (k, x, ym, 0.03, "pointnoise", v);
%! [a, ga] = mgp_evidence (x, y, k + mgp_kernel ("noise", 0.03), "PointNoise", v);
%! [b, gb] = mgp_evidence (x, y, k, 0.03, "pointnoise", v);
%! assert (a, b); assert (ga, gb);
%! p = randperm (60);
%! [c, gc] = mgp_evidence (x(p), y(p), k, 0.03, "pointnoise", v(p));
%! assert (c, b, 1e-12 * abs (b)); assert (gc, gb, 1e-10 * max (abs (gb)));

%!test
%! ## The approximated kernels at their approximation level: the squared exponential at its
%! ## highest order and the rational quadratic at its default to a part in a hundred, the
%! ## periodic kernel at its default harmonics to 1e-6.
%! cases = {
%!   mgp_kernel("sqexp", 1.1, 0.9, "order", 10), 1e-2, 0.05
%!   mgp_kernel("ratquad", 1.1, 0.9, 2), 1e-2, 0.05
%!   mgp_kernel("periodic", 2.3, 1.2, 0.8) + mgp_kernel("matern12", 5, 0.1), 1e-6, 1e-5
%!   mgp_kernel("periodic", 2.3, 1.2, 0.8) * mgp_kernel("matern32", 6, 1), 1e-6, 1e-5
%! };
%! for i = 1:rows (cases)
%!   k = cases{i, 1};
%!   [nle, grad] = mgp_evidence (x, y, k, 0.1);
%!   [model, theta] = mgp_model_vector (k);
%!   theta(end) = 0.1;
%!   [dnle, dgrad] = mgp_test_model_evidence (model, theta, x, y);
%!   assert (nle, dnle, cases{i, 2} * abs (dnle));
%!   assert (grad, dgrad, cases{i, 3} * max (abs (dgrad)));
%! endfor

%!error <holds no noise term> mgp_evidence ((1:5)', (1:5)', mgp_kernel ("matern12", 1, 1))
%!error <holds a noise term> mgp_evidence ((1:5)', (1:5)', mgp_kernel ("matern12", 1, 1) + mgp_kernel ("noise", 1), 0.1)
%!error <matern12.ell is not set> mgp_evidence ((1:5)', (1:5)', mgp_kernel ("matern12", NaN, 1), 0.1)
%!error <same number of elements> mgp_evidence ((1:5)', (1:4)', mgp_kernel ("matern12", 1, 1), 0.1)
%!error <x must be finite> mgp_evidence ([1; NaN; 3], (1:3)', mgp_kernel ("matern12", 1, 1), 0.1)
%!error <pointnoise must be> mgp_evidence ((1:3)', (1:3)', mgp_kernel ("matern12", 1, 1), 0.1, "pointnoise", [1; 2])
%!error <unknown option> mgp_evidence ((1:3)', (1:3)', mgp_kernel ("matern12", 1, 1), 0.1, "pointvar", [1; 2; 3])

%!test
%! ## The classic CO2 model (trend, seasonal cycle with a decay, medium-term irregularities as
%! ## a rational quadratic, short-term ones) at the optimum of its dense evidence, whose
%! ## alpha of 8e-4 lies deep in the rational quadratic's power-law regime: the state space at
%! ## the automatic orders against the dense GP of the textbook kernels on the same data. (This
%! ## block is not under valgrind: its dense factorisation alone would take many minutes there.)
%! [t, co2] = mgp_co2 ();  y = co2 - mean (co2);
%! p = exp ([7.7499118645 3.9963610714 1.8912447862 4.8807621475 0.2967020692 3.8605881579 ...
%!           1.5862764780 -7.1324382404 -2.1491449583 -4.4238030781 -15.2086745637]);
%! k = mgp_kernel ("sqexp", p(2), p(1)) ...
%!     + mgp_kernel ("periodic", 1, p(5), p(3)) * mgp_kernel ("sqexp", p(4), 1) ...
%!     + mgp_kernel ("ratquad", p(7), p(6), p(8)) + mgp_kernel ("sqexp", p(10), p(9));
%! warning ("off", "markovgp:approximation", "local");
%! nle = mgp_evidence (t, y, k, p(11));
%! r = t - t';
%! K = p(1) * exp (-r .^ 2 / (2 * p(2) ^ 2)) ...
%!     + p(3) * exp (-r .^ 2 / (2 * p(4) ^ 2) - 2 * sin (pi * r) .^ 2 / p(5) ^ 2) ...
%!     + p(6) * (1 + r .^ 2 / (2 * p(8) * p(7) ^ 2)) .^ (-p(8)) ...
%!     + p(9) * exp (-r .^ 2 / (2 * p(10) ^ 2)) + p(11) * eye (numel (t));
%! L = chol (K, "lower");  a = L \ y;
%! dense = 0.5 * (a' * a) + sum (log (diag (L))) + 0.5 * numel (t) * log (2 * pi);
%! assert (dense, 883.617022, 1e-5);
%! assert (nle, dense, 0.25);

%!test
%! ## A kernel holding its noise term, on the data as they come: the short call answers as the
%! ## dense GP does, for kernels made every way a kernel is made (values set afterwards, rebuilt
%! ## from its struct), and what it cannot take (rows,
%! ## other types, unsorted inputs) gives the same numbers as the sorted columns of doubles.
%! rand ("seed", 23);
%! x = cumsum (0.05 + rand (60, 1)) / 3;  x(31) = x(30);
%! y = sin (x) + 0.1 * rand (60, 1);
%! base = mgp_kernel ("matern32", 0.8, 1.2) + 0.5 * mgp_kernel ("matern52", 2, 0.3) ...
%!        + mgp_kernel ("noise", 0.03);
%! [~, t0] = mgp_model_vector (base);
%! t1 = t0 .* [1.3; 0.7; 1.1; 0.9; 1.2; 2];
%! set = mgp_set_values (base, t1);
%! rebuilt = mgp_kernel (mgp_kernel_struct (set));
%! back = mgp_set_values (mgp_set_values (base, t1), t0);
%! kernels = {base, set, rebuilt, back};
%! expected = {t0, t1, t1, t0};
%! for i = 1:numel (kernels)
%!   [model, theta] = mgp_model_vector (kernels{i});
%!   assert (theta, expected{i});
%!   [nle, grad, names] = mgp_evidence (x, y, kernels{i});
%!   [dnle, dgrad] = mgp_test_model_evidence (model, theta, x, y);
%!   assert (nle, dnle, 1e-9 * abs (dnle));
%!   assert (grad, dgrad, 1e-6 * max (abs (dgrad)) + 1e-6 * abs (dgrad));
%!   assert (names{end}, "noise");
%! endfor
%! [nle, grad] = mgp_evidence (x, y, set);
%! p = randperm (60);
%! for v = {{x', y'}, {single(x), y}, {x, int16(100*y)/100}, {x(p), y(p)}}
%!   [xv, yv] = deal (v{1}{:});
%!   [xs, order] = sort (double (xv(:)));
%!   ys = double (yv(:))(order);
%!   [a, ga] = mgp_evidence (xv, yv, set);
%!   [b, gb] = mgp_evidence (xs, ys, set);
%!   assert ([a; ga], [b; gb], 1e-12 * max (abs ([b; gb])));
%! endfor
%! assert (mgp_evidence (zeros (1, 0), zeros (1, 0), set), 0);
%! assert (nle, mgp_evidence (x, y, set));
