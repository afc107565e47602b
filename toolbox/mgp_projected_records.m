function [dV, dModel] = mgp_projected_records (model, dgap)
  % [dV, dModel] = mgp_projected_records (model)
  % [dV, dModel] = mgp_projected_records (model, dgap)
  %
  % The derivative inputs 8 and 9 of projected_evidence for a model from mgp_matern. For a
  % model built along projected inputs t = X w (sorted), dgap is the (N-1) x M matrix of
  % derivatives of the gaps t(k+1) - t(k) with respect to the projection parameters w (for
  % t = X w in sorted order, dgap = diff (X)); without it M = 0, the one-dimensional fit.
  % Fields are read by position: dV holds the derivatives of V with respect to Sigvar and then
  % lambda; entry k of dModel holds those of Phi{k} and Q{k} with respect to lambda, lambda and
  % Sigvar, then D x D x M stacks with respect to w_1 .. w_M.
  %
  % Example (negative log evidence and its gradient, noise variance sn):
  %   m = mgp_matern (5/2, x, lambda, sigvar);
  %   [dV, dModel] = mgp_projected_records (m);
  %   [nle, ~, d_lambda, d_sigvar, d_sn] = projected_evidence ([0; 0; sn], x, y, m.V, ...
  %       m.Phi, m.Q, zeros (m.dim, 1), dV, dModel, zeros (0, 1));
  if (nargin < 1)
    error ('markovgp:mgp_projected_records:usage', 'mgp_projected_records: usage: [dV, dModel] = mgp_projected_records (model, dgap), with model from mgp_matern');
  end
  mgp_check_matern_model ('mgp_projected_records', model);
  n = numel (model.Phi);
  D = model.dim;
  if (nargin < 2)
    dgap = zeros (n, 0);
  end
  if (~ (isa (dgap, 'double') && isreal (dgap) && ~ issparse (dgap) && ndims (dgap) == 2))
    error ('markovgp:mgp_projected_records:dgap', 'mgp_projected_records: dgap must be a real double matrix, not %s', mgp_describe (dgap));
  end
  M = size (dgap, 2);
  if (size (dgap, 1) ~= n)
    error ('markovgp:mgp_projected_records:dgap', 'mgp_projected_records: dgap must have one row per gap (%d), not %d', n, size (dgap, 1));
  end
  if (~ all (isfinite (dgap(:))))
    error ('markovgp:mgp_projected_records:dgap', 'mgp_projected_records: dgap must be finite');
  end
  dV = struct ('dVdSigvar', model.dVdSigvar, 'dVdlambda', model.dVdlambda);
  if (n == 0)
    dModel = cell (0, 1);
    return;
  end
  fields = {'dPhidlambda', model.dPhidlambda, 2;
            'dQdlambda', model.dQdlambda, 2;
            'dQdSigvar', model.dQdSigvar, 2};
  if (M == 0)
    % Every entry depends on its gap alone: one per distinct gap length, shared.
    none = zeros (D, D, 0);
    dModel = mgp_step_structs (model.gaps, [fields; {'dPhidw', none, 0; 'dQdw', none, 0}]);
  else
    % dPhi/dw_j = dPhi/dgap dgap_j, for every gap at once as D x D x M x (N-1) stacks.
    g = reshape (dgap.', 1, 1, M, n);
    dPhidw = reshape (model.dPhidgap, D, D, 1, n) .* g;
    dQdw = reshape (model.dQdgap, D, D, 1, n) .* g;
    fields = [fields; {'dPhidw', dPhidw, 3; 'dQdw', dQdw, 3}];
    dModel = mgp_step_structs (struct ('first', [], 'index', []), fields);
  end
end
