function [k, is_kernel] = mgp_kernel_arg (caller, k)
  % [k, is_kernel] = mgp_kernel_arg (caller, k)
  %
  % A kernel argument as an mgp_kernel: a kernel as it is, a saved kernel (the struct that
  % mgp_kernel_struct gives, or a kernel reloaded from a -v6 or -v7 file as a struct) rebuilt,
  % and any other struct refused as caller's error markovgp:<caller>:saved. is_kernel is
  % false (k unchanged) for a value that is neither.
  is_kernel = isa (k, 'mgp_kernel');
  if (is_kernel || ~ isstruct (k))
    return;
  end
  try
    k = mgp_kernel (k);
  catch err
    mgp_own_error (caller, err);
  end
  is_kernel = true;
end
