% The Matern state-space builder against the dense Matern kernel, and its derivatives against
% central differences of the builder itself.

%!shared x, y
%! rand ("seed", 3); x = cumsum (0.05 + rand (40, 1));
%! randn ("seed", 4); y = randn (40, 1);

%!test
%! ## The filter's evidence on the built model equals the dense GP evidence.
%! for nu = [1/2, 3/2, 5/2]
%!   lambda = 1.7; s = 0.8;
%!   m = mgp_matern (nu, x, lambda, s);
%!   assert (m.dim, nu + 1/2);
%!   [nle, ~] = markov_evidence ([0; 0; log(0.1)], x, y, m.V, m.Phi, m.Q);
%!   K = mgp_test_matern_kernel (nu + 1/2, x, x, sqrt (2*nu) / lambda, s) + 0.1 * eye (40);
%!   assert (nle, mgp_test_dense_evidence (K, y), 1e-10 * abs (nle));
%! endfor

%!test
%! ## Every derivative field against central differences.
%! h = 1e-6; k = 7;
%! for nu = [1/2, 3/2, 5/2]
%!   lambda = 1.7; s = 0.8;
%!   m = mgp_matern (nu, x, lambda, s);
%!   up = mgp_matern (nu, x, lambda + h, s); dn = mgp_matern (nu, x, lambda - h, s);
%!   assert (m.dPhidlambda(:,:,k), (up.Phi{k} - dn.Phi{k}) / (2*h), 1e-8);
%!   assert (m.dQdlambda(:,:,k), (up.Q{k} - dn.Q{k}) / (2*h), 1e-8);
%!   assert (m.dVdlambda, (up.V - dn.V) / (2*h), 1e-8);
%!   up = mgp_matern (nu, x, lambda, s + h); dn = mgp_matern (nu, x, lambda, s - h);
%!   assert (m.dQdSigvar(:,:,k), (up.Q{k} - dn.Q{k}) / (2*h), 1e-8);
%!   assert (m.dVdSigvar, (up.V - dn.V) / (2*h), 1e-8);
%!   xu = x; xu(k+1:end) += h; xd = x; xd(k+1:end) -= h;
%!   up = mgp_matern (nu, xu, lambda, s); dn = mgp_matern (nu, xd, lambda, s);
%!   assert (m.dPhidgap(:,:,k), (up.Phi{k} - dn.Phi{k}) / (2*h), 1e-8);
%!   assert (m.dQdgap(:,:,k), (up.Q{k} - dn.Q{k}) / (2*h), 1e-8);
%! endfor

%!test
%! ## A single input has no gaps; ties give identity transitions and zero process noise.
%! m = mgp_matern (3/2, 2, 1, 1);
%! assert (size (m.Phi), [0, 1]);
%! m = mgp_matern (5/2, [1; 1], 1, 1);
%! assert (m.Phi{1}, eye (3), 1e-15);
%! assert (m.Q{1}, zeros (3), 1e-15);

%!error <nu must be 1/2, 3/2 or 5/2> mgp_matern (1, [1; 2], 1, 1)
%!error <sorted> mgp_matern (1/2, [2; 1], 1, 1)
%!error <positive> mgp_matern (1/2, [1; 2], -1, 1)
