function [lowest, highest] = mgp_order_range (name)
  % [lowest, highest] = mgp_order_range (name)
  %
  % The approximation orders the engine builds for the kernel name ('sqexp': its order,
  % 'ratquad': its mixture terms, 'periodic': its harmonics), from the engine's table of kernels
  % (markov_model_kernels); the option value 0 stands for the order the engine chooses. [] for a
  % kernel without an order.
  lowest = []; highest = [];
  kernels = markov_model_kernels ();
  row = kernels(strcmp (name, {kernels.name}));
  if (~ isempty (row))
    lowest = row.lowest; highest = row.highest;
  end
end
