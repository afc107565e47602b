function [dV, dModel] = mgp_projected_records (model, dgap)
  % [dV, dModel] = mgp_projected_records (model, dgap)
  %
  % The derivative inputs 8 and 9 of projected_evidence for a model from mgp_matern built along
  % projected inputs t = X w (sorted): dgap is the (N-1) x M matrix of derivatives of the gaps
  % t(k+1) - t(k) with respect to the projection parameters w (for t = X w in sorted order,
  % dgap = diff (X)). Fields are read by position: dV holds the derivatives of V with respect to
  % Sigvar and then lambda; entry k of dModel holds those of Phi{k} and Q{k} with respect to
  % lambda, lambda and Sigvar, then D x D x M stacks with respect to w_1 .. w_M.
  dV = struct ("dVdSigvar", model.dVdSigvar, "dVdlambda", model.dVdlambda);
  n = numel (model.Phi);
  D = model.dim;
  M = columns (dgap);
  if (rows (dgap) != n)
    error ("mgp_projected_records: dgap must have one row per gap");
  endif
  dModel = cell (n, 1);
  for k = 1:n
    g = reshape (dgap(k, :), 1, 1, M);
    dModel{k} = struct ("dPhidlambda", model.dPhidlambda(:,:,k), ...
                        "dQdlambda", model.dQdlambda(:,:,k), ...
                        "dQdSigvar", model.dQdSigvar(:,:,k), ...
                        "dPhidw", model.dPhidgap(:,:,k) .* g, ...
                        "dQdw", model.dQdgap(:,:,k) .* g);
  endfor
endfunction
