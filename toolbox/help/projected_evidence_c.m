% PROJECTED_EVIDENCE_C  The command PROJECTED_EVIDENCE, with its arithmetic organised differently.
%
%   [nle, grad_w, grad_lambda, grad_sigvar, grad_noise] = ...
%       projected_evidence_c (hyp, x, y, V, Phi, Q, m0, dV, dModel, w)
%
%   Same inputs, outputs and results as PROJECTED_EVIDENCE (up to the summation order inside
%   the small matrix products): the negative log evidence of y and its gradient with respect
%   to the projection parameters w, lambda, Sigvar and the noise variance. The noise variance
%   is hyp(3) itself, NOT exp(hyp(3)); dV and the dModel structures are read by field position.
%
%   Inputs   hyp (3 x 1, only hyp(3) read), x (N x 1, row count only), y (N x 1), V (D x D),
%            Phi, Q (cells), m0 (D x 1), dV, dModel (see PROJECTED_EVIDENCE), w (M x 1)
%   Outputs  nle, grad_w (M x 1), grad_lambda, grad_sigvar, grad_noise
%
%   Example:
%     [dV, dModel] = mgp_projected_records (m);
%     nle = projected_evidence_c ([0; 0; sn], x, y, m.V, m.Phi, m.Q, zeros (m.dim, 1), ...
%                                 dV, dModel, zeros (0, 1));
%
%   See also PROJECTED_EVIDENCE.
