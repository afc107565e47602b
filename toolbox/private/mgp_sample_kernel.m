function [F, Fx] = mgp_sample_kernel (x, y, xs, k, S, seed, args)
  % [F, Fx] = mgp_sample_kernel (x, y, xs, k, S, seed, args)
  %
  % mgp_sample with a kernel (see mgp_sample): S posterior paths of the latent function, or of
  % some top-level parts of k, at xs (F, S x numel (xs)) and at x (Fx, S x numel (x), in the
  % order of x), drawn from the joint posterior covariance that markov_model_posterior gives
  % among the distinct inputs: mean + A z with A A' the covariance (its Cholesky factor, or a
  % square root from its eigenvalues where that fails) and z from the toolbox's seeded stream.
  caller = 'mgp_sample';
  given = mgp_options (caller, {'component', 'pointnoise'}, args);
  pointvar = [];
  if (isfield (given, 'pointnoise'))
    pointvar = given.pointnoise;
  end
  component = [];
  if (isfield (given, 'component'))
    component = given.component;
  end
  S = mgp_check_scalar (caller, 'S', S, 'count');
  seed = mgp_check_scalar (caller, 'seed', seed, 'seed');
  x0 = x;
  p = mgp_kernel_setup (caller, x, y, xs, k, pointvar);
  part = mgp_component_select (caller, k, component);
  [u, ~, where] = unique ([p.xs; double(x0(:))]);
  F = zeros (S, numel (p.xs)); Fx = zeros (S, numel (x0));
  if (isempty (u) || S == 0)
    return;
  end
  try
    [mu, ~, C] = markov_model_posterior (p.model, p.theta, p.x, p.y, p.pointvar, u, part);
  catch err
    if (isempty (strfind (err.message, 'output')))
      rethrow (err);
    end
    error ('%s: sampling with a kernel needs the covariance output of markov_model_posterior, which this build lacks', ...
           caller);
  end
  C = (C + C') / 2;
  [A, fail] = chol (C, 'lower');
  if (fail)
    [V, D] = eig (C);
    A = V * diag (sqrt (max (diag (D), 0)));
  end
  z = reshape (mgp_normals (seed, numel (u) * S), numel (u), S);
  G = (repmat (mu(:), 1, S) + A * z)';
  F = G(:, where(1:numel (p.xs)));
  Fx = G(:, where(numel (p.xs) + 1:end));
end
