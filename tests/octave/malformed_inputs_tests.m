% Malformed calls of every command in one session of the host: each must end with a clear error
% message (one of the four fixed ones, or one naming the offending argument), nothing may bring
% the host down, and a valid call of the same command works afterwards.
%
% Two batteries per command: a sweep that swaps every argument in turn for arrays of the wrong
% kind (sparse, complex, single, integer, logical, text, cell, structure, empty) and cells for
% short or broken ones, and a table of command-specific cases with the message they must give.
% Commands that are not built are skipped.

%!function [args, nout, unread, optional] = valid_call (name)
%!  ## A valid call of the command: its arguments, its output count, the argument positions
%!  ## whose type the command does not examine (they may be swapped without an error), and those
%!  ## that may also be given as [].
%!  x = [0.3; 1.1; 1.7; 2.9]; y = [0.2; -0.4; 0.1; 0.5]; xs = [0.5; 2.0];
%!  hyp = [0.1; -0.2; log(0.3)];
%!  model = mgp_matern (3/2, x, 1.3, 0.8);
%!  V = model.V; Phi = model.Phi; Q = model.Q;
%!  merged = mgp_matern (3/2, sort ([x; xs]), 1.3, 0.8);
%!  unread = []; optional = [];
%!  switch (name)
%!    case "markov_evidence"
%!      args = {hyp, x, y, V, Phi, Q}; nout = 2; unread = 2;
%!    case "markov_evidence_terms"
%!      args = {[0; 0], [0.3; 0.2; 0.4; 0.3], x, y, V, Phi, Q}; nout = 3; unread = [1, 3];
%!    case "markov_smoother"
%!      args = {hyp, x, y, xs, merged.V, merged.Phi, merged.Q}; nout = 4;
%!    case "markov_smoother_pointnoise"
%!      args = {[0; 0], [0.3; 0.2; 0.4; 0.3], x, y, xs, merged.V, merged.Phi, merged.Q}; nout = 6;
%!      unread = 1;
%!    case {"markov_expect", "markov_expect_b"}
%!      args = {hyp, x, y, V, Phi, Q}; nout = 4; unread = 2;
%!    case {"markov_maximize", "markov_maximize_b"}
%!      n = numel (x); D = model.dim;
%!      means = num2cell (0.1 * (1:n) .* ones (D, n), 1)';
%!      covs = repmat ({0.5 * eye(D)}, n, 1);
%!      lags = repmat ({0.1 * eye(D)}, n - 1, 1);
%!      args = {hyp, x, y, means, covs, lags, V, Phi, Q, mgp_em_records(model)}; nout = 2;
%!      unread = 2;
%!    case "markov_path_sampler"
%!      args = {hyp, x, y, xs, merged.V, merged.Phi, merged.Q, 3, 11}; nout = 3;
%!      unread = [8, 9];  # any real numeric scalar
%!    case {"projected_evidence", "projected_evidence_b", "projected_evidence_c"}
%!      [dV, dModel] = mgp_projected_records (model, [diff(x), 2 * diff(x)]);
%!      args = {[0; 0; 0.3], x, y, V, Phi, Q, [0.1; 0], dV, dModel, [1; 2]}; nout = 5;
%!      unread = [2, 10];
%!    case "sum_sqexp_kernel"
%!      args = {[0.1; -0.3; 0.2; 0.4; -1], [x, 2 * x]}; nout = 1;
%!    case "temp"
%!      args = num2cell (1:6); nout = 0; unread = 1:6;
%!    case "markov_model_evidence"
%!      ## matern52 + cosine * matern32, a repeated input, a missing target, per-point variances.
%!      model = [100; 2; 3; 0; 101; 2; 9; 0; 2; 0];
%!      theta = [2; 1; 5; 0.5; 3; 0.8; 0.1];
%!      args = {model, theta, [0.3; 1.1; 1.1; 2.9], [0.2; NaN; 0.1; 0.5], [0.1; 0.2; 0; 0.3]};
%!      nout = 2; optional = 5;
%!    case "markov_model_posterior"
%!      ## The evidence's call, with unsorted test inputs (one on a training input), the
%!      ## derivative at one of them, and the whole function.
%!      model = [100; 2; 3; 0; 101; 2; 9; 0; 2; 0];
%!      theta = [2; 1; 5; 0.5; 3; 0.8; 0.1];
%!      args = {model, theta, [0.3; 1.1; 1.1; 2.9], [0.2; NaN; 0.1; 0.5], [0.1; 0.2; 0; 0.3], ...
%!              [2.0 0; 0.3 1; 3.5 0], []};
%!      nout = 3; optional = [5, 7];
%!    case "markov_model_sampler"
%!      ## The posterior's call with a repeated test input and three paths.
%!      model = [100; 2; 3; 0; 101; 2; 9; 0; 2; 0];
%!      theta = [2; 1; 5; 0.5; 3; 0.8; 0.1];
%!      args = {model, theta, [0.3; 1.1; 1.1; 2.9], [0.2; NaN; 0.1; 0.5], [0.1; 0.2; 0; 0.3], ...
%!              [2.0 0; 0.3 1; 3.5 0; 2.0 0], [], 3, 11};
%!      nout = 1; optional = [5, 7]; unread = [8, 9];  # S and seed: any real numeric scalar
%!  endswitch
%!endfunction

%!function out = call_command (name, nout, args)
%!  out = cell (1, nout);
%!  [out{:}] = feval (name, args{:});
%!endfunction

%!function c = with_first (c, e)
%!  c{1} = e;
%!endfunction

%!function swaps = broken_structures (s)
%!  ## A structure without its first field, one whose first field is of the wrong kind, an
%!  ## empty structure array and a structure without fields.
%!  f = fieldnames (s);
%!  swaps = {struct()};
%!  if (! isempty (f))
%!    swaps(end+1:end+4) = {rmfield(s, f{1}), setfield(s, f{1}, single (1)), ...
%!                          setfield(s, f{1}, {1}), s([])};
%!  endif
%!endfunction

%!function swaps = hostile (v)
%!  ## Arrays of the wrong kind in place of v.
%!  swaps = {[], {v}, struct("a", {v}), "abc"};
%!  if (isnumeric (v) && ! issparse (v) && ndims (v) == 2)
%!    d = double (v);
%!    swaps(end+1:end+5) = {sparse(d), d + 1i, single(d), int32(d), d != 0};
%!    swaps{end+1} = repmat ("a", size (d));
%!  endif
%!  if (iscell (v) && ! isempty (v))
%!    e = v{1};
%!    swaps(end+1:end+5) = {v(1:end-1), with_first(v, 1), with_first(v, []), ...
%!                          with_first(v, {e}), e};
%!    if (isnumeric (e))
%!      swaps(end+1:end+2) = {with_first(v, single (e)), with_first(v, sparse (double (e)))};
%!    endif
%!    if (isnumeric (e) && numel (e) > 1 && rows (e) == columns (e))
%!      ## A square entry's elements in the wrong shape (vectors are read by element count).
%!      swaps{end+1} = with_first (v, reshape (e, 1, []));
%!    endif
%!    if (isstruct (e))
%!      swaps = [swaps, cellfun(@(b) with_first (v, b), broken_structures (e), "UniformOutput", false)];
%!    endif
%!  endif
%!  if (isstruct (v))
%!    swaps = [swaps, broken_structures(v)];
%!  endif
%!endfunction

%!function ok = clear_message (msg, position)
%!  fixed = {"Incorrect number of arguments \\(should be \\d+\\)\\. Quitting\\.\\.\\.", ...
%!           "Check input argument sizes! Quitting\\.\\.\\.", ...
%!           "All vectors passed in must be column vectors! Quitting\\.\\.\\.", ...
%!           "Invalid number of output arguments \\(should be \\d+( to \\d+)?\\)\\. Quitting\\.\\.\\."};
%!  ## The host puts the command's name in front of the message.
%!  ok = any (cellfun (@(f) ! isempty (regexp (msg, ["^(\\w+: )?" f "$"], "once")), fixed));
%!  ok = ok || ! isempty (regexp (msg, sprintf ("\\(arguments? (\\d+ and )?%d\\)", position), "once"));
%!endfunction

%!function sweep (name)
%!  [args, nout, unread, optional] = valid_call (name);
%!  for p = 1:numel (args)
%!    swaps = hostile (args{p});
%!    for k = 1:numel (swaps)
%!      bad = args; bad{p} = swaps{k};
%!      accepted = false;
%!      try
%!        call_command (name, nout, bad);
%!        accepted = true;
%!      catch err
%!        assert (clear_message (err.message, p), ...
%!                sprintf ("%s: swap %d of argument %d: unclear message \"%s\"", name, k, p, err.message));
%!        assert (identified (err, name), ...
%!                sprintf ("%s: swap %d of argument %d: identifier \"%s\"", name, k, p, err.identifier));
%!      end_try_catch
%!      none = any (optional == p) && isnumeric (swaps{k}) && isequal (swaps{k}, []);
%!      assert (! accepted || any (unread == p) || none, ...
%!              sprintf ("%s: swap %d of argument %d was accepted", name, k, p));
%!    endfor
%!  endfor
%!  out = call_command (name, nout, args);
%!  assert (all (cellfun (@(o) all (isfinite (o(:))), out(cellfun (@isnumeric, out)))));
%!endfunction

%!function ok = identified (err, name)
%!  ## Every error of a command is markovgp:<command>:<what>.
%!  ok = ! isempty (regexp (err.identifier, ["^markovgp:" name ":\\w+$"], "once"));
%!endfunction

%!function battery (name, cases)
%!  ## cases: {message pattern, argument position, replacement} or {pattern, 0, full argument list}
%!  if (exist (name) != 3)
%!    return;
%!  endif
%!  sweep (name);
%!  [args, nout] = valid_call (name);
%!  for k = 1:rows (cases)
%!    bad = args;
%!    if (cases{k, 2} == 0)
%!      bad = cases{k, 3};
%!    else
%!      bad{cases{k, 2}} = cases{k, 3};
%!    endif
%!    accepted = false;
%!    try
%!      call_command (name, nout, bad);
%!      accepted = true;
%!    catch err
%!      assert (! isempty (regexp (err.message, cases{k, 1}, "once")), ...
%!              sprintf ("%s: case %d: \"%s\"", name, k, err.message));
%!      assert (identified (err, name), sprintf ("%s: case %d: identifier \"%s\"", name, k, ...
%!                                               err.identifier));
%!    end_try_catch
%!    assert (! accepted, sprintf ("%s: case %d was accepted", name, k));
%!  endfor
%!  out = call_command (name, nout, args);
%!  assert (numel (out), nout);
%!endfunction

%!test
%! args = valid_call ("markov_evidence"); Phi = args{5}; Q = args{6};
%! battery ("markov_evidence", {
%!   "V \\(argument 4\\)", 4, ones(2, 3);
%!   "V \\(argument 4\\)", 4, zeros(0, 0);
%!   "Phi \\(argument 5\\) must have at least 3 entries", 5, Phi(1:2);
%!   "Phi\\{2\\} \\(argument 5\\)", 5, {Phi{1}, ones(3), Phi{3}};
%!   "Q\\{3\\} \\(argument 6\\)", 6, {Q{1}, Q{2}, Q{3}(:, 1)};
%!   "Q \\(argument 6\\) must be a cell", 6, Q{1};
%!   "y \\(argument 3\\)", 3, int8([1; 2; 3; 4]);
%! });

%!test
%! battery ("markov_evidence_terms", {
%!   "noise \\(argument 2\\) must have as many rows as y", 2, [1; 1; 1];
%!   "noise \\(argument 2\\) must have as many rows as y", 2, ones(5, 1);
%!   "noise \\(argument 2\\) must be a real", 2, single([1; 1; 1; 1]);
%!   "Phi \\(argument 6\\) must have at least 3 entries", 6, {};
%! });

%!test
%! args = valid_call ("markov_path_sampler");
%! battery ("markov_path_sampler", {
%!   "S \\(argument 8\\) must be a finite number", 8, NaN;
%!   "S \\(argument 8\\) must be a finite number", 8, -Inf;
%!   "S \\(argument 8\\) must be a finite number", 8, 2^40;
%!   "S \\(argument 8\\) must be a real, non-sparse numeric scalar", 8, [1, 2];
%!   "seed \\(argument 9\\) must be a finite number", 9, NaN;
%!   "seed \\(argument 9\\) must be a finite number", 9, 1e30;
%!   "x \\(argument 2\\) must be in ascending order", 2, flipud(args{2});
%!   "xs \\(argument 4\\) must be in ascending order", 4, [NaN; 1];
%!   "Phi \\(argument 6\\) must have at least 5 entries", 6, args{6}(1:4);
%!   "Q\\{1\\} \\(argument 7\\)", 7, [{ones(3)}; args{7}(2:end)];
%! });

%!test
%! battery ("sum_sqexp_kernel", {
%!   "Check input argument sizes", 1, [0; 0; 0];
%!   "Check input argument sizes", 1, [0, 0, 0, 0, 0];
%!   "X \\(argument 2\\)", 2, int32([1, 2; 3, 4]);
%!   "hyp \\(argument 1\\)", 1, single([0; 0; 0; 0; 0]);
%!   "Incorrect number of arguments \\(should be 2\\)", 0, {};
%! });

%!test
%! ## temp only counts its arguments.
%! if (exist ("temp") == 3)
%!   for n = [0, 5, 7]
%!     accepted = false;
%!     try
%!       temp (num2cell (1:n){:});
%!       accepted = true;
%!     catch err
%!       assert (err.message, "temp: Incorrect number of arguments (should be 6). Quitting...");
%!     end_try_catch
%!     assert (! accepted, sprintf ("%d arguments were accepted", n));
%!   endfor
%!   sweep ("temp");
%! endif

%!test
%! args = valid_call ("markov_smoother");
%! battery ("markov_smoother", {
%!   "x \\(argument 2\\) must be in ascending order", 2, args{2}([1 3 2 4]);
%!   "xs \\(argument 4\\) must be in ascending order", 4, flipud(args{4});
%!   "xs \\(argument 4\\) must be in ascending order", 4, [0.5; NaN];
%!   "V \\(argument 5\\)", 5, ones(2, 3);
%!   "Phi \\(argument 6\\) must have at least 5 entries", 6, args{6}(1:4);
%!   "Q\\{5\\} \\(argument 7\\)", 7, [args{7}(1:4); {ones(2, 1)}];
%! });

%!test
%! args = valid_call ("markov_smoother_pointnoise");
%! battery ("markov_smoother_pointnoise", {
%!   "noise \\(argument 2\\) must have as many rows as y", 2, [1; 1; 1];
%!   "noise \\(argument 2\\) must be a real", 2, int32([1; 1; 1; 1]);
%!   "x \\(argument 3\\) must be in ascending order", 3, [NaN; 1; 2; 3];
%!   "Phi\\{1\\} \\(argument 7\\)", 7, [{1}; args{7}(2:end)];
%! });

%!test
%! for name = {"markov_expect", "markov_expect_b"}
%!   args = valid_call (name{1});
%!   battery (name{1}, {
%!     "Phi \\(argument 5\\) must have at least 3 entries", 5, args{5}(1:2);
%!     "Q\\{2\\} \\(argument 6\\)", 6, [args{6}(1); {sparse(args{6}{2})}; args{6}(3)];
%!     "y \\(argument 3\\)", 3, single(args{3});
%!     "V \\(argument 4\\)", 4, args{4} + 1i;
%!   });
%! endfor

%!test
%! for name = {"markov_maximize", "markov_maximize_b"}
%!   args = valid_call (name{1});
%!   [means, covs, lags, records] = deal (args{[4, 5, 6, 10]});
%!   battery (name{1}, {
%!     "means\\{1\\} \\(argument 4\\)", 4, with_first(means, 1);
%!     "covs \\(argument 5\\) must have at least 4 entries", 5, covs(1:3);
%!     "lag_covs\\{1\\} \\(argument 6\\)", 6, with_first(lags, ones(3));
%!     "derivatives\\{1\\} \\(argument 10\\) must have a field dVdlambda", 10, with_first(records, rmfield(records{1}, "dVdlambda"));
%!     "derivatives\\{2\\} \\(argument 10\\) must be a structure", 10, [records(1); {1}; records(3:end)];
%!     "derivatives \\(argument 10\\) must have at least 4 entries", 10, records(1:3);
%!   });
%! endfor

%!test
%! ## Fields are taken by position: a missing one shifts the rest.
%! for name = {"projected_evidence", "projected_evidence_b", "projected_evidence_c"}
%!   args = valid_call (name{1});
%!   [dV, dModel] = deal (args{8:9});
%!   short_stack = dModel{2}; short_stack.dPhidw = short_stack.dPhidw(:, :, 1);
%!   battery (name{1}, {
%!     "m0 \\(argument 7\\) must have at least 2 elements", 7, 1;
%!     "dV \\(argument 8\\) must have at least 2 fields", 8, rmfield(dV, "dVdlambda");
%!     "field 2 of dV \\(argument 8\\)", 8, setfield(dV, "dVdlambda", 1);
%!     "dModel \\(argument 9\\) must have at least 3 entries", 9, dModel(1:2);
%!     "dModel\\{1\\} \\(argument 9\\) must be a structure", 9, with_first(dModel, 1);
%!     "dModel\\{1\\} \\(argument 9\\) must have at least 5 fields", 9, with_first(dModel, rmfield(dModel{1}, "dQdw"));
%!     "field 4 of dModel\\{2\\} \\(argument 9\\)", 9, [dModel(1); {short_stack}; dModel(3)];
%!     "field 4 of dModel\\{1\\} \\(argument 9\\)", 10, zeros(3, 1);
%!   });
%! endfor

%!test
%! args = valid_call ("markov_model_evidence");
%! [model, theta, x, y] = deal (args{1:4});
%! not_a_model = "model \\(argument 1\\) is not a model: ";
%! malformed = [not_a_model "the model description is malformed: "];
%! battery ("markov_model_evidence", {
%!   "x \\(argument 3\\) must be sorted in non-decreasing order \\(entry 3\\)", 3, [0.3; 1.1; 0.9; 2.9];
%!   "x \\(argument 3\\) must be finite \\(entry 2\\)", 3, [0.3; Inf; 1.1; 2.9];
%!   "x \\(argument 3\\) must be finite \\(entry 1\\)", 3, [NaN; 0.3; 1.1; 2.9];
%!   "y \\(argument 4\\) must be finite or NaN for a missing target \\(entry 3\\)", 4, [0.2; NaN; -Inf; 0.5];
%!   "pointvar \\(argument 5\\) must hold finite variances >= 0 \\(entry 2\\)", 5, [0.1; -0.2; 0; 0.3];
%!   "pointvar \\(argument 5\\) must hold finite variances >= 0 \\(entry 4\\)", 5, [0.1; 0.2; 0; NaN];
%!   "pointvar \\(argument 5\\) must be a real, non-sparse double", 5, single(zeros(0, 1));
%!   "^markov_model_evidence: pointvar \\(argument 5\\) has 3 elements where x \\(argument 3\\) has 4$", 5, [0.1; 0.2; 0.3];
%!   "^markov_model_evidence: y \\(argument 4\\) has 3 elements where x \\(argument 3\\) has 4$", 4, y(1:3);
%!   "theta \\(argument 2\\) must be a column vector, not 1 x 7", 2, theta';
%!   "theta \\(argument 2\\) must have 7 entries: the model's 6 hyperparameters and the noise variance", 2, theta(1:6);
%!   "theta \\(argument 2\\) must have 7 entries", 2, [theta; 1];
%!   "theta \\(argument 2\\) must end with a noise variance >= 0", 2, [theta(1:6); -0.1];
%!   "theta \\(argument 2\\) must be finite \\(entry 3\\)", 2, [theta(1:2); NaN; theta(4:7)];
%!   "theta \\(argument 2\\) is out of range: matern52: the length-scale must be positive", 2, [-1; theta(2:7)];
%!   "theta \\(argument 2\\) is out of range: cosine: the period must be positive", 2, [theta(1:2); 0; theta(4:7)];
%!   "model \\(argument 1\\) must not be empty", 1, zeros(0, 1);
%!   [malformed "entry 1 is not a kernel code \\(55\\)"], 1, [55; 0];
%!   [malformed "entry 1 is not an integer code"], 1, [2.5; 0];
%!   [malformed "entry 3 is not an integer code"], 1, [100; 1; NaN; 0];
%!   [malformed "entries from 11 on are not part of the model"], 1, [model; 3];
%!   [malformed "it ends inside a node"], 1, model(1:end-1);
%!   [malformed "the composite at entry 1 has no parts"], 1, [100; 0];
%!   [malformed "the kernel at entry 1 takes no option \\(entry 2 must be 0\\)"], 1, [3; -1];
%!   [malformed "the option at entry 2 asks for a kernel error below 1e-16: the most is 1e-15"], 1, [7; -16];
%!   [malformed "it nests deeper than 32 levels"], 1, [repmat([102; 0], 40, 1); 3; 0];
%!   [not_a_model "a linear kernel cannot be a factor of a product"], 0, {[101; 2; 3; 0; 11; 0], [1; 1; 1; 1; 0.1], x, y, []};
%!   [not_a_model "the model's state has more than 256 dimensions"], 0, {[7; 200], [1; 1; 1; 0.1], x, y, []};
%!   "Incorrect number of arguments \\(should be 5\\)", 0, {model, theta, x, y};
%! });
%! if (exist ("markov_model_evidence") == 3)
%!   assert (isfinite (markov_model_evidence (model, theta, x, y, [])));
%!   accepted = false;
%!   try
%!     [nle, grad, report, extra] = markov_model_evidence (model, theta, x, y, []);
%!     accepted = true;
%!   catch err
%!     assert (err.message, ["markov_model_evidence: Invalid number of output arguments " ...
%!                           "(should be 1 to 3). Quitting..."]);
%!   end_try_catch
%!   assert (! accepted);
%! endif

%!test
%! args = valid_call ("markov_model_posterior");
%! [model, theta, x, y, pv, xs] = deal (args{1:6});
%! battery ("markov_model_posterior", {
%!   "xs \\(argument 6\\) must be finite \\(entry 2\\)", 6, [2.0 0; NaN 1; 3.5 0];
%!   "xs \\(argument 6\\) must have 0 \\(value\\) or 1 \\(derivative\\) in its second column \\(row 1\\)", 6, [2.0 2; 0.3 1; 3.5 0];
%!   "xs \\(argument 6\\) must have one column \\(the test inputs\\) or two", 6, [xs, xs];
%!   "part \\(argument 7\\) must hold indices of the model's top-level parts, 1 to 2 \\(entry 1\\)", 7, 3;
%!   "part \\(argument 7\\) must hold indices of the model's top-level parts, 1 to 2 \\(entry 1\\)", 7, 0.5;
%!   "part \\(argument 7\\) must not name a part twice \\(entry 2\\)", 7, [1; 1];
%!   "x \\(argument 3\\) must be sorted in non-decreasing order \\(entry 3\\)", 3, [0.3; 1.1; 0.9; 2.9];
%!   "Incorrect number of arguments \\(should be 7 to 8\\)", 0, {model, theta, x, y, pv, xs};
%! });

%!test
%! args = valid_call ("markov_model_sampler");
%! [model, theta, x, y, pv, xs, part] = deal (args{1:7});
%! battery ("markov_model_sampler", {
%!   "S \\(argument 8\\) must be a whole number of paths, 0 to 2\\^31-1", 8, -1;
%!   "S \\(argument 8\\) must be a whole number of paths", 8, 1.5;
%!   "S \\(argument 8\\) must be a real, non-sparse numeric scalar", 8, [1, 2];
%!   "seed \\(argument 9\\) must be a whole number from 0 to 2\\^32-1", 9, 2^32;
%!   "seed \\(argument 9\\) must be a whole number", 9, NaN;
%!   "xs \\(argument 6\\) must have 0 \\(value\\) or 1 \\(derivative\\) in its second column \\(row 2\\)", 6, [2.0 0; 0.3 2; 3.5 0; 2.0 0];
%!   "part \\(argument 7\\) must hold indices of the model's top-level parts, 1 to 2 \\(entry 1\\)", 7, 3;
%!   "Incorrect number of arguments \\(should be 9 to 10\\)", 0, {model, theta, x, y, pv, xs, part, 3};
%! });
