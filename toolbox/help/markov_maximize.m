% MARKOV_MAXIMIZE  M-step objective of an EM fit and its gradient in the log-hyperparameters.
%
%   [F, dF] = markov_maximize (hyp, x, y, means, covs, lag_covs, V, Phi, Q, derivatives)
%
%   For fixed smoothed moments from MARKOV_EXPECT, evaluates the expected complete-data cost
%   F (twice the expected negative log density of states and targets, without the log(2 pi)
%   terms) of the model V, Phi, Q built at hyp, and its gradient with respect to
%   hyp = log ([lambda; Sigvar; noise variance]); the noise variance is exp(hyp(3)). A jitter
%   of 1e-10 is added to the diagonal of every Q entry (MARKOV_MAXIMIZE_B: 1e-4).
%
%   Inputs
%     hyp       3 x 1   log lambda, log Sigvar, log noise variance: all three are read
%     x         N x 1   inputs; only the row count is used
%     y         N x 1   targets
%     means, covs, lag_covs   outputs 2 to 4 of MARKOV_EXPECT (N, N and N-1 entries)
%     V, Phi, Q           the model at hyp (V: D x D; Phi, Q: cells of N-1 D x D entries)
%     derivatives  N x 1 cell of structures: derivatives{1} with fields dVdlambda and
%                  dVdSigvar, derivatives{t} (t = 2 .. N) with dPhidlambda, dQdlambda and
%                  dQdSigvar of Phi{t-1} and Q{t-1}, all D x D, with respect to lambda and
%                  Sigvar themselves; MGP_EM_RECORDS builds them for a Matern model
%   Outputs
%     F    1 x 1, the objective
%     dF   3 x 1, its gradient with respect to hyp
%   With N = 0, F = 0 and dF = 0.
%
%   Example (minimising F / 2 over hyp is the M-step):
%     m = mgp_matern (3/2, x, exp (hyp(1)), exp (hyp(2)));
%     [F, dF] = markov_maximize (hyp, x, y, mu, P, C, m.V, m.Phi, m.Q, mgp_em_records (m));
%
%   See also MARKOV_EXPECT, MARKOV_MAXIMIZE_B, MGP_EM_RECORDS, MGP_FIT.
