function records = mgp_em_records (model)
  % records = mgp_em_records (model)
  %
  % The derivative records that markov_maximize and markov_maximize_b take (input 10) for a
  % model from mgp_matern: an N x 1 cell of structures; record 1 holds dVdlambda and dVdSigvar,
  % record k+1 (k = 1 .. N-1) the derivatives dPhidlambda, dQdlambda and dQdSigvar of Phi{k}
  % and Q{k}.
  %
  % Example (one evaluation of the M-step objective F and its gradient):
  %   m = mgp_matern (3/2, x, lambda, sigvar);
  %   [~, mu, P, C] = markov_expect (hyp, x, y, m.V, m.Phi, m.Q);
  %   [F, dF] = markov_maximize (hyp, x, y, mu, P, C, m.V, m.Phi, m.Q, mgp_em_records (m));
  if (nargin < 1)
    error ('markovgp:mgp_em_records:usage', 'mgp_em_records: usage: records = mgp_em_records (model), with model from mgp_matern');
  end
  mgp_check_matern_model ('mgp_em_records', model);
  first = struct ('dVdlambda', model.dVdlambda, 'dVdSigvar', model.dVdSigvar);
  if (isempty (model.Phi))
    records = {first};
    return;
  end
  steps = mgp_step_structs (model.gaps, {'dPhidlambda', model.dPhidlambda, 2;
                                          'dQdlambda', model.dQdlambda, 2;
                                          'dQdSigvar', model.dQdSigvar, 2});
  records = [{first}; steps(:)];
end
