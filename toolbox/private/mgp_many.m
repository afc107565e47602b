function [outs, run] = mgp_many (caller, nout, args, cellopts)
  % [outs, run] = mgp_many (caller, nout, args, cellopts)
  %
  % Many series at once: caller (a toolbox function: 'mgp_fit', 'mgp_predict') called as
  % [out{1:nout}] = caller (args_i{:}) for each series i, independently, and outs(i, :) its
  % outputs (n x nout), in the series' order. args{1} and args{2} are cells of the series' x and y (the
  % same count n); every later argument that is a cell gives one value per series (it must hold
  % n of them) and any other is the same for all, both among the positional arguments and as
  % option values; but the options named in cellopts (lower case), whose values may be cells
  % of their own, are one per series only as a cell of n cells. The option "parallel" (true, false or a number of workers) is read here and
  % not passed on: by default the series run in parallel when there is more than one and
  % Octave's parallel package (parcellfun) or MATLAB's Parallel Computing Toolbox (parfor) is
  % there, with a worker per core; serially otherwise. Each series runs alone and the same way
  % in each of the three, so the results are the same bit for bit.
  %
  % What a series prints is printed after it in the series' order, its warnings raised again
  % with 'series i' in the message (and their identifier), and an error in a series is raised
  % for the first failing series in the order, naming it, with its identifier. run:
  % struct with mode ('serial', 'parcellfun' or 'parfor'), workers and seconds.
  start = tic ();
  if (nargin < 4)
    cellopts = {};
  end
  [n, per, shared, want] = split (caller, args, cellopts);
  [mode, workers] = how (caller, n, want);
  ws = warning ();
  plain = strcmp (mode, 'parcellfun');
  if (plain)
    shared = mgp_plain (shared, 'encode');  % the kernels as the workers can take them
  end
  tasks = cell (n, 1);
  for i = 1:n
    a = shared;
    for j = 1:numel (per)
      a{per(j)} = a{per(j)}{i};
    end
    tasks{i} = a;
  end
  results = cell (n, 1);
  if (plain)
    if (exist ('OCTAVE_VERSION', 'builtin'))
      % A handle to the task itself (the workers find a private function by its handle, not
      % by its name inside an anonymous function), the arguments it shares repeated.
      same = @(v) repmat ({v}, n, 1);
      results = parcellfun (workers, @mgp_many_task, same (caller), same (nout), tasks, ...
                            same (ws), same (true), 'UniformOutput', false, ...
                            'VerboseLevel', 0);
      for i = 1:n
        results{i}.out = mgp_plain (results{i}.out, 'decode');
      end
    end
  elseif (strcmp (mode, 'parfor'))
    parfor (i = 1:n, workers)
      results{i} = mgp_many_task (caller, nout, tasks{i}, ws, false);
    end
  end
  outs = cell (n, nout);
  for i = 1:n
    if (strcmp (mode, 'serial'))
      results{i} = mgp_many_task (caller, nout, tasks{i}, ws, false);
    end
    r = results{i};
    replay (caller, i, r.printed);
    if (~ isempty (r.message))
      error (struct ('message', sprintf ('%s: series %d: %s', caller, i, ...
                                         own_error (caller, r.message, r.identifier)), ...
                     'identifier', r.identifier));
    end
    outs(i, :) = r.out;
  end
  run = struct ('mode', mode, 'workers', workers, 'seconds', toc (start));
end

function [n, per, shared, want] = split (caller, args, cellopts)
  % The series' count and the arguments: per lists those given per series (cells), shared
  % holds every argument with the option "parallel" taken out; want is its value (NaN: unset).
  x = args{1};
  n = numel (x);
  if (numel (args) < 2 || ~ iscell (args{2}))
    error (['markovgp:', caller, ':y'], '%s: with a cell of series for x, y must be a cell of as many series', caller);
  end
  if (numel (args{2}) ~= n)
    error (['markovgp:', caller, ':sizes'], '%s: x holds %d series and y %d; they must hold the same number', caller, n, ...
           numel (args{2}));
  end
  names = {'x', 'y'};
  for a = 1:2
    inner = find (cellfun (@iscell, args{a}(:)), 1);
    if (~ isempty (inner))
      error (['markovgp:', caller, ':', names{a}], '%s: series %d of %s is a cell: each series is one vector, and a cell of series holds no cells', ...
             caller, inner, names{a});
    end
  end
  want = NaN;
  % Options are name, value pairs from the first text argument after the model (argument 3).
  first = numel (args) + 1;
  for j = 4:numel (args)
    if (mgp_is_text (args{j}))
      first = j;
      break;
    end
  end
  keep = true (1, numel (args));
  for j = first:2:numel (args)
    [ok, name] = mgp_is_text (args{j});
    if (ok && strcmpi (name, 'parallel'))
      if (j == numel (args))
        error (['markovgp:', caller, ':parallel'], '%s: the option "parallel" needs a value (true, false or a number of workers)', ...
               caller);
      end
      want = workers_option (caller, args{j + 1});
      keep(j:j + 1) = false;
    end
  end
  per = [];
  for j = 1:numel (args)
    if (keep(j) && iscell (args{j}) && j > first && mod (j - first, 2) == 1)
      [~, name] = mgp_is_text (args{j - 1});
      if (any (strcmpi (name, cellopts)) && ~ all (cellfun (@iscell, args{j}(:))))
        continue;                       % the option's own cell, the same for all series
      end
    end
    if (keep(j) && iscell (args{j}))
      if (numel (args{j}) ~= n)
        if (j > first && mod (j - first, 2) == 1)
          [~, name] = mgp_is_text (args{j - 1});
          what = sprintf ('the value of "%s"', name);
        else
          what = sprintf ('argument %d', j);
        end
        error (['markovgp:', caller, ':sizes'], '%s: %s is a cell of %d values for %d series (a cell gives one value per series)', ...
               caller, what, numel (args{j}), n);
      end
      per(end + 1) = sum (keep(1:j));
    end
  end
  shared = args(keep);
end

function w = workers_option (caller, v)
  % "parallel": true (a worker per core: Inf), false (1) or a number of workers.
  if (islogical (v) && isscalar (v))
    w = 1;
    if (v)
      w = Inf;
    end
  elseif (isa (v, 'double') && isreal (v) && isscalar (v) && v >= 0 && v == fix (v))
    w = max (v, 1);
  else
    error (['markovgp:', caller, ':parallel'], '%s: parallel must be true, false or a number of workers, not %s', caller, ...
           mgp_describe (v));
  end
end

function [mode, workers] = how (caller, n, want)
  % Where the series run: serially, through parcellfun (Octave) or parfor (MATLAB).
  mode = 'serial';
  workers = 1;
  if (isnan (want))
    want = Inf;
  end
  if (n < 2 || want < 2)
    return;
  end
  if (exist ('OCTAVE_VERSION', 'builtin'))
    if (exist ('parcellfun') ~= 2)
      try
        pkg ('load', 'parallel');
      catch
      end
    end
    if (exist ('parcellfun') == 2)
      mode = 'parcellfun';
      workers = min ([want, nproc(), n]);
      if (want < Inf)
        workers = min (want, n);
      end
    end
  elseif (license ('test', 'Distrib_Computing_Toolbox') && ~ isempty (ver ('parallel')))
    try
      pool = gcp ();
      workers = min ([want, pool.NumWorkers, n]);
      mode = 'parfor';
    catch err
      warning ([caller, ':serial'], '%s: no parallel pool (%s); the series run serially', ...
               caller, err.message);
    end
  end
  if (workers < 2)
    mode = 'serial';
    workers = 1;
  end
end

function replay (caller, i, printed)
  % What series i printed, its warnings raised again naming it.
  for k = 1:size (printed, 1)
    if (strcmp (printed{k, 1}, 'text'))
      fprintf ('%s', printed{k, 2});
    else
      msg = sprintf ('%s: series %d: %s', caller, i, own (caller, printed{k, 2}));
      if (isempty (printed{k, 3}))
        warning ('%s', msg);
      else
        warning (printed{k, 3}, '%s', msg);
      end
    end
  end
end

function msg = own_error (caller, msg, identifier)
  % An error's message without its leading 'caller: ', which caller's own errors (their
  % identifiers markovgp:<caller>:...) all carry.
  own = ['markovgp:', caller, ':'];
  if (strncmp (identifier, own, numel (own)))
    msg = msg(numel (caller) + 3:end);
  end
end

function msg = own (caller, msg)
  % A warning's message without its leading 'caller: '.
  prefix = [caller, ': '];
  if (strncmp (msg, prefix, numel (prefix)))
    msg = msg(numel (prefix) + 1:end);
  end
end
