function mgp_test_rejects (command, nout, cases)
  % Each case {pattern, args}: command called with args and nout outputs must end with an error
  % whose message matches the regular expression pattern.
  for k = 1:numel (cases)
    args = cases{k}{2};
    out = cell (1, nout);
    try
      [out{:}] = feval (command, args{:});
    catch err
      assert (! isempty (regexp (err.message, cases{k}{1}, "once")), ...
              sprintf ("%s, case %d: %s", command, k, err.message));
      assert (! isempty (regexp (err.identifier, ["^markovgp:" command ":\\w+$"], "once")), ...
              sprintf ("%s, case %d: identifier \"%s\" of %s", command, k, err.identifier, ...
                       err.message));
      continue;
    end_try_catch
    error ("%s, case %d was accepted", command, k);
  endfor
endfunction
