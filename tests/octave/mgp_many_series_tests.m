% mgp_fit and mgp_predict on many series: each series fitted alone, the same bit for bit
% serially and in parallel and as fitted by itself, in the series' order; per-series arguments;
% warnings, printed output and errors naming the series.

%!function [X, Y] = many_series (lengths, seed)
%! rand ("seed", seed); randn ("seed", seed + 1);
%! X = cell (size (lengths)); Y = X;
%! for i = 1:numel (lengths)
%!   X{i} = cumsum (0.05 + rand (lengths(i), 1));
%!   Y{i} = sin (X{i} / (5 + i)) + 0.1 * randn (lengths(i), 1);
%! endfor
%!endfunction

%!function theta = values_of (kernels)
%! theta = cell (size (kernels));
%! for i = 1:numel (kernels)
%!   [~, t] = mgp_model_vector (kernels{i});
%!   theta{i} = t;
%! endfor
%!endfunction

%!function msg = message_or_fail (f)
%! ## The message of the error f raises; a call that is accepted fails the test.
%! msg = mgp_test_error_message (f);
%! assert (! isempty (msg), "accepted");
%!endfunction

%!function c = without_seconds (info)
%! ## The reports as a cell (isequal on struct arrays with cell fields fails in Octave 7),
%! ## compared by isequaln: a standard error not estimated (a fixed value) is NaN.
%! c = struct2cell (rmfield (info(:), "seconds"));
%!endfunction

%!test
%! ## Kernel fits with seeded restarts: serial, a worker per core and two workers give the same
%! ## fits bit for bit, each the fit of its series alone, in the shape and order of the cell;
%! ## the series in reverse order give the same fits in reverse.
%! [X, Y] = many_series ([300; 420; 250; 380; 310], 1);
%! k = mgp_kernel ("matern32");
%! o = {"restarts", 1, "seed", 7};
%! [ks, ns, is, rs] = mgp_fit (X, Y, k, o{:}, "parallel", false);
%! [kp, np, ip, rp] = mgp_fit (X, Y, k, o{:});
%! [k2, n2, i2, r2] = mgp_fit (X, Y, k, o{:}, "Parallel", 2);
%! assert (rs.mode, "serial"); assert (rs.workers, 1);
%! if (! isempty (pkg ("list", "parallel")) && nproc () > 1)
%!   assert (rp.mode, "parcellfun"); assert (rp.workers, min (nproc (), 5));
%!   assert (r2.workers, 2);
%! elseif (nproc () == 1)
%!   assert (rp.mode, "serial");  # one core (as valgrind reports it): no workers to share
%! endif
%! assert (size (ks), [5, 1]); assert (size (ns), [5, 1]); assert (size (is), [5, 1]);
%! assert (isstruct (is));
%! assert (isequal (values_of (ks), values_of (kp)) && isequal (values_of (ks), values_of (k2)));
%! assert (isequal (ns, np) && isequal (ns, n2));
%! assert (isequaln (without_seconds (is), without_seconds (ip)));
%! assert (isequaln (without_seconds (is), without_seconds (i2)));
%! for i = 1:5
%!   [ki, ni, ii] = mgp_fit (X{i}, Y{i}, k, o{:});
%!   assert (isequal (values_of ({ki}), values_of (ks(i))));
%!   assert (isequal (ni, ns(i)));
%!   assert (isequal (mgp_formula (ki), mgp_formula (kp{i})));
%!   assert (isequaln (without_seconds (ii), without_seconds (ip(i))));
%! endfor
%! [kr, nr] = mgp_fit (flipud (X)', flipud (Y)', k, o{:});
%! assert (size (kr), [1, 5]);
%! assert (isequal (values_of (kr), values_of (flipud (kp))'));
%! assert (isequal (nr, flipud (np)'));

%!test
%! ## A cell of kernels, one per series, composite ones included (they reach the workers and
%! ## come back whole), and per-point noise given per series.
%! [X, Y] = many_series ([200, 260, 230], 2);
%! K = {mgp_kernel("matern52"), ...
%!      mgp_kernel("matern32", NaN, 1, "fixed", "variance") + mgp_kernel("constant"), ...
%!      mgp_kernel("matern12") * mgp_kernel("scale", 2) + mgp_kernel("noise", 0.01, "upper", 1)};
%! V = cellfun (@(x) 0.002 * ones (size (x)), X, "UniformOutput", false);
%! [ks, ns, is] = mgp_fit (X, Y, K, "pointnoise", V, "parallel", false);
%! [kp, np, ip] = mgp_fit (X, Y, K, "pointnoise", V, "parallel", true);
%! assert (isequal (values_of (ks), values_of (kp)));
%! assert (isequal (ns, np));
%! assert (isequaln (without_seconds (is), without_seconds (ip)));
%! for i = 1:3
%!   [ki, ni] = mgp_fit (X{i}, Y{i}, K{i}, "pointnoise", V{i});
%!   assert (isequal (mgp_formula (ki), mgp_formula (kp{i})));
%!   [~, ti, fi, li, ui, names] = mgp_model_vector (ki);
%!   [~, tp, fp, lp, up, namesp] = mgp_model_vector (kp{i});
%!   assert (isequaln ({ti, fi, li, ui, names}, {tp, fp, lp, up, namesp}));
%!   assert (isequal (ni, np(i)));
%! endfor

%!test
%! ## The nu form with one hyp0 per series and a shared nu, then predictions at shared and
%! ## at per-series test inputs, serially and in parallel, each the call on its series alone.
%! [X, Y] = many_series ([150, 220, 180, 200], 3);
%! H0 = {[], log([0.5; 1; 0.01]), [], log([0.2; 0.5; 0.02])};
%! [hs, ns] = mgp_fit (X, Y, 3/2, H0, "parallel", false);
%! [hp, np] = mgp_fit (X, Y, 3/2, H0);
%! assert (isequal (hs, hp)); assert (isequal (ns, np));
%! for i = 1:4
%!   [hi, ni] = mgp_fit (X{i}, Y{i}, 3/2, H0{i});
%!   assert (isequal (hi, hp{i})); assert (isequal (ni, np(i)));
%! endfor
%! xs = linspace (0, 250, 40)';
%! XS = cellfun (@(x) sort ([x(1:7:end); x(end) + 3]), X, "UniformOutput", false);
%! NU = {1/2, 3/2, 5/2, 3/2};
%! for t = {xs, XS}
%!   [ms, ss, ls] = mgp_predict (X, Y, t{1}, NU, hp, "parallel", false);
%!   [mp, sp, lp, run] = mgp_predict (X, Y, t{1}, NU, hp, "parallel", 3);
%!   assert (isequal ({ms, ss, ls}, {mp, sp, lp}));
%!   assert (size (ls), [1, 4]);
%!   for i = 1:4
%!     ti = t{1};
%!     if (iscell (ti))
%!       ti = ti{i};
%!     endif
%!     [mi, si, li] = mgp_predict (X{i}, Y{i}, ti, NU{i}, hp{i});
%!     assert (isequal ({mi, si, li}, {mp{i}, sp{i}, lp(i)}));
%!   endfor
%! endfor

%!test
%! ## Fitted kernels predict through the many-series form too: one kernel per series with its
%! ## options, "component" shared (its own cell) or one per series (a cell of cells).
%! [X, Y] = many_series ([180, 210, 160], 6);
%! K = mgp_fit (X, Y, mgp_kernel ("constant") + mgp_kernel ("matern32"));
%! xs = linspace (0, 200, 30)';
%! C = {{1, 2}, {{1}, {2}, {"matern32"}}};
%! for c = 1:2
%!   [ms, ss, ls] = mgp_predict (X, Y, xs, K, "component", C{c}, "parallel", false);
%!   [mp, sp, lp] = mgp_predict (X, Y, xs, K, "component", C{c});
%!   assert (isequal ({ms, ss, ls}, {mp, sp, lp}));
%!   for i = 1:3
%!     ci = C{c};
%!     if (c == 2)
%!       ci = ci{i};
%!     endif
%!     [mi, si, li] = mgp_predict (X{i}, Y{i}, xs, K{i}, "component", ci);
%!     assert (isequal ({mi, si, li}, {mp{i}, sp{i}, lp(i)}));
%!   endfor
%! endfor
%! [mp, sp] = mgp_predict (X, Y, xs, K, "predictive", true);
%! [m1, s1] = mgp_predict (X{2}, Y{2}, xs, K{2}, "predictive", true);
%! assert (isequal ({mp{2}, sp{2}}, {m1, s1}));

%!test
%! ## Errors name the first failing series, the same serially and in parallel; other series'
%! ## results are not returned. Wrong counts and a bad "parallel" are refused up front.
%! [X, Y] = many_series ([100, 120, 90, 110], 4);
%! Y{2}(:) = NaN; Y{4}(:) = 0;
%! k = mgp_kernel ("matern32");
%! for p = {false, true}
%!   assert (message_or_fail (@() mgp_fit (X, Y, k, "parallel", p{1})), ...
%!           "mgp_fit: series 2: there are no targets to fit");
%!   assert (message_or_fail (@() mgp_fit (X(3:4), Y(3:4), 1/2, [], "parallel", p{1})), ...
%!           "mgp_fit: series 2: cannot form a default start from y: y is all zeros (give hyp0, lower and upper)");
%!   msg = message_or_fail (@() mgp_predict (X([1 3]), Y([1 3]), {1, "a"}, 1/2, [0; 0; -2], ...
%!                                      "parallel", p{1}));
%!   assert (strncmp (msg, "mgp_predict: series 2: ", 23), msg);
%! endfor
%! cases = {
%!   @() mgp_fit (X, Y(1:3), k),  "mgp_fit: x holds 4 series and y 3; they must hold the same number"
%!   @() mgp_fit (X, Y{1}, k),  "mgp_fit: with a cell of series for x, y must be a cell of as many series"
%!   @() mgp_fit (X, Y, {k, k}),  "mgp_fit: argument 3 is a cell of 2 values for 4 series (a cell gives one value per series)"
%!   @() mgp_fit (X, Y, k, "seed", {1, 2}),  "mgp_fit: the value of \"seed\" is a cell of 2 values for 4 series"
%!   @() mgp_fit (X, Y, k, "parallel", "yes"),  "mgp_fit: parallel must be true, false or a number of workers, not"
%!   @() mgp_fit (X, Y, k, "parallel", -1),  "mgp_fit: parallel must be true, false or a number of workers"
%!   @() mgp_fit (X, Y, k, "maxiter", 5, "parallel"),  "mgp_fit: the option \"parallel\" needs a value"
%!   @() mgp_predict (X, Y, {1, 2}, 1/2, [0; 0; 0]),  "mgp_predict: argument 3 is a cell of 2 values for 4 series"
%! };
%! for c = 1:rows (cases)
%!   msg = message_or_fail (cases{c, 1});
%!   assert (strncmp (msg, cases{c, 2}, numel (cases{c, 2})), "case %d: %s", c, msg);
%! endfor
%! [kz, nz, iz] = mgp_fit ({}, {}, k);
%! assert (isempty (kz) && isempty (nz) && isempty (iz) && iscell (kz));

%!test
%! ## Warnings and printed output: each series' lines come after it in order, its warnings
%! ## raised again naming it with their identifier, the same serially and in parallel; the
%! ## caller's warning state holds in the workers too.
%! [X, Y] = many_series ([150, 170, 160], 5);
%! k = mgp_kernel ("matern52");
%! out = cell (1, 2); last = cell (1, 2);
%! ## Shown whatever the test runner's warning state (pkg test runs its tests with warnings
%! ## quiet).
%! state = warning ("query", "mgp_fit:notconverged");
%! quiet = warning ("query", "quiet");
%! warning ("on", "mgp_fit:notconverged");
%! warning ("off", "quiet");
%! unwind_protect
%!   for p = 1:2
%!     lastwarn ("");
%!     out{p} = evalc ("mgp_fit (X, Y, k, 'maxiter', 2, 'display', 'iter', 'parallel', p == 2);");
%!     [~, last{p}] = lastwarn ();
%!   endfor
%! unwind_protect_cleanup
%!   warning (state.state, "mgp_fit:notconverged");
%!   warning (quiet.state, "quiet");
%! end_unwind_protect
%! assert (regexprep (out{1}, "\\(\\d+\\.\\d+ s\\)", ""), regexprep (out{2}, "\\(\\d+\\.\\d+ s\\)", ""));
%! assert (last{1}, "mgp_fit:notconverged"); assert (last{2}, "mgp_fit:notconverged");
%! w = regexp (out{1}, "warning: mgp_fit: series (\\d): stopped without converging", "tokens");
%! assert (cellfun (@(t) str2double (t{1}), w), [1, 2, 3]);
%! heads = regexp (out{1}, "^ *iter +evals", "start", "lineanchors");
%! warns = regexp (out{1}, "^warning: mgp_fit: series", "start", "lineanchors");
%! assert (numel (heads), 3);
%! assert (sort ([heads, warns]), reshape ([heads; warns], 1, []));
%! state = warning ("off", "mgp_fit:notconverged");
%! unwind_protect
%!   quiet = evalc ("mgp_fit (X, Y, k, 'maxiter', 2, 'parallel', true);");
%! unwind_protect_cleanup
%!   warning (state);
%! end_unwind_protect
%! assert (quiet, "");
