% The toolbox checks every argument and option before any work: a bad one ends in a message
% prefixed by the function's name that names the argument in the user's terms (never a
% command's argument number or a host type error), and leaves the toolbox working.

%!shared x, y, xs, h
%! rand ("seed", 5); randn ("seed", 5);
%! x = sort (10 * rand (40, 1)); y = sin (x) + 0.1 * randn (40, 1);
%! xs = (0:0.5:10)'; h = log ([1.2; 0.9; 0.02]);

%!function check_rejected (cases, valid)
%! ## cases: rows {call, pattern}; call must fail with a message matching pattern, start with the
%! ## name of the function called, and hold no argument number. After each, the valid call of
%! ## that function must still give the result it gave before.
%! reference = struct ();
%! for name = fieldnames (valid)'
%!   reference.(name{1}) = valid.(name{1}) ();
%! endfor
%! for k = 1:rows (cases)
%!   [call, pattern] = cases{k, :};
%!   name = regexp (func2str (call), "mgp_\\w+", "match", "once");
%!   msg = ""; id = "";
%!   try
%!     call ();
%!   catch err
%!     msg = err.message; id = err.identifier;
%!   end_try_catch
%!   assert (! isempty (msg), sprintf ("case %d (%s) was accepted", k, func2str (call)));
%!   assert (strncmp (msg, [name ": "], numel (name) + 2), sprintf ("case %d: %s", k, msg));
%!   ## (Octave's nthargout raises a caught error again without its identifier; a call with
%!   ## more arguments than the function declares is the host's own error.)
%!   assert (! isempty (regexp (id, ["^markovgp:" name ":\\w+$"], "once")) ...
%!           || ! isempty (strfind (func2str (call), "nthargout")) ...
%!           || strcmp (id, "Octave:invalid-fun-call"), ...
%!           sprintf ("case %d: identifier \"%s\" of %s", k, id, msg));
%!   assert (! isempty (regexp (msg, pattern, "once")), sprintf ("case %d: %s", k, msg));
%!   assert (isempty (regexp (msg, "argument \\d|markov_model_|octave_|binary operator|out of bound", "once")), ...
%!           sprintf ("case %d: %s", k, msg));
%!   if (isfield (valid, name))
%!     assert (isequal (valid.(name) (), reference.(name)), sprintf ("case %d: %s", k, name));
%!   endif
%! endfor
%!endfunction

%!function r = fit_hyp (x, y)
%! [r, ~, info] = mgp_fit (x, y, 3/2, [], "maxiter", 5);
%!endfunction

%!function r = demo_fits (file)
%! evalc ('r = mgp_demo ("rows", 120, "nu", 1/2, "output", file);');
%! r = [r.fits.nlml];
%! delete (file);
%!endfunction

%!test
%! m = mgp_matern (1/2, x, 1, 1);
%! cases = {
%!   ## mgp_matern: numbers given as text, cells, single, out of range; its one option
%!   @() mgp_matern (3/2, x, '1', 1),                   "lambda must be a finite positive number, not the text '1'"
%!   @() mgp_matern (3/2, x, 1, "2"),                   "sigvar must be a finite positive number"
%!   @() mgp_matern (3/2, x, single (1), 1),            "lambda must be .*single"
%!   @() mgp_matern (3/2, x, 1, int32 (1)),             "sigvar must be .*int32"
%!   @() mgp_matern (3/2, x, Inf, 1),                   "lambda must be a finite positive number, not Inf"
%!   @() mgp_matern (3/2, x, [1 2], 1),                 "lambda must be .*1 x 2 array"
%!   @() mgp_matern (3/2, x, 1 + 2i, 1),                "lambda must be .*complex"
%!   @() mgp_matern (5/2, x, 1e300, 1),                 "model that overflows"
%!   @() mgp_matern (3/2, "abcd", 1, 1),                "x must be a vector of real doubles, not the text 'abcd'"
%!   @() mgp_matern (3/2, x > 5, 1, 1),                 "x must be .*logical"
%!   @() mgp_matern (3/2, sparse (x), 1, 1),            "x must be .*sparse"
%!   @() mgp_matern (3/2, [x, x], 1, 1),                "x must be a vector"
%!   @() mgp_matern (3/2, [-1e308; 1e308], 1, 1),       "gaps .* overflow"
%!   @() mgp_matern ({3/2}, x, 1, 1),                   "nu must be 1/2, 3/2 or 5/2, not a 1 x 1 cell"
%!   @() mgp_matern (true, x, 1, 1),                    "nu must be 1/2, 3/2 or 5/2, not the logical"
%!   @() mgp_matern ("3/2", x, 1, 1),                   "nu must be 1/2, 3/2 or 5/2, not the text"
%!   @() mgp_matern (3/2, x, 1, 1, "derivative", 0),    'unknown option "derivative"'
%!   @() mgp_matern (3/2, x, 1, 1, "derivatives", "no"), "derivatives must be true or false"
%!   @() mgp_matern (3/2, x, 1, 1, "derivatives"),      "name, value pairs"
%!   ## mgp_fit: the data, the start, the options
%!   @() mgp_fit ("abcde", (1:5)', 3/2),                "x must be a vector of real doubles, not the text"
%!   @() mgp_fit (x, num2cell (y), 3/2),                "y must be a vector of real doubles, not a 40 x 1 cell"
%!   @() mgp_fit (x, single (y), 3/2),                  "y must be .*single"
%!   @() mgp_fit (x, 1e200 * y, 3/2),                   "cannot form a default start from y: its variance overflows"
%!   @() mgp_fit (x, 1e200 * y, 3/2, h),                "cannot form the default bounds from y"
%!   @() mgp_fit (x, zeros (40, 1), 3/2),               "cannot form a default start from y: y is all zeros"
%!   @() mgp_fit ([0; 1e-310], [1; 2], 3/2),            "cannot form a default start from x"
%!   @() mgp_fit ([-1e308; 1e308], [1; 2], 3/2),        "range of x overflows"
%!   @() mgp_fit (x, y, 3/2, "display", "iter"),        "hyp0 comes before the options"
%!   @() mgp_fit (x, y, 3/2, {}),                       "hyp0 must hold 3 finite log-hyperparameters"
%!   @() mgp_fit (x, y, 3/2, [800; 0; 0]),              "hyp0 .* between -700 and 700"
%!   @() mgp_fit (x, y, 3/2, [], "gtol", 'x'),          "gtol must be a finite positive number, not the text 'x'"
%!   @() mgp_fit (x, y, 3/2, [], "gtol", Inf),          "gtol must be a finite positive number, not Inf"
%!   @() mgp_fit (x, y, 3/2, [], "gtol", NaN),          "gtol must be a finite positive number, not NaN"
%!   @() mgp_fit (x, y, 3/2, [], "gtol", 0),            "gtol must be a finite positive number, not 0"
%!   @() mgp_fit (x, y, 3/2, [], "maxiter", 0),         "maxiter must be a positive whole number"
%!   @() mgp_fit (x, y, 3/2, [], "maxiter", 2.5),       "maxiter must be a positive whole number"
%!   @() mgp_fit (x, y, 3/2, [], "maxiter", Inf),       "maxiter must be a positive whole number"
%!   @() mgp_fit (x, y, 3/2, [], "Display", "loud"),    'display must be "off" or "iter"'
%!   @() mgp_fit (x, y, 3/2, [], "lower", [1 2]),       "lower must hold 3 bounds"
%!   @() mgp_fit (x, y, 3/2, [], "upper", [1; NaN; 1]), "upper must hold 3 bounds"
%!   @() mgp_fit (x, y, 3/2, [], "upper", "abc"),       "upper must hold 3 bounds"
%!   @() mgp_fit (x, y, 3/2, [], "tolerance", 1),       'unknown option "tolerance"'
%!   @() mgp_fit (x, y, 3/2, [], 3, 1),                 "expected an option name, not 3"
%!   @() mgp_fit (x, y, 3/2, [], "gtol"),               "name, value pairs"
%!   ## mgp_predict and mgp_sample: the test inputs, the count and the seed
%!   @() mgp_predict (x, y, {1, 2}, 3/2, h),            "xs must be a vector of real doubles, not a 1 x 2 cell"
%!   @() mgp_predict (x, y, "abc", 3/2, h),             "xs must be a vector of real doubles"
%!   @() mgp_predict (x, y, [1e308; -1e308], 3/2, h),   "range of x and xs together overflows"
%!   @() mgp_predict (int8 (x), y, xs, 3/2, h),         "x must be .*int8"
%!   @() mgp_predict (x, y, xs, 3/2, "abc"),            "hyp must hold 3 finite log-hyperparameters"
%!   @() mgp_predict (x, y, xs, 5/2, [600; 0; 0]),      "Matern model overflows"
%!   @() mgp_sample (x, y, xs, 3/2, h, '3', 1),         "S must be a non-negative whole number below 2\\^31, not the text '3'"
%!   @() mgp_sample (x, y, xs, 3/2, h, -1, 1),          "S must be a non-negative whole number"
%!   @() mgp_sample (x, y, xs, 3/2, h, 2^31, 1),        "S must be a non-negative whole number"
%!   @() mgp_sample (x, y, xs, 3/2, h, {2}, 1),         "S must be a non-negative whole number"
%!   @() mgp_sample (x, y, xs, 3/2, h, 2, 'a'),         "seed must be a non-negative whole number below 2\\^63, not the text 'a'"
%!   @() mgp_sample (x, y, xs, 3/2, h, 2, 1e300),       "seed must be a non-negative whole number below 2\\^63, not 1e\\+300"
%!   @() mgp_sample (x, y, xs, 3/2, h, 2, 2^63),        "seed must be a non-negative whole number"
%!   @() mgp_sample (x, y, xs, 3/2, h, 2, -1),          "seed must be a non-negative whole number"
%!   @() mgp_sample (x, y, xs, 3/2, h, 2, 3.9),         "seed must be a non-negative whole number"
%!   @() mgp_sample (x, y, xs, 3/2, h, 2, NaN),         "seed must be a non-negative whole number"
%!   @() mgp_sample (x, y, xs, 3/2, h, 2, uint32 (1)),  "seed must be .*uint32"
%!   ## mgp_demo's options (all rejected before the data are read)
%!   @() mgp_demo ("rows", [10 20]),                    "rows must be a whole number from 50 .*1 x 2 array"
%!   @() mgp_demo ("rows", 0),                          "rows must be a whole number from 50 .*not 0"
%!   @() mgp_demo ("rows", 1),                          "rows must be a whole number from 50"
%!   @() mgp_demo ("rows", Inf),                        "rows must be a whole number from 50"
%!   @() mgp_demo ("forecast", -1),                     "forecast must be a non-negative whole number"
%!   @() mgp_demo ("forecast", "3"),                    "forecast must be a non-negative whole number"
%!   @() mgp_demo ("nu", {1/2}),                        "nu must list smoothnesses 1/2, 3/2 or 5/2"
%!   @() mgp_demo ("nu", [1/2, 2]),                     "nu must list smoothnesses"
%!   @() mgp_demo ("output", 3),                        "output must be a file name, not 3"
%!   @() mgp_demo ("colour", 1),                        'unknown option "colour"'
%!   @() mgp_demo ("rows"),                             "name, value pairs"
%!   ## the derivative records and the data file
%!   @() mgp_em_records (3),                            "model must be a model from mgp_matern, not 3"
%!   @() mgp_projected_records (struct ("V", 1)),       "model must be a model from mgp_matern"
%!   @() mgp_projected_records (m, "ab"),               "dgap must be a real double matrix"
%!   @() mgp_projected_records (m, NaN (39, 1)),        "dgap must be finite"
%!   @() mgp_co2 (3),                                   "file must be a file name, not 3"
%! };
%! valid = struct ( ...
%!   "mgp_matern", @() mgp_matern (3/2, x, 1, 2), ...
%!   "mgp_fit", @() fit_hyp (x, y), ...
%!   "mgp_predict", @() mgp_predict (x, y, xs, 3/2, h), ...
%!   "mgp_sample", @() mgp_sample (x, y, xs, 3/2, h, 2, 7), ...
%!   "mgp_em_records", @() mgp_em_records (m), ...
%!   "mgp_projected_records", @() mgp_projected_records (m));
%! check_rejected (cases, valid);
%! ## The demo still runs to its plot after its rejected options.
%! assert (isfinite (demo_fits ([tempname() ".png"])));

%!test
%! ## The kernel forms: options out of range, a kernel the engine cannot build, and nested
%! ## cells of series, each in the terms of the function called (the kernel's option or the
%! ## toolbox's argument, never the engine's).
%! k = mgp_kernel ("matern32", 1, 1) + mgp_kernel ("noise", 0.1);
%! wide = mgp_kernel ("periodic", 1, 1, 1, "harmonics", 127) * mgp_kernel ("matern32", 1, 1);
%! alone = mgp_kernel ("scale", 2);
%! cases = {
%!   ## mgp_kernel: an option of another kernel, orders outside the kernel's range
%!   @() mgp_kernel ("sqexp", 1, 1, "harmonics", 4),        'sqexp takes no "harmonics" \(its approximation option is "order"\)'
%!   @() mgp_kernel ("periodic", 1, 1, 1, "terms", 4),      'periodic takes no "terms"'
%!   @() mgp_kernel ("matern32", 1, 1, "order", 4),         'matern32 takes no "order"'
%!   @() mgp_kernel ("sqexp", 1, 1, "order", 21),           'sqexp: "order" must be a whole number from 2 to 20 \(0: chosen automatically\), not 21'
%!   @() mgp_kernel ("sqexp", 1, 1, "order", 1),            '"order" must be a whole number from 2 to 20'
%!   @() mgp_kernel ("ratquad", 1, 1, 1, "terms", 21),      'ratquad: "terms" must be a whole number from 2 to 20'
%!   @() mgp_kernel ("ratquad", 1, 1, 1, "terms", 1),       'ratquad: "terms" must be a whole number from 2 to 20'
%!   @() mgp_kernel ("periodic", 1, 1, 1, "harmonics", 1e9), 'periodic: "harmonics" must be a whole number from 1 to \d+ .*not 1000000000'
%!   @() mgp_kernel ("periodic", 1, 1, 1, "harmonics", Inf), '"harmonics" must be a whole number .*not Inf'
%!   @() mgp_kernel ("periodic", 1, 1, 1, "harmonics", NaN), '"harmonics" must be a whole number .*not NaN'
%!   @() mgp_kernel ("periodic", 1, 1, 1, "harmonics", 2.5), '"harmonics" must be a whole number'
%!   @() mgp_kernel ("matern12", 1, 1, "lower", [-1 NaN]),  '"lower" must hold bounds >= 0'
%!   @() mgp_kernel ("matern12", 1, 1, "lower", [Inf NaN]), '"lower" must hold bounds >= 0'
%!   ## mgp_kernel: products and sums with what is not a kernel
%!   @() true * mgp_kernel ("matern12"),                     "multiplied by a kernel or scaled by a positive finite number, not the logical value 1"
%!   @() mgp_kernel ("matern12") * [1 2],                    "scaled by a positive finite number, not a 1 x 2 array"
%!   @() mgp_kernel ("matern12") .* "a",                     "scaled by a positive finite number, not the text 'a'"
%!   @() mgp_kernel ("matern12") + 1,                        "can only be added to a kernel, not 1"
%!   @() mgp_kernel ("matern12") - mgp_kernel ("matern32"), "k1 - k2: kernels combine only by \\+ and \\*"
%!   @() -mgp_kernel ("matern12"),                          "-k: kernels combine only by"
%!   @() mgp_kernel ("matern12") / 2,                       "k / c: .*\\(1 / c\\) \\* k"
%!   @() mgp_kernel ("matern12") .^ 2,                      "k \\^ n: .*k \\* k"
%!   @() mgp_kernel ("matern12", 1, 1, "fixed", NaN),       '"fixed" takes hyperparameter names, "all" or true, not NaN'
%!   ## a scale alone, and a state too large for the engine, wherever a kernel is used
%!   @() mgp_evidence (x, y, alone, 0.1),                   'a "scale" alone is not a kernel'
%!   @() mgp_evidence (x, y, wide, 0.1),                    "the kernel cannot be built: the model's state has more than 256 dimensions"
%!   @() mgp_evidence (x, y, mgp_kernel ("periodic", 1, 1e-200, 1), 0.1), "a value of the kernel is out of range: periodic: the length-scale is too small"
%!   @() mgp_fit (x, y, alone),                             '"scale" multiplies a kernel'
%!   @() mgp_fit (x, y, wide),                              "the kernel cannot be built: .*256 dimensions"
%!   @() mgp_predict (x, y, xs, alone),                     'a "scale" alone is not a kernel'
%!   @() mgp_predict (x, y, xs, wide + mgp_kernel ("noise", 1)), "the kernel cannot be built: .*256 dimensions"
%!   @() mgp_sample (x, y, xs, wide + mgp_kernel ("noise", 1), 2, 1), "the kernel cannot be built: .*256 dimensions"
%!   ## mgp_fit on a kernel: counts, seeds, tolerances and flags that are not what they must be
%!   @() mgp_fit (x, y, k, "restarts", Inf),                "restarts must be a non-negative whole number below 2\\^31, not Inf"
%!   @() mgp_fit (x, y, k, "restarts", 1.5),                "restarts must be a non-negative whole number"
%!   @() mgp_fit (x, y, k, "seed", Inf),                    "seed must be a non-negative whole number below 2\\^63, not Inf"
%!   @() mgp_fit (x, y, k, "seed", -1),                     "seed must be a non-negative whole number"
%!   @() mgp_fit (x, y, k, "maxiter", Inf),                 "maxiter must be a non-negative whole number"
%!   @() mgp_fit (x, y, k, "gtol", 0),                      "gtol must be a finite positive number, not 0"
%!   @() mgp_fit (x, y, k, "gtol", NaN),                    "gtol must be a finite positive number, not NaN"
%!   @() mgp_fit (x, y, k, "display", NaN),                 'display must be "off" or "iter" \(or true or false\), not NaN'
%!   @() mgp_fit (x, y, k, "display", 2),                   'display must be "off" or "iter"'
%!   ## many series: a cell inside the cell of series
%!   @() mgp_fit ({x, {x}}, {y, {y}}, k),                   "series 2 of x is a cell: each series is one vector"
%!   @() mgp_fit ({x, x}, {y, {y}}, k),                     "series 2 of y is a cell"
%!   @() mgp_predict ({{x}}, {y}, xs, k),                   "series 1 of x is a cell"
%!   ## the demo's output, refused before the fit
%!   @() mgp_demo ("output", tempdir ()),                   "output .* is a folder"
%! };
%! valid = struct ( ...
%!   "mgp_evidence", @() mgp_evidence (x, y, k), ...
%!   "mgp_predict", @() mgp_predict (x, y, xs, k), ...
%!   "mgp_sample", @() mgp_sample (x, y, xs, k, 2, 7));
%! check_rejected (cases, valid);

%!test
%! ## Too few or too many arguments or outputs: the function called says so itself, with its
%! ## usage, before any command is reached (never a command's fixed message, an undefined
%! ## variable or a function of the same name as an output).
%! k = mgp_kernel ("matern32", 1, 1) + mgp_kernel ("noise", 0.1);
%! m = mgp_matern (1/2, x, 1, 1);
%! cases = {
%!   @() mgp_fit (),                                         "usage: \\[k, nlml, info\\] = mgp_fit \\(x, y, k"
%!   @() mgp_fit (x, y),                                     "usage: .* or \\[hyp, nlml, info\\] = mgp_fit \\(x, y, nu"
%!   @() mgp_fit ({x}, {y}),                                 "usage: "
%!   @() nthargout (4, @mgp_fit, x, y, 3/2),                 "fourth output, run, reports a fit of many series"
%!   @() nthargout (4, @mgp_fit, x, y, k),                   "fourth output, run, reports a fit of many series"
%!   @() nthargout (5, @mgp_fit, {x}, {y}, k),               "called with too many outputs"
%!   @() mgp_predict (x, y, xs),                             "usage: \\[mu, s2, nlml, C\\] = mgp_predict \\(x, y, xs, k"
%!   @() mgp_predict (x, y, xs, 3/2),                        "or \\[mu, s2, nlml\\] = mgp_predict \\(x, y, xs, nu, hyp\\)"
%!   @() mgp_predict (x, y, xs, 3/2, h, 1),                  "usage: "
%!   @() nthargout (4, @mgp_predict, x, y, xs, 3/2, h),      "Matern form gives three outputs"
%!   @() nthargout (4, @mgp_predict, x, y, xs, k),           'ask for it with "covariance", true'
%!   @() mgp_sample (x, y, xs),                              "usage: \\[F, Fx\\] = mgp_sample \\(x, y, xs, k, S, seed"
%!   @() mgp_sample (x, y, xs, 3/2, h),                      "or \\[F, Fx\\] = mgp_sample \\(x, y, xs, nu, hyp, S, seed\\)"
%!   @() mgp_sample (x, y, xs, 3/2, h, 1, 1, 1),             "usage: "
%!   @() mgp_sample (x, y, xs, k),                           "usage: \\[F, Fx\\] = mgp_sample \\(x, y, xs, k, S, seed"
%!   @() nthargout (3, @mgp_sample, x, y, xs, 3/2, h, 1),    "called with too many outputs"
%!   @() mgp_evidence (x, y),                                "usage: \\[nle, grad, names\\] = mgp_evidence \\(x, y, k"
%!   @() mgp_plot (x, y, xs),                                "usage: h = mgp_plot \\(x, y, xs, k"
%!   @() mgp_matern (3/2, x, 1),                             "usage: model = mgp_matern \\(nu, x, lambda, sigvar"
%!   @() mgp_em_records (),                                  "usage: records = mgp_em_records \\(model\\)"
%!   @() mgp_em_records (m, 2),                              "called with too many inputs"
%!   @() mgp_projected_records (),                           "usage: \\[dV, dModel\\] = mgp_projected_records \\(model, dgap\\)"
%!   @() mgp_projected_records (m, zeros (39, 0), 3),        "called with too many inputs"
%!   @() mgp_set_values (k),                                 "usage: k = mgp_set_values \\(k, theta\\)"
%!   @() mgp_set_values (k, [1; 1; 0.1], 3),                 "called with too many inputs"
%!   @() mgp_co2 ("a", "b"),                                 "called with too many inputs"
%!   @() nthargout (4, @mgp_co2),                            "called with too many outputs"
%!   @() mgp_demo ("rows"),                                  "name, value pairs"
%! };
%! check_rejected (cases, struct ("mgp_fit", @() fit_hyp (x, y)));

%!test
%! ## Option names without regard to case, values as text of either case; counts as whole
%! ## doubles; a seed is whole and only its low 32 bits seed the stream, as the command takes it.
%! [h1, n1] = mgp_fit (x, y, 5/2, [], "maxiter", 40);
%! text = evalc ('[h2, n2] = mgp_fit (x, y, 5/2, [], "MaxIter", 40, "DISPLAY", "Iter");');
%! assert (h2, h1); assert (n2, n1);
%! assert (! isempty (strfind (text, "-log evidence")));
%! assert (isequal (mgp_matern (1/2, x, 1, 1, "Derivatives", false), ...
%!                  mgp_matern (1/2, x, 1, 1, "derivatives", 0)));
%! assert (mgp_sample (x, y, xs, 1/2, h, 2, 2^32 + 7), mgp_sample (x, y, xs, 1/2, h, 2, 7));
%! assert (size (mgp_sample (x, y, xs, 1/2, h, 2, 2^63 - 1024)), [2, numel(xs)]);

%!test
%! ## converged means the gradient test passed: a fit with the default tolerance converges; one
%! ## asked for a gradient below what rounding allows stops without reporting convergence.
%! [hd, nd, info] = mgp_fit (x, y, 3/2);
%! assert (info.converged);
%! [ht, nt, info] = mgp_fit (x, y, 3/2, [], "gtol", 1e-30);
%! assert (! info.converged);
%! assert (! isempty (strfind (info.message, "gradient above tolerance")));
%! assert (nt, nd, 1e-9 * abs (nd));
