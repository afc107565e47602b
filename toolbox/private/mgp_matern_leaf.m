function [model, theta] = mgp_matern_leaf (nu, hyp)
  % [model, theta] = mgp_matern_leaf (nu, hyp)
  %
  % The Matern kernel of smoothness nu with hyp = log ([lambda; sigvar; noise]) as the model
  % commands take it: the description of one matern12, matern32 or matern52 leaf and theta =
  % [ell; sigvar; noise] in natural units, the length-scale ell = sqrt (2 nu) / lambda.
  model = [nu + 1/2; 0];
  p = exp (hyp(:));
  theta = [sqrt(2 * nu) / p(1); p(2); p(3)];
end
