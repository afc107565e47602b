% MARKOV_EXPECT  E-step of an EM fit: smoothed moments at every training input.
%
%   [nle, means, covs, lag_covs] = markov_expect (hyp, x, y, V, Phi, Q)
%
%   Runs the Kalman filter and the Rauch-Tung-Striebel backward pass over the N training
%   inputs (every step observed, noise variance exp(hyp(3))) and returns the smoothed moments
%   of the D-dimensional state that MARKOV_MAXIMIZE takes as its inputs 4 to 6, in time
%   O(N D^3). It equals MARKOV_SMOOTHER with no test inputs.
%
%   Inputs
%     hyp   3 x 1    log hyperparameters; only hyp(3), the log noise variance, is read
%     x     N x 1    inputs; only the row count is used
%     y     N x 1    targets
%     V     D x D    covariance of the state at x(1) (prior mean zero)
%     Phi   cell, at least N-1 entries of D x D: transitions, Phi{k} from x(k) to x(k+1)
%     Q     cell, at least N-1 entries of D x D: process noise across each gap
%   Outputs
%     nle       -log p(y), the negative log evidence
%     means     N x 1 cell of D x 1 smoothed means
%     covs      N x 1 cell of D x D smoothed covariances
%     lag_covs  (N-1) x 1 cell: lag_covs{t} = Cov(state at x(t+1), state at x(t))
%   With N = 0 nle is 0 and the cells are empty.
%
%   Example (one EM iteration's E-step):
%     m = mgp_matern (3/2, x, exp (hyp(1)), exp (hyp(2)));
%     [nle, mu, P, C] = markov_expect (hyp, x, y, m.V, m.Phi, m.Q);
%
%   See also MARKOV_MAXIMIZE, MARKOV_EXPECT_B, MGP_FIT.
