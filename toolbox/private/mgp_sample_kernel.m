function [F, Fx] = mgp_sample_kernel (x, y, xs, k, S, seed, args)
  % [F, Fx] = mgp_sample_kernel (x, y, xs, k, S, seed, args)
  %
  % mgp_sample with a kernel (see mgp_sample): S posterior paths of the latent function, or of
  % some top-level parts of k, or of their derivative, at xs (F, S x numel (xs)) and at x (Fx,
  % S x numel (x), in the order of x), by markov_model_sampler in linear time; seeds that
  % differ by 2^32 give the same paths, as that command takes 32-bit seeds. Under a
  % likelihood that is not Gaussian the paths are of the Laplace approximation's posterior:
  % the sampler's targets and noise are its sites. With "predictive" each path's values
  % become draws of new targets given them (one exposure, one trial), by inversion of
  % uniforms from a stream the seed fixes.
  caller = 'mgp_sample';
  given = mgp_options (caller, {'component', 'pointnoise', 'derivative', 'likelihood', ...
                                'exposure', 'trials', 'predictive'}, args);
  opts = struct ('component', [], 'pointnoise', [], 'derivative', false, 'predictive', false);
  for f = fieldnames (given)'
    opts.(f{1}) = given.(f{1});
  end
  S = mgp_check_scalar (caller, 'S', S, 'count');
  seed = mgp_check_scalar (caller, 'seed', seed, 'seed');
  derivative = mgp_check_scalar (caller, 'derivative', opts.derivative, 'flag');
  predictive = mgp_check_scalar (caller, 'predictive', opts.predictive, 'flag');
  x0 = x;
  [p, lik, k] = mgp_likelihood_setup (caller, x, y, xs, k, given, opts.pointnoise);
  part = mgp_component_select (caller, k, opts.component);
  if (predictive && (derivative || ~ isempty (part)))
    error (['markovgp:', caller, ':predictive'], '%s: "predictive" draws new targets of the whole function: not with "component" or "derivative"', ...
           caller);
  end
  t = [p.xs; double(x0(:))];          % the test inputs, then the training inputs
  ns = numel (p.xs);
  F = zeros (S, ns); Fx = zeros (S, numel (x0));
  if (isempty (t) || S == 0)
    return;
  end
  t = [t, double(derivative) * ones(size (t))];
  try
    G = markov_model_sampler (p.model, p.theta, p.x, p.y, p.pointvar, t, part, S, ...
                              mod (seed, 2^32), p.sites{:})';
  catch err
    if (~ strcmp (err.identifier, 'markovgp:markov_model_sampler:derivative'))
      mgp_own_error (caller, err);
    end
    lead = 'asks for what the model cannot give: ';
    at = strfind (err.message, lead);
    error (['markovgp:', caller, ':derivative'], '%s: "derivative" asks for what the kernel cannot give: %s', caller, ...
           err.message(at(1) + numel (lead):end));
  end
  if (predictive)
    G = new_targets (lik, G, p.noise, seed);
  end
  F = G(:, 1:ns);
  Fx = G(:, ns + 1:end);
end

function Y = new_targets (lik, G, noise, seed)
  % A draw of a new target given each value of the paths G (S x points): each path's draws
  % from its own run of the stream, so that the first paths of a call are those of one with
  % fewer.
  [S, n] = size (G);
  % Far into the stream: its first numbers from a small seed are near 0 (16807 seed / (2^31 - 1)),
  % which would make the first draw of every path an extreme one.
  state = mgp_mcmc_stream ('jump', mod (seed, 2^32), 2^45);
  z = reshape (mgp_normals (state, S * n), n, S)';
  if (isempty (lik))
    Y = G + sqrt (noise) * z;
    return;
  end
  u = 0.5 * erfc (-z / sqrt (2));
  Y = reshape (mgp_predictive_quantiles (lik, G(:), zeros (S * n, 1), u(:), true), S, n);
end
