% SUM_SQEXP_KERNEL  Covariance matrix of an additive squared-exponential kernel.
%
%   K = sum_sqexp_kernel (hyp, X)
%
%   For N points in D dimensions (the rows of X), returns the N x N matrix
%     K(i,j) = sum_l sf_l^2 exp(-(X(i,l) - X(j,l))^2 / (2 ell_l^2)) + sn^2 [i == j]
%   with one length-scale ell_l and one signal standard deviation sf_l per dimension and the
%   noise standard deviation sn. Time O(N^2 D); dense, not a state-space command.
%
%   Inputs
%     hyp   (2D+1) x 1  [log(ell_1 .. ell_D); log(sf_1 .. sf_D); log(sn)]: logarithms of
%                       standard deviations (not variances); only the first column is read
%     X     N x D       the points
%   Output
%     K     N x N       symmetric
%
%   Example:
%     X = rand (100, 2);
%     K = sum_sqexp_kernel (log ([0.3; 0.5; 1; 0.2; 0.1]), X);
