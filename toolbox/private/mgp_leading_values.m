function [values, next] = mgp_leading_values (caller, args)
  % [values, next] = mgp_leading_values (caller, args)
  %
  % The numeric arguments at the head of args (a kernel's or a likelihood's values, before its
  % options), stacked in one column, and the index of the first argument after them. A complex
  % value is caller's error markovgp:<caller>:values.
  values = zeros (0, 1);
  next = 1;
  while (next <= numel (args) && isnumeric (args{next}))
    v = args{next};
    if (~ isreal (v))
      error (['markovgp:', caller, ':values'], '%s: the values must be real', caller);
    end
    values = [values; double(v(:))];
    next = next + 1;
  end
end
