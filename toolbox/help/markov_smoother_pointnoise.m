% MARKOV_SMOOTHER_POINTNOISE  Smoothed moments with one noise variance per training point.
%
%   [nle, means, covs, lag_covs, quad, log_det] = ...
%       markov_smoother_pointnoise (hyp, noise, x, y, xs, V, Phi, Q)
%
%   MARKOV_SMOOTHER with the observation-noise variance noise(i) at the training input x(i),
%   given as variances (not logarithms), and with the two parts of the evidence returned too.
%
%   Inputs
%     hyp    2 x 1   checked for its size only; not read
%     noise  n x 1   noise variance of each training point, in the order of y; as many rows as y
%     x      n x 1   training inputs, ascending
%     y      n x 1   targets
%     xs     ns x 1  test inputs, ascending
%     V, Phi, Q      the model along the merged inputs, as for MARKOV_SMOOTHER
%   Outputs
%     nle, means, covs, lag_covs   as for MARKOV_SMOOTHER
%     quad     sum over training steps of r_t^2 / S_t, the quadratic form y' K^-1 y
%     log_det  sum over training steps of log S_t, the log-determinant of the covariance of y
%   nle = 0.5 (log_det + n log(2 pi) + quad).
%
%   Example (heteroscedastic data, noise variance sn(i) per point):
%     m = mgp_matern (1/2, sort ([xs; x]), lambda, sigvar, "derivatives", false);
%     [nle, mu, P, C, quad, log_det] = markov_smoother_pointnoise ([0; 0], sn, x, y, xs, ...
%                                                                  m.V, m.Phi, m.Q);
%
%   See also MARKOV_SMOOTHER, MARKOV_EVIDENCE_TERMS.
