% The negative log evidence of a Matern-3/2 GP by the Kalman filter, beside the same number from
% the dense N x N covariance matrix, and the times of both; then the filter on a long series.
%   octave-cli --eval "addpath build/oct toolbox examples; evidence_example"
rand ("seed", 1); randn ("seed", 1);
n = 2000;
x = cumsum (rand (n, 1));
f = sin (x / 20) + 0.3 * sin (x / 3);
y = f + 0.1 * randn (n, 1);
ell = 4; sigvar = 0.5; noise = 0.01;
lambda = sqrt (3) / ell;
hyp = log ([lambda; sigvar; noise]);

tic; m = mgp_matern (3/2, x, lambda, sigvar, "derivatives", false);
[nle, half_quad] = markov_evidence (hyp, x, y, m.V, m.Phi, m.Q); t_filter = toc;

r = abs (x - x') * lambda;
K = sigvar * (1 + r) .* exp (-r) + noise * eye (n);
tic; L = chol (K, "lower"); a = L \ y;
dense = 0.5 * (a' * a) + sum (log (diag (L))) + n / 2 * log (2 * pi); t_dense = toc;

printf ("N = %d Matern-3/2 points\n", n);
printf ("  Kalman filter:  -log evidence %.10f  (%.2f ms with the model)\n", nle, 1e3 * t_filter);
printf ("  dense Cholesky: -log evidence %.10f  (%.2f ms)\n", dense, 1e3 * t_dense);
printf ("  relative difference %.1e, data-fit part %.6f\n", abs (nle - dense) / abs (dense), half_quad);

n_long = 1e6;
x_long = cumsum (rand (n_long, 1));
y_long = sin (x_long / 20) + 0.1 * randn (n_long, 1);
tic; m = mgp_matern (3/2, x_long, lambda, sigvar, "derivatives", false); t_model = toc;
tic; [nle_long, ~] = markov_evidence (hyp, x_long, y_long, m.V, m.Phi, m.Q); t_long = toc;
printf ("N = %d: -log evidence %.6f in %.2f s (%.0f ns per point), the model in %.2f s\n", ...
        n_long, nle_long, t_long, 1e9 * t_long / n_long, t_model);
