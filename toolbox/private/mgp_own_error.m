function mgp_own_error (caller, err)
  % mgp_own_error (caller, err)
  %
  % Raises the error err again as caller's own when it comes from the kernel class or from a
  % model command (markov_model_evidence, _posterior, _sampler) that caller ran, as its
  % identifier markovgp:<function>:<what> tells: its message under caller's name, the command's
  % arguments named as the toolbox names them (the kernel, its values, "pointnoise",
  % "component"), and the identifier markovgp:<caller>:<what> with what renamed the same way.
  % Any other error is raised again as it is.
  parts = regexp (err.identifier, '^markovgp:(mgp_kernel|markov_model_\w+):(\w+)$', 'tokens', ...
                  'once');
  if (isempty (parts))
    rethrow (err);
  end
  msg = err.message;
  lead = [parts{1}, ': '];
  if (strncmp (msg, lead, numel (lead)))
    msg = msg(numel (lead) + 1:end);
  end
  terms = {'model (argument 1) is not a model: ', 'the kernel cannot be built: '
           'theta (argument 2) is out of range: ', 'a value of the kernel is out of range: '
           'theta (argument 2) ', 'the values of the kernel '
           'pointvar (argument 5) ', 'pointnoise '
           'part (argument 7) ', 'component '
           'options.bound = 1', 'mgp_likelihood''s "approximation", "bound"'
           'the gradient (output 2) ', 'the gradient '};
  for i = 1:size (terms, 1)
    msg = strrep (msg, terms{i, 1}, terms{i, 2});
  end
  msg = regexprep (msg, ' \(argument \d+\)', '');
  error (struct ('message', sprintf ('%s: %s', caller, msg), ...
                 'identifier', sprintf ('markovgp:%s:%s', caller, own_kind (parts{2}))));
end

function what = own_kind (what)
  % The toolbox's name for what a model command's identifier names.
  renamed = {'model', 'kernel'; 'theta', 'values'; 'pointvar', 'pointnoise'; 'part', 'component'};
  i = find (strcmp (what, renamed(:, 1)));
  if (~ isempty (i))
    what = renamed{i, 2};
  end
end
