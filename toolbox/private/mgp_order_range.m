function [lowest, highest] = mgp_order_range (name)
  % [lowest, highest] = mgp_order_range (name)
  %
  % The approximation orders the engine builds for the kernel name ('sqexp': its order,
  % 'ratquad': its mixture terms, 'periodic': its harmonics); the option value 0 stands for
  % the order the engine chooses. The periodic kernel's limit is the engine's largest state (256
  % dimensions): 2 per harmonic and 1 for the mean level. [] for a kernel without an order.
  switch (name)
    case 'sqexp'
      lowest = 2; highest = 20;
    case 'ratquad'
      lowest = 2; highest = 20;
    case 'periodic'
      lowest = 1; highest = 127;
    otherwise
      lowest = []; highest = [];
  end
end
