% MARKOV_MAXIMIZE_B  MARKOV_MAXIMIZE with a jitter of 1e-4 on the process noise.
%
%   [F, dF] = markov_maximize_b (hyp, x, y, means, covs, lag_covs, V, Phi, Q, derivatives)
%
%   The M-step objective and gradient of MARKOV_MAXIMIZE, with 1e-4 instead of 1e-10 added to
%   the diagonal of every Q entry before it is inverted: for models whose process noise is
%   nearly singular (gaps much shorter than the length-scale). The inputs, outputs and the
%   noise convention (exp(hyp(3))) are those of MARKOV_MAXIMIZE.
%
%   Inputs   hyp (3 x 1, all read), x (N x 1, row count only), y (N x 1), the three moment
%            cells of MARKOV_EXPECT, V, Phi, Q, and the N x 1 cell of derivative records
%   Outputs  F (1 x 1) and dF (3 x 1, gradient with respect to hyp)
%
%   Example:
%     [F, dF] = markov_maximize_b (hyp, x, y, mu, P, C, m.V, m.Phi, m.Q, mgp_em_records (m));
%
%   See also MARKOV_MAXIMIZE, MARKOV_EXPECT.
