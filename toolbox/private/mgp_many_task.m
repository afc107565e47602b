function r = mgp_many_task (fun, nout, args, warnings, plain)
  % r = mgp_many_task (fun, nout, args, warnings, plain)
  %
  % One series of a many-series call: [out{1:nout}] = fun (args{:}) under the caller's warning
  % state warnings, with what it prints captured. r.out holds the outputs, r.printed what it
  % printed in order, as rows {'text', text, ''} and {'warning', message, identifier}, and
  % r.message and r.identifier the error that stopped it ('' when none). With plain true the
  % kernels among args and outputs travel as mgp_plain structures (in and out of the parallel
  % package's workers). The same in every worker and in the caller's own process.
  if (plain)
    args = mgp_plain (args, 'decode');
  end
  out = cell (1, nout);
  failure = [];
  old = warning ();
  warning (warnings);
  warning ('off', 'backtrace');
  lastwarn ('');
  text = evalc ('try, [out{1:nout}] = feval (fun, args{:}); catch err, failure = err; end');
  [lastmsg, lastid] = lastwarn ();
  warning (old);
  r = struct ('out', {out}, 'printed', {cell(0, 3)}, 'message', '', 'identifier', '');
  if (~ isempty (failure))
    r.message = failure.message;
    r.identifier = failure.identifier;
    r.out = cell (1, nout);
  elseif (plain)
    r.out = mgp_plain (out, 'encode');
  end
  % Warnings print as 'warning: message' (Octave) or 'Warning: message' (MATLAB) lines; the
  % last one raised has its identifier from lastwarn.
  lines = strsplit (text, sprintf ('\n'));
  chunk = '';
  for i = 1:numel (lines)
    line = lines{i};
    if (strncmp (line, 'warning: ', 9) || strncmp (line, 'Warning: ', 9))
      if (~ isempty (chunk))
        r.printed(end + 1, :) = {'text', chunk, ''};
        chunk = '';
      end
      id = '';
      if (strcmp (line(10:end), lastmsg))
        id = lastid;
      end
      r.printed(end + 1, :) = {'warning', line(10:end), id};
    elseif (i < numel (lines))
      chunk = [chunk, line, sprintf('\n')];
    else
      chunk = [chunk, line];
    end
  end
  if (~ isempty (chunk))
    r.printed(end + 1, :) = {'text', chunk, ''};
  end
end
