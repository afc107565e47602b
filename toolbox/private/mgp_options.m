function given = mgp_options (caller, names, args)
  % given = mgp_options (caller, names, args)
  %
  % Reads the name, value pairs in the cell args. names lists the options in lower case; a name
  % in args is matched without regard to case and may be a character vector or a string object.
  % given has one field per option present, holding its value as passed (the last one when an
  % option is repeated); the caller checks the values. An odd count, a name that is not text
  % and an unknown name are errors naming the options of caller.
  list = sprintf ('%s, ', names{:});
  list = list(1:end-2);
  if (mod (numel (args), 2) ~= 0)
    error (['markovgp:', caller, ':options'], '%s: options must come in name, value pairs (options: %s)', caller, list);
  end
  given = struct ();
  for k = 1:2:numel (args)
    [ok, name] = mgp_is_text (args{k});
    if (~ ok)
      error (['markovgp:', caller, ':options'], '%s: expected an option name, not %s (options: %s)', caller, ...
             mgp_describe (args{k}), list);
    end
    i = find (strcmpi (name, names), 1);
    if (isempty (i))
      error (['markovgp:', caller, ':options'], '%s: unknown option "%s" (options: %s)', caller, name, list);
    end
    given.(names{i}) = args{k + 1};
  end
end
