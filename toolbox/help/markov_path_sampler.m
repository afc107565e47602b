% MARKOV_PATH_SAMPLER  Posterior sample paths of a state-space GP, reproducible from a seed.
%
%   [nle, fx, fs] = markov_path_sampler (hyp, x, y, xs, V, Phi, Q, S, seed)
%
%   Draws S paths of the latent function from its posterior given the targets y, by forward
%   filtering and backward sampling over the merged ascending sequence of the training inputs
%   x and the test inputs xs (a test input equal to a training input comes first), with noise
%   variance exp(hyp(3)). The same arguments and seed always give the same paths.
%
%   Inputs
%     hyp   3 x 1    log hyperparameters; only hyp(3), the log noise variance, is read
%     x     n x 1    training inputs, ascending
%     y     n x 1    targets
%     xs    m x 1    test inputs, ascending
%     V, Phi, Q      the model along the merged inputs (T = n + m steps), as for MARKOV_SMOOTHER
%     S     scalar   number of paths (its integer part, 0 .. 2^31-1)
%     seed  scalar   seed of the Mersenne Twister stream (its integer part; the low 32 bits)
%   Outputs
%     nle   -log p(y), the negative log evidence (0 when n = 0)
%     fx    S x n    fx(s, k): path s at x(k)
%     fs    S x m    fs(s, k): path s at xs(k)
%
%   MGP_SAMPLE does the merge and the model for a Matern kernel.
%
%   Example (three prior paths of a Matern-5/2 GP on a grid):
%     xs = (0:0.01:10)';
%     m = mgp_matern (5/2, xs, 2, 1, "derivatives", false);
%     [~, ~, fs] = markov_path_sampler ([0; 0; 0], zeros (0, 1), zeros (0, 1), xs, m.V, ...
%                                       m.Phi, m.Q, 3, 42);
%
%   See also MGP_SAMPLE, MARKOV_SMOOTHER.
