% MARKOV_MODEL_EVIDENCE  Evidence of a composite kernel and its gradient in every hyperparameter.
%
%   nle = markov_model_evidence (model, theta, x, y, pointvar)
%   [nle, grad] = markov_model_evidence (model, theta, x, y, pointvar)
%   [nle, grad, approx] = markov_model_evidence (model, theta, x, y, pointvar)
%
%   The negative log evidence -log p(y) of a Gaussian process whose kernel is given as a
%   description, run as a state-space model built by the command itself (no per-step arrays),
%   and its exact gradient (a reverse pass through the Kalman filter).
%
%   Inputs
%     model     M x 1   the kernel tree in prefix order: a kernel is [code; option], a sum of n
%                       parts [100; n; parts...], a product [101; n; parts...], a scaled part
%                       [102; 0; part] (one hyperparameter, the factor). Kernel codes, with their
%                       hyperparameters in natural units:
%                        1 matern12, 2 matern32, 3 matern52, 4 matern72   (ell, s2)
%                        5 sqexp (option: order)                          (ell, s2)
%                        6 ratquad (option: mixture terms)                (ell, s2, alpha)
%                        7 periodic (option: harmonics)                   (period, ell, s2)
%                        8 oscillator                                     (omega0, quality, s2)
%                        9 cosine                                         (period, s2)
%                       10 constant                                       (s2)
%                       11 linear (through the first input)               (s2_offset, s2_slope)
%                          the variances of its value at the first input and of its slope
%                       The option of 5 .. 7: n > 0 a fixed order; 0 the order chosen per call
%                       for a kernel error (max |k_approx - k| / variance over the inputs'
%                       span) of at most 1e-6; -t the same for 10^-t (t = 1 .. 15). An order
%                       that misses its tolerance warns (markovgp:approximation).
%     theta     K x 1   the hyperparameters in the order of the description, then the noise
%                       variance (a variance, not a logarithm)
%     x         N x 1   inputs, finite and sorted in non-decreasing order
%     y         N x 1   targets; NaN marks a missing target, left out of the evidence
%     pointvar  N x 1   per-point noise variances added to the noise variance, or [] for none
%   Outputs
%     nle       -log p(y)
%     grad      K x 1   d nle / d theta
%     approx    A x 4   one row per approximate kernel in prefix order: [order, kernel error,
%                       tolerance, the order that meets it (0: none)]; asked for, it replaces
%                       the warnings
%
%   Example: matern52 + periodic * matern32
%     model = [100; 2; 3; 0; 101; 2; 7; 0; 2; 0];
%     theta = [50; 10; 1; 1; 5; 100; 1; 0.1];
%     [nle, grad] = markov_model_evidence (model, theta, x, y, []);
%
%   See also MGP_KERNEL, MGP_EVIDENCE, MGP_FIT.
