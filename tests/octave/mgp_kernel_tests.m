% The kernel algebra: the description and hyperparameters a kernel encodes to, written out by
% hand; the printed formula; values set back; the kernels that cannot be built.

%!test
%! ## Sums and products flatten, a number times a kernel is a fixed scale, a "scale" times a
%! ## kernel a free one, the noise term goes last wherever it stands, options are the leaf's
%! ## second entry.
%! m12 = @(varargin) mgp_kernel ("matern12", varargin{:});
%! m32 = @(varargin) mgp_kernel ("matern32", varargin{:});
%! cases = {
%!   mgp_kernel("matern52", 50, 10) + mgp_kernel("periodic", 1, 1, 5) * m32(100, 1, "fixed", "variance") + mgp_kernel("noise", 0.1), ...
%!     [100; 2; 3; 0; 101; 2; 7; 0; 2; 0], [50; 10; 1; 1; 5; 100; 1; 0.1], [1; 1; 1; 1; 1; 1; 0; 1]
%!   2 * (m12(1, 2) + mgp_kernel("cosine", 3, 4)), ...
%!     [102; 0; 100; 2; 1; 0; 9; 0], [2; 1; 2; 3; 4; NaN], [0; 1; 1; 1; 1; 1]
%!   mgp_kernel("scale", 3) * mgp_kernel("sqexp", 1, 1, "order", 6), ...
%!     [102; 0; 5; 6], [3; 1; 1; NaN], [1; 1; 1; 1]
%!   (m12(1, 1) + m32(2, 2)) + mgp_kernel("constant", 1), ...
%!     [100; 3; 1; 0; 2; 0; 10; 0], [1; 1; 2; 2; 1; NaN], true(6, 1)
%!   m12(1, 1) * (mgp_kernel("cosine", 2, 1) * mgp_kernel("ratquad", 1, 1, 2, "terms", 3)), ...
%!     [101; 3; 1; 0; 9; 0; 6; 3], [1; 1; 2; 1; 1; 1; 2; NaN], true(8, 1)
%!   mgp_kernel("linear", 1, 0.5) + m12(1, 1) + mgp_kernel("noise", 0.2, "fixed", true) + m32(), ...
%!     [100; 3; 11; 0; 1; 0; 2; 0], [1; 0.5; 1; 1; NaN; NaN; 0.2], [1; 1; 1; 1; 1; 1; 0]
%!   m32(3, 4, "fixed", "ell") + mgp_kernel("noise"), [2; 0], [3; 4; NaN], [0; 1; 1]
%!   mgp_kernel("oscillator", 2, 5, 1) * mgp_kernel("periodic", 7, 1, 1, "harmonics", 4) * 0.5, ...
%!     [102; 0; 101; 2; 8; 0; 7; 4], [0.5; 2; 5; 1; 7; 1; 1; NaN], [0; 1; 1; 1; 1; 1; 1; 1]
%! };
%! for i = 1:rows (cases)
%!   [model, theta, free] = mgp_model_vector (cases{i, 1});
%!   assert (model, cases{i, 2});
%!   assert (theta, cases{i, 3});
%!   assert (free, logical (cases{i, 4}));
%! endfor

%!test
%! ## Names, bounds and what each hyperparameter is; a leaf occurring twice is numbered.
%! k = mgp_kernel ("matern12", 1, 2, "lower", [0.5, NaN], "upper", [10, NaN]) ...
%!     + mgp_kernel ("matern12", 3, 4) * mgp_kernel ("periodic", 5, 1, 1);
%! [~, ~, ~, lo, up, names, kinds] = mgp_model_vector (k);
%! assert (names', {"matern12_1.ell", "matern12_1.s2", "matern12_2.ell", "matern12_2.s2", ...
%!                  "periodic.period", "periodic.ell", "periodic.s2", "noise"});
%! assert (kinds', {"ell", "s2", "ell", "s2", "period", "pell", "s2", "noise"});
%! assert (lo, [0.5; NaN(7, 1)]);
%! assert (up, [10; NaN(7, 1)]);

%!test
%! ## The formula: values named, fixed ones and bounds marked, unset ones as ?, parentheses
%! ## where a sum is a factor, options after the name; display names the variable.
%! k = mgp_kernel ("matern52", 50, 10) + mgp_kernel ("periodic", 1, 1, 5, "harmonics", 3) ...
%!     * mgp_kernel ("matern32", 100, 1, "fixed", "variance") + mgp_kernel ("noise", 0.1);
%! assert (strtrim (evalc ("disp (k)")), ["matern52(ell = 50, s2 = 10) + periodic[harmonics 3](period = 1, ", ...
%!         "ell = 1, s2 = 5) * matern32(ell = 100, s2 = 1 fixed) + noise(s2 = 0.1)"]);
%! k2 = 2.5 * (mgp_kernel ("cosine", 3) + mgp_kernel ("constant", 1, "upper", 4)) ...
%!      * mgp_kernel ("matern12", 1, 1) + mgp_kernel ("scale", 2) * mgp_kernel ("sqexp", 1, 1);
%! assert (mgp_formula (k2), ["2.5 * (cosine(period = 3, s2 = ?) + constant(s2 = 1 in [default, 4])) ", ...
%!         "* matern12(ell = 1, s2 = 1) + scale(c = 2) * sqexp(ell = 1, s2 = 1)"]);
%! text = evalc ("k2");
%! assert (strncmp (text, "k2 =", 4));
%! assert (! isempty (strfind (text, mgp_formula (k2))));

%!error <linear kernel cannot be a factor> mgp_kernel ("linear", 1, 1) * mgp_kernel ("matern12", 1, 1)
%!error <linear kernel cannot be a factor> mgp_kernel ("matern12") * (mgp_kernel ("linear") + mgp_kernel ("constant"))

%!test
%! ## Values set back from a vector in mgp_model_vector's order; a kernel without a noise
%! ## term gains one; option names and kernel names in any case.
%! k = mgp_kernel ("Matern32", NaN, 2, "FIXED", "Variance") * mgp_kernel ("cosine") ...
%!     + mgp_kernel ("constant");
%! [model, theta, free] = mgp_model_vector (k);
%! assert (free, [true; false; true; true; true; true]);
%! t = [10; 2; 3; 4; 5; 0.1];
%! k2 = mgp_set_values (k, t);
%! [model2, theta2, free2] = mgp_model_vector (k2);
%! assert (model2, model); assert (theta2, t); assert (free2, free);
%! assert (mgp_has_noise (k2) && ! mgp_has_noise (k));
%! k3 = mgp_set_values (k2, 2 * t);
%! [~, theta3] = mgp_model_vector (k3);
%! assert (theta3, 2 * t);
%! assert (mgp_formula (mgp_set_values (k, [t(1:end-1); NaN])), ...
%!         "matern32(ell = 10, s2 = 2 fixed) * cosine(period = 3, s2 = 4) + constant(s2 = 5)");

%!error <at most one noise term> mgp_kernel ("matern12") + mgp_kernel ("noise") + mgp_kernel ("noise", 1)
%!error <only be added> mgp_kernel ("noise") * mgp_kernel ("matern12")
%!error <only be added> 2 * (mgp_kernel ("noise") + mgp_kernel ("matern12"))
%!error <unknown kernel "matern42"> mgp_kernel ("matern42")
%!error <takes 2 values> mgp_kernel ("matern12", 1, 2, 3)
%!error <unknown option "bound"> mgp_kernel ("matern12", 1, 2, "bound", 3)
%!error <no hyperparameter "period"> mgp_kernel ("matern12", 1, 2, "fixed", "period")
%!error <positive and finite> mgp_kernel ("matern12", -1)
%!error <takes no "harmonics"> mgp_kernel ("cosine", 1, 1, "harmonics", 3)
%!error <needs 2 values> mgp_kernel ("matern12", 1, 1, "lower", 1)
%!error <lower bounds must not exceed> mgp_kernel ("matern12", 1, 1, "lower", [2 1], "upper", [1 1])
%!error <not another scale> mgp_kernel ("scale", 1) * mgp_kernel ("scale", 2)
%!error <positive finite number> -1 * mgp_kernel ("matern12")
%!error <a part besides the noise> mgp_model_vector (mgp_kernel ("noise", 1))
%!error <needs 3 values> mgp_set_values (mgp_kernel ("matern12"), [1; 2])

%!test
%! ## The approximation orders mgp_kernel takes are those the engine builds: each kernel's
%! ## lowest and highest order run, and one past either end is refused by mgp_kernel and by the
%! ## engine itself (its own description, no toolbox in between).
%! x = (1:30)'; y = sin (x / 3);
%! cases = {"sqexp", 5, {2, 1}, "order"; "ratquad", 6, {2, 1, 1}, "terms"; ...
%!          "periodic", 7, {7, 1, 1}, "harmonics"};
%! for i = 1:rows (cases)
%!   [name, code, values, opt] = cases{i, :};
%!   try
%!     mgp_kernel (name, values{:}, opt, -1);
%!     error ("%s: an order of -1 was accepted", name);
%!   catch err
%!     range = str2double (regexp (err.message, "from (\\d+) to (\\d+)", "tokens", "once"));
%!   end_try_catch
%!   assert (numel (range), 2, err.message);
%!   range = range(:)';
%!   for n = range
%!     assert (isfinite (mgp_evidence (x, y, mgp_kernel (name, values{:}, opt, n), 0.1)));
%!   endfor
%!   for n = [range(1) - 1, range(2) + 1]
%!     if (n == 0)
%!       continue;                           # 0 is the default order
%!     endif
%!     msg = mgp_test_error_message (@() mgp_kernel (name, values{:}, opt, n));
%!     assert (! isempty (strfind (msg, sprintf ('"%s" must be', opt))), msg);
%!     msg = mgp_test_error_message (@() markov_model_evidence ([code; n], [values{:}, 0.1]', x, y, []));
%!     assert (! isempty (strfind (msg, "is not a model")), sprintf ("%s %d: %s", name, n, msg));
%!   endfor
%! endfor

%!test
%! ## A kernel is one tree: brackets that would make an array of kernels are refused with the
%! ## reason (in Octave as a warning beside the host's own 'method failed'), a cell holds many.
%! k = mgp_kernel ("matern12", 1, 1);
%! assert (mgp_formula ([k]), mgp_formula (k));
%! for c = {@() [k, k], @() [k; 2 * k], @() cat (2, k, k), @() horzcat (k, k)}
%!   msg = "";
%!   lastwarn ("");
%!   evalc ("try, c{1} (); catch err, msg = err.message; end_try_catch");
%!   assert (! isempty (msg), func2str (c{1}));
%!   assert (! isempty (strfind ([msg, lastwarn()], "kernels do not form arrays")), msg);
%! endfor
%! ks = {k, 2 * k};
%! assert (mgp_formula (ks{2}), "2 * matern12(ell = 1, s2 = 1)");

%!test
%! ## Shown, the kernel reads as its algebra with its values as given, inside a struct or a
%! ## cell too (where Octave lists public properties rather than calling disp), never as an
%! ## empty object.
%! short = mgp_kernel ("matern52", 3, 2) + mgp_kernel ("noise", 0.1);
%! long = mgp_kernel ("sqexp", 52.2, 2047.9) + mgp_kernel ("periodic", 1, 1.44, 7.74, ...
%!        "fixed", "period", "harmonics", 5) * mgp_kernel ("matern32", NaN, 1, "fixed", "variance") ...
%!        + mgp_kernel ("matern12", NaN, NaN, "upper", [1, NaN]) + mgp_kernel ("noise");
%! text = ["sqexp(ell = 52.2, s2 = 2047.9) + periodic[harmonics 5](period = 1 fixed, ell = 1.44, ", ...
%!         "s2 = 7.74) * matern32(ell = ?, s2 = 1 fixed) + matern12(ell = ? in [default, 1], s2 = ?) ", ...
%!         "+ noise(s2 = ?)"];
%! assert (evalc ("long"), ["long =\n\n  ", text, "\n\n"]);
%! s.k = short;
%! c = {long};
%! assert (! isempty (strfind (evalc ("s"), "matern52(ell = 3, s2 = 2) + noise(s2 = 0.1)")));
%! assert (! isempty (strfind (evalc ("c"), text)));
%! assert (short.formula, mgp_formula (short));
