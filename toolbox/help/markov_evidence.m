% MARKOV_EVIDENCE  Negative log marginal likelihood of a state-space GP by the Kalman filter.
%
%   [nle, half_quad] = markov_evidence (hyp, x, y, V, Phi, Q)
%
%   Runs the Kalman filter over the N sorted inputs x of a linear-Gaussian state-space model
%   whose D-dimensional state is observed through its first component plus Gaussian noise of
%   variance exp(hyp(3)), and returns the negative log evidence of the targets y, in time O(N D^3).
%
%   Inputs
%     hyp   3 x 1    log hyperparameters; only hyp(3), the log noise variance, is read
%     x     N x 1    inputs; only the row count N is used
%     y     N x 1    targets
%     V     D x D    covariance of the state at x(1) (its prior mean is zero)
%     Phi   cell, at least N-1 entries of D x D: Phi{k} is the transition from x(k) to x(k+1)
%     Q     cell, at least N-1 entries of D x D: Q{k} is the process noise added across that gap
%   Outputs
%     nle        -log p(y) = 0.5 sum_t (log S_t + log(2 pi) + r_t^2 / S_t), with r_t the
%                innovation and S_t its variance
%     half_quad  its data-fit part, 0.5 sum_t r_t^2 / S_t (0.5 y' K^-1 y for the dense GP)
%
%   With N = 0 both outputs are 0. Surplus entries of Phi and Q are ignored. A non-positive
%   innovation variance gives a non-finite nle, not an error.
%
%   Example (Matern-3/2, length-scale ell, variance s, noise variance sn):
%     m = mgp_matern (3/2, x, sqrt (3) / ell, s);
%     [nle, half_quad] = markov_evidence ([0; 0; log(sn)], x, y, m.V, m.Phi, m.Q);
%
%   See also MARKOV_EVIDENCE_TERMS, MGP_MATERN.
