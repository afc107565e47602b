function records = mgp_em_records (model)
  % records = mgp_em_records (model)
  %
  % The derivative records that markov_maximize and markov_maximize_b take (input 10) for a
  % model from mgp_matern: an N x 1 cell of structures; record 1 holds dVdlambda and dVdSigvar,
  % record k+1 (k = 1 .. N-1) the derivatives dPhidlambda, dQdlambda and dQdSigvar of Phi{k}
  % and Q{k}.
  n = numel (model.Phi) + 1;
  D = model.dim;
  empty = zeros (D);
  first = struct ("dVdlambda", model.dVdlambda, "dVdSigvar", model.dVdSigvar, ...
                  "dPhidlambda", empty, "dQdlambda", empty, "dQdSigvar", empty);
  cells = @(A) reshape (num2cell (A, [1 2]), [], 1);
  rest = struct ("dVdlambda", {empty}, "dVdSigvar", {empty}, ...
                 "dPhidlambda", cells (model.dPhidlambda), "dQdlambda", cells (model.dQdlambda), ...
                 "dQdSigvar", cells (model.dQdSigvar));
  records = [{first}; num2cell(rest(:))];
  if (n == 1)
    records = {first};
  endif
endfunction
