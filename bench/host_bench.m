function host_bench (varargin)
  % host_bench ("build", DIR, "sizes", NS, "repeats", R, "dense", ND, "statsmodels", TF, ...)
  %
  % Times every command in Octave, as the Octave-native .oct and as the MEX plug-in, beside
  % (a) the host's own cost of the same call: host_cost_oct / host_cost_mex read every input and
  %     create outputs of the command's shapes, and nothing else; and host_direct_oct, that cost
  %     plus the command's core called on the unvalidated inputs, so that the command's whole
  %     call over it is what the gateway, its validation and the backend add;
  % (b) statsmodels' compiled Kalman filter and smoother on the same Matern-3/2 model and data
  %     (bench/statsmodels_bench.py, run by /usr/bin/python3);
  % (c) a dense O(N^3) GP on the same data, for the sizes ND.
  % Each round calls the command and its host costs one after the other, .oct then .mex, so the
  % ratios are measured side by side; the table shows medians over R rounds. The values are
  % checked: .oct and .mex identical, statsmodels and the dense GP within rounding.
  %
  % DIR is a build tree configured with -DMARKOVGP_BENCH=ON (default: build-bench beside bench/).
  % Defaults: NS = [1e3 1e4 1e5 1e6], R = 5, ND = [1000 2000], TF = true; "commands", false
  % leaves out the table of commands and runs only the comparisons, and "commands", {names}
  % times only the commands named.
  here = fileparts (mfilename ("fullpath"));
  opt = struct ("build", fullfile (here, "..", "build-bench"), "sizes", [1e3 1e4 1e5 1e6], ...
                "repeats", 5, "dense", [1000 2000], "statsmodels", true, "commands", true);
  for k = 1:2:numel (varargin)
    opt.(varargin{k}) = varargin{k+1};
  endfor
  opt.build = make_absolute_filename (opt.build);
  oct_dir = fullfile (opt.build, "oct");
  mex_dir = fullfile (opt.build, "mex");
  cost_dir = fullfile (opt.build, "bench-host");
  if (! exist (fullfile (cost_dir, "host_cost_oct.oct"), "file"))
    error ("host_bench: %s has no bench-host/: configure it with -DMARKOVGP_BENCH=ON", opt.build);
  endif
  % The MEX plug-ins under names of their own, so that both forms are on the path at once.
  links = tempname ();
  mkdir (links);
  cleanup = onCleanup (@() remove_links (links));
  for f = dir (fullfile (mex_dir, "*.mex"))'
    [~, name] = fileparts (f.name);
    symlink (fullfile (mex_dir, f.name), fullfile (links, [name "_mex.mex"]));
  endfor
  addpath (oct_dir, cost_dir, links);

  rows = {};
  checks = {};
  for N = opt.sizes
    [prob, model] = make_problem (N);
    for c = commands (prob, model, ! isequal (opt.commands, false))
      c = c{1};
      if (N > c.max_n || (iscell (opt.commands) && ! any (strcmp (c.name, opt.commands))))
        continue;
      endif
      [row, check] = time_command (c, N, opt.repeats);
      rows{end+1} = row;
      checks{end+1} = check;
    endfor
    if (opt.statsmodels)
      [sm_row, sm_check] = compare_statsmodels (prob, model, opt.repeats, here);
      rows = [rows, sm_row];
      checks{end+1} = sm_check;
    endif
    if (any (N == opt.dense))
      [d_row, d_check] = compare_dense (prob, model, opt.repeats);
      rows = [rows, d_row];
      checks{end+1} = d_check;
    endif
  endfor
  print_table (rows, checks);
endfunction

function remove_links (links)
  confirm_recursive_rmdir (false, "local");
  rmdir (links, "s");
endfunction

function [prob, model] = make_problem (N)
  % Matern-3/2 (state: the function and its derivative) on irregular sorted inputs.
  rand ("seed", N); randn ("seed", N);
  prob.N = N;
  prob.x = cumsum (0.05 + rand (N, 1));
  prob.ell = 4; prob.sigvar = 0.5; prob.noise = 0.01;
  prob.y = sin (prob.x / 10) + sqrt (prob.noise) * randn (N, 1);
  prob.hyp = [log(sqrt (3) / prob.ell); log(prob.sigvar); log(prob.noise)];
  [model.V, model.Phi, model.Q] = matern32 (prob.x, prob.ell, prob.sigvar);
endfunction

function [V, Phi, Q] = matern32 (x, ell, sigvar)
  % The Matern-3/2 state space in closed form: the state is (f, f'), V its stationary
  % covariance, Phi = expm(F dt) per gap and Q = V - Phi V Phi'.
  lambda = sqrt (3) / ell;
  V = [sigvar, 0; 0, lambda^2 * sigvar];
  dt = reshape (diff (x(:)), 1, 1, []);
  e = exp (-lambda * dt);
  P = [e .* (1 + lambda * dt), e .* dt; -lambda^2 * e .* dt, e .* (1 - lambda * dt)];
  q11 = sigvar - (P(1,1,:).^2 * V(1,1) + P(1,2,:).^2 * V(2,2));
  q12 = -(P(1,1,:) .* P(2,1,:) * V(1,1) + P(1,2,:) .* P(2,2,:) * V(2,2));
  q22 = V(2,2) - (P(2,1,:).^2 * V(1,1) + P(2,2,:).^2 * V(2,2));
  Phi = reshape (num2cell (P, [1 2]), [], 1);
  Q = reshape (num2cell ([q11, q12; q12, q22], [1 2]), [], 1);
endfunction

function list = commands (prob, model, wanted)
  % Each command with its arguments, its output count, its outputs' shapes and the largest N
  % it is timed at (the M-step's derivative records and the kernel matrix grow fastest).
  list = {};
  if (! wanted)
    return;
  endif
  N = prob.N; x = prob.x; y = prob.y; h = prob.hyp; V = model.V; Phi = model.Phi; Q = model.Q;
  noise = prob.noise * (1 + 0.5 * rand (N, 1));
  none = zeros (0, 1);
  smoothed = {{N, [2 1]}, {N, [2 2]}, {max(N - 1, 0), [2 2]}};
  list = {};
  list{end+1} = cmd ("markov_evidence", {h, x, y, V, Phi, Q}, {[1 1], [1 1]}, Inf);
  list{end+1} = cmd ("markov_evidence_terms", {[0; 0], noise, x, y, V, Phi, Q}, ...
                     {[1 1], [1 1], [1 1]}, Inf);
  list{end+1} = cmd ("markov_smoother", {h, x, y, none, V, Phi, Q}, [{[1 1]}, smoothed], Inf);
  list{end+1} = cmd ("markov_smoother_pointnoise", {[0; 0], noise, x, y, none, V, Phi, Q}, ...
                     [{[1 1]}, smoothed, {[1 1], [1 1]}], Inf);
  list{end+1} = cmd ("markov_expect", {h, x, y, V, Phi, Q}, [{[1 1]}, smoothed], Inf);
  list{end+1} = cmd ("markov_expect_b", {h, x, y, V, Phi, Q}, [{[1 1]}, smoothed], Inf);
  if (N <= 1e5)
    [~, ms, Ps, Cs] = markov_expect (h, x, y, V, Phi, Q);
    R = records (Phi, Q);
    list{end+1} = cmd ("markov_maximize", {h, x, y, ms, Ps, Cs, V, Phi, Q, R}, {[1 1], [3 1]}, 1e5);
    list{end+1} = cmd ("markov_maximize_b", {h, x, y, ms, Ps, Cs, V, Phi, Q, R}, {[1 1], [3 1]}, 1e5);
  endif
  if (N <= 1e5)
    % The projected fitter with M = 2 projection parameters; the derivative arrays only need
    % the right sizes for timing (the transitions and noise stand in for theirs).
    M = 2;
    W = reshape (num2cell (0.01 * randn (2, 2, M, max (N - 1, 0)), [1 2 3]), [], 1);
    dV = struct ("dVdSigvar", V / prob.sigvar, "dVdlambda", 0.1 * full (eye (2)));
    dModel = num2cell (struct ("a", Phi, "b", Q, "c", Q, "d", W, "e", W));
    pargs = {[0; 0; prob.noise], x, y, V, Phi, Q, zeros(2, 1), dV, dModel(:), zeros(M, 1)};
    shapes = {[1 1], [M 1], [1 1], [1 1], [1 1]};
    for name = {"projected_evidence", "projected_evidence_b", "projected_evidence_c"}
      list{end+1} = cmd (name{1}, pargs, shapes, 1e5);
    endfor
  endif
  list{end+1} = cmd ("markov_path_sampler", {h, x, y, none, V, Phi, Q, 2, 7}, ...
                     {[1 1], [2 N], [2 0]}, Inf);
  if (N <= 3000)
    X = [x, rand(N, 2)];
    list{end+1} = cmd ("sum_sqexp_kernel", {[0; 0; 0; -1; -1; -1; -3], X}, {[N N]}, 3000);
  endif
  list{end+1} = cmd ("temp", {1, 2, 3, 4, 5, 6}, {}, Inf);
endfunction

function c = cmd (name, args, shapes, max_n)
  c = struct ("name", name, "args", {args}, "shapes", {shapes}, "max_n", max_n);
endfunction

function R = records (Phi, Q)
  % Derivative records of the right shapes for markov_maximize; the values only need to be
  % finite for timing (the transitions and noise stand in for their derivatives).
  z = zeros (2);
  first = struct ("dVdlambda", 0.1 * eye (2), "dVdSigvar", eye (2), ...
                  "dPhidlambda", z, "dQdlambda", z, "dQdSigvar", z);
  rest = struct ("dVdlambda", {z}, "dVdSigvar", {z}, "dPhidlambda", Phi, ...
                 "dQdlambda", Q, "dQdSigvar", Q);
  R = [{first}; num2cell(rest(:))];
endfunction

function [row, check] = time_command (c, N, repeats)
  nout = numel (c.shapes);
  % Every call's outputs are kept until after the next call is timed, so that no timing includes
  % the release of an earlier call's outputs.
  t = zeros (repeats, 5);
  for r = 1:repeats
    [t(r, 1), a] = timed (c.name, c.args, nout);
    [t(r, 2), ~] = timed ("host_cost_oct", [{c.shapes}, c.args], nout);
    [t(r, 5), d] = timed ("host_direct_oct", [{c.name}, c.args], nout);
    [t(r, 3), b] = timed ([c.name "_mex"], c.args, nout);
    [t(r, 4), ~] = timed ("host_cost_mex", [{c.shapes}, c.args], nout);
  endfor
  row = struct ("what", c.name, "N", N, "oct", median (t(:, 1)), "oct_host", median (t(:, 2)), ...
                "oct_ratio", median (t(:, 1) ./ t(:, 2)), ...
                "oct_mex_ratio", median (t(:, 1) ./ t(:, 4)), "mex", median (t(:, 3)), ...
                "mex_host", median (t(:, 4)), "mex_ratio", median (t(:, 3) ./ t(:, 4)), ...
                "direct", median (t(:, 5)), "direct_ratio", median (t(:, 1) ./ t(:, 5)), ...
                "mex_bound", median ((t(:, 4) + t(:, 5) - t(:, 2)) ./ t(:, 4)), ...
                "other", NaN, "speedup", NaN);
  % The sampler's paths depend on nothing but the seed, so every form gives the same values.
  check = struct ("what", sprintf ("%s N = %d: .oct, .mex and the unvalidated core identical", ...
                                   c.name, N), "ok", isequal (a, b) && isequal (a, d), "detail", "");
endfunction

function [seconds, out] = timed (name, args, nout)
  out = cell (1, nout);
  start = tic ();
  if (nout == 0)
    feval (name, args{:});
  else
    [out{:}] = feval (name, args{:});
  endif
  seconds = toc (start);
endfunction

function [rows, check] = compare_statsmodels (prob, model, repeats, here)
  N = prob.N;
  data = [tempname() ".bin"]; results = [tempname() ".bin"];
  Phi = reshape (cell2mat (reshape (model.Phi, 1, [])), [], 1);
  Q = reshape (cell2mat (reshape (model.Q, 1, [])), [], 1);
  f = fopen (data, "w");
  fwrite (f, [N; 2; prob.noise; prob.y; model.V(:); Phi; Q], "double");
  fclose (f);
  sm_filter = zeros (repeats, 1); sm_smoother = zeros (repeats, 1);
  t_filter = zeros (repeats, 1); t_smoother = zeros (repeats, 1);
  none = zeros (0, 1);
  % statsmodels runs in its own process, started from Octave; its rounds come first, timed
  % inside it. Ours follow after one untimed call: right after Octave has started a process,
  % its first writes to memory it already holds fault (copy-on-write after the fork), which
  % would be charged to whichever call of ours came next.
  for k = 1:repeats
    status = system (sprintf ("/usr/bin/python3 '%s' '%s' 1 '%s'", ...
                              fullfile (here, "statsmodels_bench.py"), data, results));
    if (status != 0)
      delete (data);
      error ("host_bench: statsmodels_bench.py failed (is python3-statsmodels installed?)");
    endif
    f = fopen (results, "r"); r = fread (f, Inf, "double"); fclose (f); delete (results);
    sm_filter(k) = r(1); sm_smoother(k) = r(2);
  endfor
  evidence_args = {prob.hyp, prob.x, prob.y, model.V, model.Phi, model.Q};
  smoother_args = {prob.hyp, prob.x, prob.y, none, model.V, model.Phi, model.Q};
  timed ("markov_evidence", evidence_args, 2);
  timed ("markov_smoother", smoother_args, 4);
  for k = 1:repeats
    % As in the table's rounds, the outputs of the previous round are released before timing.
    clear e s;
    [t_filter(k), e] = timed ("markov_evidence", evidence_args, 2);
    [t_smoother(k), s] = timed ("markov_smoother", smoother_args, 4);
  endfor
  nle = e{1}; snle = s{1}; ms = s{2}; Ps = s{3};
  delete (data);
  sm_nle = r(3);
  sm_means = reshape (r(4:3 + 2 * N), 2, N);
  sm_covs = reshape (r(4 + 2 * N:end), 4, N);
  means = cell2mat (reshape (ms, 1, []));
  covs = reshape (cell2mat (reshape (Ps, 1, [])), 4, []);
  rows = {other_row("statsmodels loglike / evidence", N, t_filter, sm_filter), ...
          other_row("statsmodels smooth / smoother", N, t_smoother, sm_smoother)};
  rel = @(a, b) max (abs (a(:) - b(:))) / max (1, max (abs (b(:))));
  e = [abs(nle - sm_nle) / abs(sm_nle), abs(snle - sm_nle) / abs(sm_nle), ...
       rel(means, sm_means), rel(covs, sm_covs)];
  check = struct ("what", sprintf ("statsmodels N = %d: evidence, smoothed means and covariances", N), ...
                  "ok", all (e < 1e-8), ...
                  "detail", sprintf ("relative differences %.1e %.1e %.1e %.1e", e));
endfunction

function [rows, check] = compare_dense (prob, model, repeats)
  % The GP written densely: K the Matern-3/2 kernel matrix of x, then Cholesky.
  N = prob.N; x = prob.x; y = prob.y;
  r = abs (x - x') * (sqrt (3) / prob.ell);
  K = prob.sigvar * (1 + r) .* exp (-r);
  t_dense = zeros (repeats, 1);
  for k = 1:repeats
    start = tic ();
    L = chol (K + prob.noise * eye (N), "lower");
    alpha = L' \ (L \ y);
    nle = 0.5 * (y' * alpha) + sum (log (diag (L))) + 0.5 * N * log (2 * pi);
    W = L \ K;
    mean_f = K * alpha;
    var_f = prob.sigvar - sum (W .^ 2, 1)';
    t_dense(k) = toc (start);
  endfor
  t_ours = zeros (repeats, 1);
  for k = 1:repeats
    clear s;
    [t_ours(k), s] = timed ("markov_smoother", {prob.hyp, x, y, zeros(0, 1), model.V, model.Phi, model.Q}, 4);
  endfor
  snle = s{1}; ms = s{2}; Ps = s{3};
  means = cell2mat (reshape (ms, 1, []));
  covs = reshape (cell2mat (reshape (Ps, 1, [])), 4, []);
  rows = {other_row("dense GP / smoother", N, t_ours, t_dense)};
  rel = @(a, b) max (abs (a(:) - b(:))) / max (1, max (abs (b(:))));
  e = [abs(snle - nle) / abs(nle), rel(means(1, :)', mean_f), rel(covs(1, :)', var_f)];
  check = struct ("what", sprintf ("dense GP N = %d: evidence, smoothed means and variances", N), ...
                  "ok", all (e < 1e-6), ...
                  "detail", sprintf ("relative differences %.1e %.1e %.1e", e));
endfunction

function row = other_row (what, N, ours, other)
  % A comparison row: ours (.oct) beside another implementation, whose rounds come first.
  row = struct ("what", what, "N", N, "oct", median (ours), "oct_host", NaN, "oct_ratio", NaN, ...
                "oct_mex_ratio", NaN, "mex_bound", NaN, "mex", NaN, "mex_host", NaN, "mex_ratio", NaN, "direct", NaN, ...
                "direct_ratio", NaN, "other", median (other), "speedup", median (other) / median (ours));
endfunction

function print_table (rows, checks)
  printf ("\nTimes in seconds, medians of the rounds; every ratio is the median of each round's ratio.\n");
  printf ("host: the host's own cost of the same call (read every input, create outputs of the same shapes),\n");
  printf ("as an .oct and as a MEX file; /mexhost: the .oct call over the MEX file's host cost.\n");
  printf ("core: host_direct_oct, the host's own cost plus the command's core, unvalidated, nothing between.\n");
  printf ("bound: (MEX host cost + the bare core's own time, core - host of the .oct) / MEX host cost,\n");
  printf ("the least .mex / host that any gateway could give.\n");
  printf ("other: statsmodels or the dense GP on the same model and data, all its rounds first;\n");
  printf ("speed-up = other / .oct, the ratio of their medians.\n\n");
  printf ("%-31s %7s | %9s %9s %6s %8s %9s %6s | %9s %9s %6s %6s | %9s %8s\n", "command", ...
          "N", ".oct", "host", "/host", "/mexhost", "core", "/core", ".mex", "host", "/host", ...
          "bound", "other", "speed-up");
  for k = 1:numel (rows)
    r = rows{k};
    printf ("%-31s %7d | %9s %9s %6s %8s %9s %6s | %9s %9s %6s %6s | %9s %8s\n", r.what, r.N, ...
            num (r.oct, "%.5f"), num (r.oct_host, "%.5f"), num (r.oct_ratio, "%.2f"), ...
            num (r.oct_mex_ratio, "%.3f"), ...
            num (r.direct, "%.5f"), num (r.direct_ratio, "%.2f"), num (r.mex, "%.5f"), ...
            num (r.mex_host, "%.5f"), num (r.mex_ratio, "%.2f"), num (r.mex_bound, "%.2f"), ...
            num (r.other, "%.5f"), ...
            num (r.speedup, "%.1f"));
  endfor
  printf ("\nValue checks:\n");
  failed = 0;
  for k = 1:numel (checks)
    c = checks{k};
    printf ("  %-4s %s %s\n", ifelse_text (c.ok, "ok", "FAIL"), c.what, c.detail);
    failed += ! c.ok;
  endfor
  if (failed > 0)
    error ("host_bench: %d value checks failed", failed);
  endif
endfunction

function s = num (v, fmt)
  if (isnan (v))
    s = "-";
  else
    s = sprintf (fmt, v);
  endif
endfunction

function s = ifelse_text (c, a, b)
  if (c)
    s = a;
  else
    s = b;
  endif
endfunction
