function mgp_check_matern_model (caller, model)
  % mgp_check_matern_model (caller, model)
  %
  % Rejects a model that is not a structure from mgp_matern built with its derivatives.
  core = {'V', 'Phi', 'Q', 'dim', 'gaps'};
  if (~ (isstruct (model) && isscalar (model) && all (isfield (model, core))))
    error (['markovgp:', caller, ':model'], '%s: model must be a model from mgp_matern, not %s', caller, mgp_describe (model));
  end
  if (~ all (isfield (model, {'dVdlambda', 'dVdSigvar', 'dPhidlambda', 'dQdlambda', ...
                               'dQdSigvar', 'dPhidgap', 'dQdgap'})))
    error (['markovgp:', caller, ':model'], '%s: the model has no derivatives (build it with derivatives)', caller);
  end
end
