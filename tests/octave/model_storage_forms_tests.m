% markov_model_evidence on arrays that Octave keeps in other forms than a full matrix: lazy index
% vectors from find and N x 1 diagonal matrices. Each must read as the full matrix it stands for,
% so every call must give the evidence and the gradient of the same call on full copies, bit for
% bit, for step counts within one block of steps and across several. Every input is a column, and
% Octave keeps ranges as rows only (a transposed range is a full matrix), so ranges appear only
% where a row is refused; permutation matrices are square, and of 1 x 1 forms Octave keeps none.

%!function v = check_form (v, form)
%!  ## v, after making sure that Octave kept it in the form asked for (and did not narrow it to a
%!  ## full matrix on the way), so that no case quietly tests full matrices only.
%!  types = struct ("range", "double_range", "lazy", "lazy_index", "diagonal", "diagonal matrix");
%!  assert (typeinfo (v), types.(form));
%!endfunction

%!function out = outcome (nout, args)
%!  ## The outputs of the call, or its error message.
%!  out = cell (1, nout);
%!  try
%!    [out{:}] = markov_model_evidence (args{:});
%!  catch err
%!    out = {"error", err.message};
%!  end_try_catch
%!endfunction

%!function same_as_full_copies (args, what)
%!  copies = cellfun (@full, args, "UniformOutput", false);
%!  for nout = 1:2
%!    got = outcome (nout, args);
%!    want = outcome (nout, copies);
%!    assert (! strcmp (want{1}, "error"), "%s: %s", what, want{end});
%!    assert (numel (got), numel (want), what);
%!    for k = 1:nout
%!      assert (strcmp (class (got{k}), "double") && isequal (size (got{k}), size (want{k})) ...
%!              && isequal (typecast (got{k}(:), "uint64"), typecast (want{k}(:), "uint64")), ...
%!              "%s, %d outputs: output %d differs", what, nout, k);
%!    endfor
%!  endfor
%!endfunction

%!function cases = forms_of_each_argument (N)
%!  ## {description, arguments}: the valid call with one argument in another form at a time,
%!  ## then several at once.
%!  rand ("seed", 3); randn ("seed", 3);
%!  model = [100; 2; 3; 0; 101; 2; 9; 0; 2; 0];   # matern52 + cosine * matern32
%!  theta = [2; 1; 5; 0.5; 3; 0.8; 0.1];
%!  x = cumsum (0.2 + rand (N, 1)); y = randn (N, 1); y(3) = NaN; pointvar = 0.1 * rand (N, 1);
%!  every = @(n) find (repmat ([true; false], n, 1));   # 1, 3, 5, ...: sorted and positive
%!  base = {model, theta, x, y, pointvar};
%!  with = @(k, v) [base(1:k-1), {v}, base(k+1:end)];
%!  single_kernel = @(m, t) {m, t, x, y, pointvar};
%!  cases = {
%!    "x as a lazy index", with(3, check_form (every (N), "lazy"));
%!    "x as a diagonal (one input below N - 1 repeated ones)", with(3, check_form (-2 * eye (N, 1), "diagonal"));
%!    "y as a lazy index", with(4, check_form (every (N), "lazy"));
%!    "y as a diagonal", with(4, check_form (1.5 * eye (N, 1), "diagonal"));
%!    "pointvar as a lazy index", with(5, check_form (every (N), "lazy"));
%!    "pointvar as a diagonal", with(5, check_form (0.3 * eye (N, 1), "diagonal"));
%!    "pointvar as an empty diagonal", with(5, check_form (eye (0, 1), "diagonal"));
%!    "theta as a lazy index", with(2, check_form (every (7), "lazy"));
%!    "model as a lazy index (sqexp of order 7)", ...
%!      single_kernel(check_form (find ([0; 0; 0; 0; 1; 0; 1]), "lazy"), [1.5; 0.8; 0.1]);
%!    "model and theta as diagonals (matern52 of no variance: pointvar only)", ...
%!      single_kernel(check_form (3 * eye (2, 1), "diagonal"), check_form (1.5 * eye (3, 1), "diagonal"));
%!    "every argument in another form", ...
%!      {check_form(find ([0; 0; 0; 0; 1; 0; 1]), "lazy"), check_form(find ([1; 1; 0; 1]), "lazy"), ...
%!       check_form(-2 * eye (N, 1), "diagonal"), check_form(every (N), "lazy"), ...
%!       check_form(0.3 * eye (N, 1), "diagonal")};
%!  };
%!endfunction

%!test
%! for N = [7, 70, 300]
%!   cases = forms_of_each_argument (N);
%!   for c = 1:rows (cases)
%!     same_as_full_copies (cases{c, 2}, sprintf ("N = %d, %s", N, cases{c, 1}));
%!   endfor
%! endfor

%!test
%! ## Forms are checked as full matrices are: a diagonal x that is not sorted, a lazy index theta
%! ## of the wrong length, a diagonal y of the wrong size, a diagonal model that is no model, and
%! ## rows as ranges give the messages full copies give.
%! x = (0:6)' / 2; y = sin (x); model = [2; 0]; theta = [1.5; 0.8; 0.1];
%! bad = {{model, theta, check_form(2 * eye (7, 1), "diagonal"), y, []};
%!        {model, check_form(find ([1; 1; 0; 1; 1]), "lazy"), x, y, []};
%!        {model, theta, x, check_form(eye (6, 1), "diagonal"), []};
%!        {check_form(eye (4, 1), "diagonal"), theta, x, y, []};
%!        {model, theta, check_form(0:0.5:3, "range"), check_form(-1:0.25:0.5, "range"), []};
%!        {model, check_form(1:3, "range"), x, y, []}};
%! for k = 1:numel (bad)
%!   got = outcome (2, bad{k});
%!   want = outcome (2, cellfun (@full, bad{k}, "UniformOutput", false));
%!   assert (strcmp (got{1}, "error") && isequal (got, want), "case %d: %s", k, disp (got));
%! endfor
