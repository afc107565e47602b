% Octave keeps some double arrays in other forms than a full matrix: diagonal and permutation
% matrices, ranges, the lazy index vectors that find returns, integer literals of 2^53 and
% beyond. Every command must read them as the full matrices they stand for: each argument, cell
% entry and structure field is swapped in turn for such a form and the results must be those of
% the same call on full copies, bit for bit, with step counts across the blocks of steps the
% cores fetch at once (64).

%!function p = at (arg, role, rows, cols, varargin)
%!  ## Where a call reads an array: argument arg itself, or ("entries") every entry of that cell,
%!  ## or a field (by name or position) of that structure or of every structure in that cell.
%!  ## role says which values keep the call valid; "flat" marks a place read as a plain list of
%!  ## values, whatever its shape.
%!  p = struct ("arg", arg, "role", role, "rows", rows, "cols", cols, "entries", false, ...
%!              "field", [], "flat", false);
%!  for k = 1:numel (varargin)
%!    switch (varargin{k})
%!      case "entries", p.entries = true;
%!      case "flat", p.flat = true;
%!      otherwise, p.field = varargin{k};
%!    endswitch
%!  endfor
%!endfunction

%!function c = one_call (name, nout, args, places)
%!  c = struct ("name", name, "nout", nout, "args", {args}, "places", {places});
%!endfunction

%!function r = records (n, fields)
%!  ## n structures with the named fields, each a different random matrix of the given size.
%!  r = cell (n, 1);
%!  for k = 1:n
%!    for f = 1:rows (fields)
%!      r{k}.(fields{f, 1}) = randn (fields{f, 2});
%!    endfor
%!  endfor
%!endfunction

%!function calls = valid_calls (N)
%!  ## A valid call of every command with N training inputs, and the places it reads arrays.
%!  D = 2; M = 2; Ns = 5;
%!  [V, Phi, Q] = mgp_test_random_model (D, N, 3);
%!  [Vm, Phim, Qm] = mgp_test_random_model (D, N + Ns, 4);   # over x and xs merged
%!  rand ("seed", 5); randn ("seed", 5);
%!  x = cumsum (0.5 + rand (N, 1)); y = randn (N, 1); noise = 0.2 + rand (N, 1);
%!  xs = sort (x(end) * rand (Ns, 1));
%!  hyp = [0.1; -0.2; log(0.3)];
%!  model = {at(5, "spd", D, D), at(6, "any", D, D, "entries"), at(7, "spd", D, D, "entries")};
%!  shift = @(places, by) cellfun (@(p) setfield (p, "arg", p.arg + by), places, "UniformOutput", false);
%!  front = {at(1, "any", 3, 1), at(2, "sorted", N, 1), at(3, "any", N, 1)};
%!  calls = {};
%!  for name = {"markov_evidence", "markov_expect", "markov_expect_b"}
%!    nout = 2 + 2 * ! strcmp (name{1}, "markov_evidence");
%!    calls{end+1} = one_call (name{1}, nout, {hyp, x, y, V, Phi, Q}, [front, shift(model, -1)]);
%!  endfor
%!  calls{end+1} = one_call ("markov_evidence_terms", 3, {[0; 0], noise, x, y, V, Phi, Q}, ...
%!    {at(1, "any", 2, 1), at(2, "positive", N, 1), at(3, "sorted", N, 1), at(4, "any", N, 1), model{:}});
%!  calls{end+1} = one_call ("markov_smoother", 4, {hyp, x, y, xs, Vm, Phim, Qm}, ...
%!    [front, {at(4, "sorted", Ns, 1)}, model]);
%!  calls{end+1} = one_call ("markov_smoother_pointnoise", 6, {[0; 0], noise, x, y, xs, Vm, Phim, Qm}, ...
%!    [{at(1, "any", 2, 1), at(2, "positive", N, 1), at(3, "sorted", N, 1), at(4, "any", N, 1), ...
%!      at(5, "sorted", Ns, 1)}, shift(model, 1)]);
%!  calls{end+1} = one_call ("markov_path_sampler", 3, {hyp, x, y, xs, Vm, Phim, Qm, 2, 7}, ...
%!    [front, {at(4, "sorted", Ns, 1)}, model, {at(8, "scalar", 1, 1), at(9, "scalar", 1, 1)}]);
%!  em_fields = {"dVdlambda", [D, D]; "dVdSigvar", [D, D]; "dPhidlambda", [D, D]; ...
%!               "dQdlambda", [D, D]; "dQdSigvar", [D, D]};
%!  covs = cellfun (@(A) A * A' + eye (D), num2cell (randn (D, D, N), [1 2])(:), "UniformOutput", false);
%!  em_args = {hyp, x, y, num2cell(randn (D, N), 1)', covs, ...
%!             num2cell(0.1 * randn (D, D, N - 1), [1 2])(:), V, Phi, Q, records(N, em_fields)};
%!  em_places = [front, {at(4, "any", D, 1, "entries", "flat"), at(5, "spd", D, D, "entries"), ...
%!               at(6, "any", D, D, "entries")}, shift(model, 2)];
%!  for f = em_fields(:, 1)'
%!    em_places{end+1} = at(10, "any", D, D, "entries", f{1});
%!  endfor
%!  for name = {"markov_maximize", "markov_maximize_b"}
%!    calls{end+1} = one_call (name{1}, 2, em_args, em_places);
%!  endfor
%!  pj_fields = {"a", [D, D]; "b", [D, D]; "c", [D, D]; "d", [D, D, M]; "e", [D, D, M]};
%!  pj_args = {[0.1; -0.2; 0.3], x, y, V, Phi, Q, randn(D, 1), ...
%!             struct("s", randn (D), "l", randn (D)), records(N - 1, pj_fields), randn(M, 1)};
%!  pj_places = [front, shift(model, -1), {at(7, "any", D, 1, "flat"), at(8, "any", D, D, 1), ...
%!               at(8, "any", D, D, 2), at(10, "any", M, 1)}];
%!  for f = 1:5
%!    pj_places{end+1} = at(9, "any", D, D * (1 + (f > 3)), "entries", f, repmat ({"flat"}, 1, f > 3){:});
%!  endfor
%!  for name = {"projected_evidence", "projected_evidence_b", "projected_evidence_c"}
%!    calls{end+1} = one_call (name{1}, 5, pj_args, pj_places);
%!  endfor
%!  calls{end+1} = one_call ("sum_sqexp_kernel", 1, {[0.1; -0.3; 0.2; 0.4; -1], [x, 2 * x]}, ...
%!    {at(1, "any", 5, 1), at(2, "any", N, 2)});
%!  calls{end+1} = one_call ("sum_sqexp_kernel", 1, {[0.1; -0.3; 0.2; 0.4; -1; 0.3; 0.2], [0.5, 1, 2]}, ...
%!    {at(2, "any", 1, 3)});
%!  calls{end+1} = one_call ("temp", 0, {eye(2) + 0, zeros(1, 4), zeros(4, 1), {eye(2) + 0}, ...
%!                                       struct("a", eye (2) + 0), 3}, ...
%!    {at(1, "any", 2, 2), at(2, "any", 1, 4), at(3, "any", 4, 1), at(4, "any", 2, 2, "entries"), ...
%!     at(5, "any", 2, 2, "a")});
%!  if (exist ("markov_model_evidence") == 3)
%!    calls{end+1} = one_call ("markov_model_evidence", 2, {[2; 0], [1.5; 0.8; 0.1], x, y, noise}, ...
%!      {at(1, "codes", 2, 1), at(2, "positive", 3, 1), at(3, "sorted", N, 1), at(4, "any", N, 1), ...
%!       at(5, "positive", N, 1)});
%!  endif
%!endfunction

%!function [v, made] = form_value (form, p, k)
%!  ## Array k of a place in the given storage form, with values that keep the call valid; made
%!  ## is false where Octave has no such form of that shape.
%!  r = p.rows; c = p.cols; n = r * c; s = 1 + k / 100;
%!  row = r == 1 && c > 1; column = c == 1 && r > 1;
%!  v = []; made = true;
%!  switch (form)
%!    case "diagonal"
%!      if (strcmp (p.role, "codes"))
%!        v = 2 * eye (r, c);                              # [2; 0]: one Matern 3/2 kernel
%!      elseif (r == c && r > 1)
%!        d = (1:r)' / (2 * r);
%!        if (strcmp (p.role, "spd")) v = diag (s * (0.5 + d)); else v = diag ((1.2 - s / 4) * (1 - d / 2)); endif
%!      elseif (n > 1 && ! strcmp (p.role, "sorted"))
%!        v = s * eye (r, c);
%!      else
%!        made = false;
%!      endif
%!    case "permutation"
%!      if (r == c && r > 1 && strcmp (p.role, "spd"))
%!        v = eye (r)(:, 1:r);
%!      elseif (r == c && r > 1 && strcmp (p.role, "any"))
%!        v = eye (r)(:, [2:r, 1]);
%!      else
%!        made = false;
%!      endif
%!    case "range"
%!      made = (row || (p.flat && n > 1)) && ! strcmp (p.role, "codes");
%!      if (made) v = (s / 4):0.125:(s / 4 + (n - 1) * 0.125); endif
%!    case "lazy index"
%!      made = (row || column || (p.flat && n > 1)) && ! strcmp (p.role, "codes");
%!      if (made)
%!        mask = false (n * (1 + mod (k, 3)), 1);
%!        mask(1:1 + mod (k, 3):end) = true;
%!        if (row) v = find (mask'); else v = find (mask); endif
%!      endif
%!  endswitch
%!endfunction

%!function f = field_name (s, field)
%!  if (ischar (field)) f = field; else names = fieldnames (s); f = names{field}; endif
%!endfunction

%!function [swapped, copies, made] = swap (args, p, form)
%!  ## The arguments with the place in the given form, and with full copies of the same arrays
%!  ## there. The entries of a cell differ from one another with a period of 67 steps, longer
%!  ## than the blocks of steps the cores fetch, so that an entry read from a wrong step shows.
%!  swapped = args; copies = args;
%!  [v, made] = form_value (form, p, 1);
%!  if (! made) return; endif
%!  if (p.entries)
%!    target = args{p.arg};
%!    n = numel (target);
%!    distinct = cell (min (n, 67), 1);
%!    for k = 1:numel (distinct)
%!      distinct{k} = form_value (form, p, k);
%!    endfor
%!    v = reshape (distinct(1 + mod (0:n-1, 67)), size (target));
%!    full_v = cellfun (@full, v, "UniformOutput", false);
%!    if (isempty (p.field))
%!      [swapped{p.arg}, copies{p.arg}] = deal (v, full_v);
%!    else
%!      name = field_name (target{1}, p.field);
%!      [with, with_copies] = deal (target);
%!      for k = 1:n
%!        with{k}.(name) = v{k};
%!        with_copies{k}.(name) = full_v{k};
%!      endfor
%!      [swapped{p.arg}, copies{p.arg}] = deal (with, with_copies);
%!    endif
%!    last = with_place (swapped, p, n);
%!    copy = with_place (copies, p, n);
%!  else
%!    if (isempty (p.field))
%!      [swapped{p.arg}, copies{p.arg}] = deal (v, full (v));
%!    else
%!      name = field_name (args{p.arg}, p.field);
%!      swapped{p.arg}.(name) = v;
%!      copies{p.arg}.(name) = full (v);
%!    endif
%!    last = with_place (swapped, p, 1);
%!    copy = with_place (copies, p, 1);
%!  endif
%!  ## Guards against a form Octave narrowed to a full matrix on the way in.
%!  plain = {"matrix", "scalar"};
%!  assert (! any (strcmp (typeinfo (last), plain)) && any (strcmp (typeinfo (copy), plain)), form);
%!endfunction

%!function v = with_place (args, p, k)
%!  ## The array at the place (entry k of a cell).
%!  v = args{p.arg};
%!  if (p.entries) v = v{k}; endif
%!  if (! isempty (p.field)) v = v.(field_name (v, p.field)); endif
%!endfunction

%!function [swapped, copies] = swap_into (swapped, copies, p, form)
%!  ## swap applied to both lists at once.
%!  [a, ~, made] = swap (swapped, p, form);
%!  if (made)
%!    swapped = a;
%!    [~, copies] = swap (copies, p, form);
%!  endif
%!endfunction

%!function same_outcome (call, swapped, copies, where, form, N)
%!  got = outcome (call.name, call.nout, swapped);
%!  want = outcome (call.name, call.nout, copies);
%!  assert (same_outcomes (got, want), "%s, N = %d, %s in %s form: %s", call.name, N, where, ...
%!          form, disp (got));
%!endfunction

%!function out = outcome (name, nout, args)
%!  ## The outputs of the call, or its error message.
%!  out = cell (1, nout);
%!  try
%!    if (nout == 0) feval (name, args{:}); else [out{:}] = feval (name, args{:}); endif
%!  catch err
%!    out = {"error", err.message};
%!  end_try_catch
%!endfunction

%!function same = same_outcomes (a, b)
%!  ## The outputs of two calls (or their error messages) bit for bit. The entries of a cell
%!  ## output all have one shape, so a cell compares as the concatenation of its entries.
%!  same = numel (a) == numel (b);
%!  for k = 1:numel (a) * same
%!    [u, v] = deal (a{k}, b{k});
%!    if (iscell (u))
%!      same = iscell (v) && isequal (size (u), size (v)) ...
%!             && (isempty (u) || isequal (size (u{1}), size (v{1})));
%!      [u, v] = deal ([u{:}], [v{:}]);
%!    endif
%!    same = same && same_bits (u, v);
%!  endfor
%!endfunction

%!function same = same_bits (a, b)
%!  same = strcmp (class (a), class (b)) && isequal (size (a), size (b));
%!  if (same && isnumeric (a))
%!    same = isequal (typecast (a(:), "uint64"), typecast (b(:), "uint64"));
%!  elseif (same)
%!    same = isequal (a, b);
%!  endif
%!endfunction

%!function every_place_in_every_form (N)
%!  ## Every place of every command in every form Octave can make of its shape, N steps.
%!  forms = {"diagonal", "permutation", "range", "lazy index"};
%!  calls = valid_calls (N);
%!  for c = 1:numel (calls)
%!    call = calls{c};
%!    base = outcome (call.name, call.nout, call.args);
%!    assert (! (numel (base) == 2 && strcmp (base{1}, "error")), "%s: %s", call.name, disp (base));
%!    for f = 1:numel (forms)
%!      ## Each place alone, then every place that takes the form at once (which keeps many
%!      ## converted arrays in use together).
%!      [all_swapped, all_copies] = deal (call.args);
%!      swaps = 0;
%!      for p = 1:numel (call.places)
%!        place = call.places{p};
%!        [swapped, copies, made] = swap (call.args, place, forms{f});
%!        if (! made) continue; endif
%!        same_outcome (call, swapped, copies, sprintf ("argument %d", place.arg), forms{f}, N);
%!        [all_swapped, all_copies] = swap_into (all_swapped, all_copies, place, forms{f});
%!        swaps += 1;
%!      endfor
%!      if (swaps > 1)
%!        same_outcome (call, all_swapped, all_copies, "every place", forms{f}, N);
%!      endif
%!    endfor
%!  endfor
%!endfunction

%!test
%! ## Within one block of steps and across one boundary of blocks.
%! for N = [7, 70]
%!   every_place_in_every_form (N);
%! endfor

%!test
%! ## Across several blocks of steps: not under valgrind, where the paths are those of N = 70 and
%! ## the interpreter's work (cells of N entries in every form) takes minutes.
%! every_place_in_every_form (300);

%!test
%! ## Entries that share one representation (a cell made by repmat), across a block of steps.
%! for N = [52, 53, 300]
%!   D = 2;
%!   entry = struct ("a", 0.1 * eye (D), "b", 0.2 * eye (D), "c", 0.3 * eye (D), ...
%!                   "d", zeros (D, D, 0), "e", zeros (D, D, 0));
%!   args = {[0; 0; 0.5], (1:N)', sin(1:N)', eye(D), repmat({0.9 * eye(D)}, N - 1, 1), ...
%!           repmat({0.1 * eye(D)}, N - 1, 1), zeros(D, 1), struct("s", eye (D), "l", eye (D)), ...
%!           repmat({entry}, N - 1, 1), zeros(0, 1)};
%!   full_entry = structfun (@full, entry, "UniformOutput", false);
%!   copies = {args{1:3}, full(eye (D)), repmat({full(0.9 * eye (D))}, N - 1, 1), ...
%!             repmat({full(0.1 * eye (D))}, N - 1, 1), args{7}, ...
%!             struct("s", full (eye (D)), "l", full (eye (D))), repmat({full_entry}, N - 1, 1), args{10}};
%!   for name = {"projected_evidence", "projected_evidence_b", "projected_evidence_c"}
%!     assert (same_outcomes (outcome (name{1}, 5, args), outcome (name{1}, 5, copies)), "%s, N = %d", name{1}, N);
%!   endfor
%!   hyp = [0.1; -0.2; log(0.3)];
%!   model = {args{4:6}};
%!   full_model = {copies{4:6}};
%!   assert (same_outcomes (outcome ("markov_evidence", 2, {hyp, args{2:3}, model{:}}), ...
%!                      outcome ("markov_evidence", 2, {hyp, args{2:3}, full_model{:}})));
%!   records = repmat ({struct("dVdlambda", 0.1 * eye (D), "dVdSigvar", 0.2 * eye (D), ...
%!                             "dPhidlambda", 0.3 * eye (D), "dQdlambda", 0.4 * eye (D), ...
%!                             "dQdSigvar", 0.5 * eye (D))}, N, 1);
%!   full_records = cellfun (@(r) structfun (@full, r, "UniformOutput", false), records, "UniformOutput", false);
%!   em = {hyp, args{2:3}, repmat({[0.1; 0.2]}, N, 1), repmat({0.5 * eye(D)}, N, 1), ...
%!         repmat({0.1 * eye(D)}, N - 1, 1)};
%!   full_em = em;
%!   full_em{5} = repmat ({full(0.5 * eye (D))}, N, 1);
%!   full_em{6} = repmat ({full(0.1 * eye (D))}, N - 1, 1);
%!   assert (same_outcomes (outcome ("markov_maximize", 2, {em{:}, model{:}, records}), ...
%!                      outcome ("markov_maximize", 2, {full_em{:}, full_model{:}, full_records})));
%! endfor

%!test
%! ## Scalars: integer and single classes are read as their values, as a double would be, and
%! ## logical, complex and sparse ones are refused; so are logical arrays of any storage.
%! [x, y] = deal ((1:6)', sin(1:6)');
%! [V, Phi, Q] = mgp_test_random_model (2, 8, 3);
%! args = {[0.1; -0.2; log(0.3)], x, y, [2.5; 4.5], V, Phi, Q, 2, 7};
%! for pos = [8, 9]
%!   for v = {int8(3), uint16(7), int64(-5), single(2.75), uint64(18446744073709551615)}
%!     swapped = args; swapped{pos} = v{1};
%!     copies = args; copies{pos} = double (v{1});
%!     assert (same_outcomes (outcome ("markov_path_sampler", 3, swapped), ...
%!                        outcome ("markov_path_sampler", 3, copies)), class (v{1}));
%!   endfor
%!   for v = {true, complex(2, 0), sparse(2)}
%!     swapped = args; swapped{pos} = v{1};
%!     got = outcome ("markov_path_sampler", 3, swapped);
%!     assert (got{1}, "error");
%!     assert (! isempty (strfind (got{2}, "must be a real, non-sparse numeric scalar")), got{2});
%!   endfor
%! endfor
%! for v = {x > 0, eye(2) == 1}
%!   swapped = args; swapped{2 + 3 * (columns (v{1}) > 1)} = v{1};
%!   got = outcome ("markov_path_sampler", 3, swapped);
%!   assert (! isempty (strfind (got{2}, "must be a real, non-sparse")), got{2});
%! endfor

%!test
%! ## Integer literals of 2^53 and beyond, which Octave hands to a command as integers that
%! ## behave as doubles, read as the doubles they round to. Octave's MEX interface passes their
%! ## integer storage as the data of a double array; the MEX backend reads such a 1 x 1 array
%! ## by its value.
%! args = {[0.1; -0.2; log(0.3)], (1:6)', sin(1:6)', [2.5; 4.5], eye(2) + 1, ...
%!         repmat({[0.9 0.1; 0 0.8]}, 7, 1), repmat({eye(2)}, 7, 1), 2, 7};
%! o = cell (1, 3);
%! [o{:}] = markov_path_sampler (args{1:8}, 9007199254740993);
%! assert (same_outcomes (o, outcome ("markov_path_sampler", 3, [args(1:8), {2^53}])));
%! assert (same_bits (sum_sqexp_kernel (36028797018963971, zeros (3, 0)), ...
%!                    sum_sqexp_kernel (2^55, zeros (3, 0))));
%! [nle, ~] = markov_evidence ([0; 0; 0], 1, 0.5, 9007199254740993, {}, {});
%! [want, ~] = markov_evidence ([0; 0; 0], 1, 0.5, 2^53, {}, {});
%! assert (same_bits (nle, want));
