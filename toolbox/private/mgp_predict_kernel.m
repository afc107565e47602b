function [mu, s2, nlml] = mgp_predict_kernel (x, y, xs, k, args)
  % [mu, s2, nlml] = mgp_predict_kernel (x, y, xs, k, args)
  %
  % mgp_predict with a kernel (see mgp_predict): the posterior of the latent function, or of
  % some top-level parts of k, at xs through markov_model_posterior; args holds the options.
  caller = 'mgp_predict';
  given = mgp_options (caller, {'component', 'predictive', 'pointnoise', 'derivative', ...
                                'covariance'}, args);
  opts = struct ('component', [], 'predictive', false, 'pointnoise', [], ...
                 'derivative', false, 'covariance', false);
  for f = fieldnames (given)'
    opts.(f{1}) = given.(f{1});
  end
  for f = {'predictive', 'derivative', 'covariance'}
    opts.(f{1}) = mgp_check_scalar (caller, f{1}, opts.(f{1}), 'flag');
  end
  p = mgp_kernel_setup (caller, x, y, xs, k, opts.pointnoise);
  part = mgp_component_select (caller, k, opts.component);
  if (opts.predictive && ~ isempty (part))
    error ('%s: "predictive" is for the whole function: a new target holds every part and the noise', ...
           caller);
  end
  if (opts.predictive && opts.derivative)
    error ('%s: "predictive" and "derivative" do not go together: targets observe the function, not its derivative', ...
           caller);
  end
  if (opts.derivative)
    error ('%s: "derivative" needs derivative posteriors from markov_model_posterior, which this build lacks', ...
           caller);
  end
  if (opts.covariance)
    error ('%s: "covariance" needs the covariance output of markov_model_posterior, which this build lacks', ...
           caller);
  end
  [mu, s2] = markov_model_posterior (p.model, p.theta, p.x, p.y, p.pointvar, p.xs, part);
  if (opts.predictive)
    s2 = s2 + p.noise;
  end
  if (nargout > 2)
    if (isempty (p.x))
      nlml = 0;
    else
      nlml = markov_model_evidence (p.model, p.theta, p.x, p.y, p.pointvar);
    end
  end
end
