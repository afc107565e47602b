function opts = example_options (opts, args)
  % opts = example_options (defaults, {name, value, ...}): the examples' options, names
  % matched without regard to case.
  if (mod (numel (args), 2) ~= 0)
    error ('example: options must come in name, value pairs');
  end
  for i = 1:2:numel (args)
    name = lower (args{i});
    if (~ isfield (opts, name))
      error ('example: unknown option "%s"', name);
    end
    opts.(name) = args{i + 1};
  end
end
