% MARKOV_EXPECT_B  The E-step command MARKOV_EXPECT, in a second plug-in.
%
%   [nle, means, covs, lag_covs] = markov_expect_b (hyp, x, y, V, Phi, Q)
%
%   Takes the same inputs and returns the same outputs as MARKOV_EXPECT, element for element:
%   the smoothed means, covariances and lag-one covariances of the state at the N inputs, and
%   the negative log evidence, with the noise variance exp(hyp(3)).
%
%   Inputs   hyp (3 x 1, only hyp(3) read), x (N x 1, row count only), y (N x 1), V (D x D),
%            Phi and Q (cells of at least N-1 D x D entries)
%   Outputs  nle; means (N x 1 cell of D x 1); covs (N x 1 cell of D x D); lag_covs
%            ((N-1) x 1 cell of D x D)
%
%   Example:
%     m = mgp_matern (1/2, x, 2, 1);
%     [nle, mu, P, C] = markov_expect_b ([0; 0; log(0.01)], x, y, m.V, m.Phi, m.Q);
%
%   See also MARKOV_EXPECT, MARKOV_MAXIMIZE.
