% MARKOV_EVIDENCE_TERMS  Evidence with one noise variance per point, and its two parts.
%
%   [nle, log_det, quad] = markov_evidence_terms (hyp, noise, x, y, V, Phi, Q)
%
%   The Kalman-filter evidence of MARKOV_EVIDENCE with the observation-noise variance noise(t)
%   at input x(t), given as variances (not logarithms).
%
%   Inputs
%     hyp    2 x 1   checked for its size only; not read
%     noise  N x 1   noise variance of each point; must have as many rows as y
%     x      N x 1   inputs; only the row count is used
%     y      N x 1   targets
%     V, Phi, Q      the model, as for MARKOV_EVIDENCE
%   Outputs
%     nle      -log p(y) = 0.5 (log_det + N log(2 pi) + quad)
%     log_det  sum_t log S_t, the log-determinant of the covariance of y
%     quad     sum_t r_t^2 / S_t, the quadratic form y' K^-1 y
%
%   Example:
%     m = mgp_matern (1/2, x, 1 / ell, s);
%     [nle, log_det, quad] = markov_evidence_terms ([0; 0], sn * ones (N, 1), x, y, m.V, m.Phi, m.Q);
%
%   See also MARKOV_EVIDENCE, MGP_MATERN.
