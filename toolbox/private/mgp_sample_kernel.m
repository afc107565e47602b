function [F, Fx] = mgp_sample_kernel (x, y, xs, k, S, seed, args)
  % [F, Fx] = mgp_sample_kernel (x, y, xs, k, S, seed, args)
  %
  % mgp_sample with a kernel (see mgp_sample): S posterior paths of the latent function, or of
  % some top-level parts of k, or of their derivative, at xs (F, S x numel (xs)) and at x (Fx,
  % S x numel (x), in the order of x), by markov_model_sampler in linear time; seeds that
  % differ by 2^32 give the same paths, as that command takes 32-bit seeds.
  caller = 'mgp_sample';
  given = mgp_options (caller, {'component', 'pointnoise', 'derivative'}, args);
  opts = struct ('component', [], 'pointnoise', [], 'derivative', false);
  for f = fieldnames (given)'
    opts.(f{1}) = given.(f{1});
  end
  S = mgp_check_scalar (caller, 'S', S, 'count');
  seed = mgp_check_scalar (caller, 'seed', seed, 'seed');
  derivative = mgp_check_scalar (caller, 'derivative', opts.derivative, 'flag');
  x0 = x;
  p = mgp_kernel_setup (caller, x, y, xs, k, opts.pointnoise);
  part = mgp_component_select (caller, k, opts.component);
  t = [p.xs; double(x0(:))];          % the test inputs, then the training inputs
  ns = numel (p.xs);
  F = zeros (S, ns); Fx = zeros (S, numel (x0));
  if (isempty (t) || S == 0)
    return;
  end
  t = [t, double(derivative) * ones(size (t))];
  try
    G = markov_model_sampler (p.model, p.theta, p.x, p.y, p.pointvar, t, part, S, ...
                              mod (seed, 2^32))';
  catch err
    if (~ strcmp (err.identifier, 'markovgp:markov_model_sampler:derivative'))
      mgp_own_error (caller, err);
    end
    lead = 'asks for what the model cannot give: ';
    at = strfind (err.message, lead);
    error (['markovgp:', caller, ':derivative'], '%s: "derivative" asks for what the kernel cannot give: %s', caller, ...
           err.message(at(1) + numel (lead):end));
  end
  F = G(:, 1:ns);
  Fx = G(:, ns + 1:end);
end
