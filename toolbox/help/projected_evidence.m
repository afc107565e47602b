% PROJECTED_EVIDENCE  Negative log evidence and its exact gradient by forward sensitivities.
%
%   [nle, grad_w, grad_lambda, grad_sigvar, grad_noise] = ...
%       projected_evidence (hyp, x, y, V, Phi, Q, m0, dV, dModel, w)
%
%   Runs the Kalman filter over the N steps (every step observed) together with the
%   derivatives of its moments with respect to lambda, Sigvar, the noise variance and M
%   projection parameters w, and returns the negative log evidence of y with its gradient, in
%   time O(N (M + 3) D^3). The noise variance is hyp(3) itself, NOT exp(hyp(3)).
%
%   Inputs
%     hyp     3 x 1   only hyp(3) is read: the noise variance, used as given
%     x       N x 1   inputs; only the row count is used
%     y       N x 1   targets
%     V       D x D   covariance of the state at step 1
%     Phi, Q  cells of at least N-1 D x D entries: transitions and process noise
%     m0      D x 1   mean of the state at step 1
%     dV      structure whose fields are read BY POSITION: field 1 is dV/dSigvar, field 2 dV/dlambda
%     dModel  cell of at least N-1 structures, fields by position: dPhi/dlambda, dQ/dlambda,
%             dQ/dSigvar (D x D), then dPhi/dw and dQ/dw (D x D x M; not read when M = 0)
%     w       M x 1   projection parameters; only the row count M is used (may be 0 x 1)
%   Outputs
%     nle          -log p(y)
%     grad_w       M x 1, d nle / d w
%     grad_lambda, grad_sigvar, grad_noise   d nle / d lambda, d Sigvar, d (noise variance)
%   The gradient entries are derivatives with respect to the quantities themselves; multiply
%   by lambda, Sigvar and the noise variance for the log-parameters.
%
%   Example (the gradient MGP_FIT uses, M = 0):
%     m = mgp_matern (3/2, x, lambda, sigvar);
%     [dV, dModel] = mgp_projected_records (m);
%     [nle, ~, gl, gs, gn] = projected_evidence ([0; 0; sn], x, y, m.V, m.Phi, m.Q, ...
%                                                zeros (2, 1), dV, dModel, zeros (0, 1));
%
%   See also PROJECTED_EVIDENCE_B, PROJECTED_EVIDENCE_C, MGP_PROJECTED_RECORDS, MGP_FIT.
