function tf = mgp_is_draws (v)
  % tf = mgp_is_draws (v)
  %
  % True for the draws mgp_mcmc returns (its first output, ks): a struct with the matrix of
  % draws (theta) and the kernel they are values of.
  tf = isstruct (v) && isscalar (v) && all (isfield (v, {'theta', 'kernel', 'free'})) ...
       && isa (v.kernel, 'mgp_kernel') && isnumeric (v.theta) && ismatrix (v.theta);
end
