% MARKOV_SMOOTHER  Posterior moments of a state-space GP at training and test inputs.
%
%   [nle, means, covs, lag_covs] = markov_smoother (hyp, x, y, xs, V, Phi, Q)
%
%   Merges the ascending training inputs x (with targets y) and test inputs xs into one
%   ascending sequence of T = numel (x) + numel (xs) steps, runs the Kalman filter over it
%   (observing the training steps, with noise variance exp(hyp(3))) and a Rauch-Tung-Striebel
%   backward pass, and returns the smoothed moments of the D-dimensional state at every merged
%   step, in time O(T D^3). A test input equal to a training input comes first in the merge.
%
%   Inputs
%     hyp   3 x 1    log hyperparameters; only hyp(3), the log noise variance, is read
%     x     n x 1    training inputs, ascending
%     y     n x 1    targets
%     xs    ns x 1   test inputs, ascending (may be empty, 0 x 1)
%     V     D x D    covariance of the state at the first merged step (prior mean zero)
%     Phi   cell, at least T-1 entries of D x D: Phi{k} is the transition from merged step k
%           to step k+1, built along the merged inputs
%     Q     cell, at least T-1 entries of D x D: the process noise across that gap
%   Outputs (indexed by merged step)
%     nle       -log p(y), the negative log evidence of the targets (0 when n = 0)
%     means     T x 1 cell of D x 1 smoothed means; means{t}(1) is the posterior mean of f
%     covs      T x 1 cell of D x D smoothed covariances; covs{t}(1,1) the variance of f
%     lag_covs  (T-1) x 1 cell: lag_covs{t} = Cov(state at step t+1, state at step t)
%
%   The variances are those of the latent function; add exp(hyp(3)) for a new target.
%   MGP_PREDICT does the merge, the model and the picking of test steps for a Matern kernel.
%
%   Example (posterior mean and variance at xs, both ascending):
%     [xm, order] = sort ([xs; x]);              % stable: test inputs first on ties
%     m = mgp_matern (3/2, xm, lambda, sigvar, "derivatives", false);
%     [nle, mu, P] = markov_smoother (hyp, x, y, xs, m.V, m.Phi, m.Q);
%     test = order <= numel (xs);
%     f = cellfun (@(v) v(1), mu(test));  v = cellfun (@(c) c(1,1), P(test));
%
%   See also MARKOV_SMOOTHER_POINTNOISE, MGP_PREDICT, MARKOV_EXPECT.
