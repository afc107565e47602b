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

%!test
%! ## Process noise against Gauss-Legendre quadrature of its defining integral
%! ## qc int_0^dt exp(F s) e_D e_D' exp(F s)' ds, from gaps 1e-7 to 5 times 1/lambda: every
%! ## element to full relative accuracy, also where V - Phi V Phi' would cancel completely.
%! nq = 20; b = (1:nq-1) ./ sqrt (4 * (1:nq-1).^2 - 1);
%! [E, L] = eig (diag (b, 1) + diag (b, -1)); t = diag (L); w = 2 * E(1, :)'.^2;
%! dts = [1e-7 1e-4 1e-2 0.05 0.1 0.2 0.3 0.45 0.6 0.8 1 2 5];
%! lambda = 1.3; s = 0.7;
%! for D = 1:3
%!   F = diag (ones (D - 1, 1), 1);
%!   F(D, :) = -arrayfun (@(k) nchoosek (D, k), 0:D-1) .* lambda .^ (D:-1:1);
%!   qc = 2 * s * sqrt (pi) * lambda ^ (2*D - 1) * gamma (D) / gamma (D - 1/2);
%!   m = mgp_matern (D - 1/2, [0, cumsum(dts)], lambda, s);
%!   for k = 1:numel (dts)
%!     Qr = zeros (D); edges = linspace (0, dts(k), 9);
%!     for seg = 1:8
%!       h = edges(seg+1) - edges(seg);
%!       for q = 1:nq
%!         g = expm (F * (edges(seg) + h * (t(q) + 1) / 2))(:, D);
%!         Qr += (h / 2) * w(q) * qc * (g * g');
%!       endfor
%!     endfor
%!     assert (m.Q{k}, Qr, 1e-13 * sqrt (diag (Qr) * diag (Qr)'));
%!     assert (m.Q{k}, m.Q{k}');
%!   endfor
%! endfor

%!test
%! ## A grid with missing points has few distinct gaps, whose entries are shared: every entry
%! ## equals the one built for its own gap alone, and the stacks follow the gaps.
%! xg = (1:400)'; xg([5 6 90 91 92 200 333]) = [];
%! m = mgp_matern (5/2, xg, 0.3, 2);
%! assert (numel (m.gaps.first), 4);
%! for k = [1 4 5 88 89 300 numel(xg)-1]
%!   one = mgp_matern (5/2, xg(k:k+1), 0.3, 2);
%!   assert (m.Phi{k}, one.Phi{1}); assert (m.Q{k}, one.Q{1});
%!   assert (m.dQdlambda(:,:,k), one.dQdlambda); assert (m.dPhidgap(:,:,k), one.dPhidgap);
%! endfor
%! ## Without derivatives: the same model and nothing else.
%! lean = mgp_matern (5/2, xg, 0.3, 2, "derivatives", false);
%! assert (isequal (lean.Phi, m.Phi) && isequal (lean.Q, m.Q) && isequal (lean.V, m.V));
%! assert (! isfield (lean, "dQdlambda"));

%!test
%! ## The derivative records carry the stacks entry by entry, in the field order the commands
%! ## read: by name for markov_maximize, by position for projected_evidence.
%! x = [0; 0.5; 1; 1.5; 2.7; 3.2];
%! m = mgp_matern (3/2, x, 1.1, 0.6);
%! r = mgp_em_records (m);
%! assert (size (r), [6, 1]);
%! assert (r{1}.dVdlambda, m.dVdlambda); assert (r{1}.dVdSigvar, m.dVdSigvar);
%! assert (r{5}.dPhidlambda, m.dPhidlambda(:,:,4)); assert (r{5}.dQdSigvar, m.dQdSigvar(:,:,4));
%! [dV, dModel] = mgp_projected_records (m);
%! assert (struct2cell (dV), {m.dVdSigvar; m.dVdlambda});
%! assert (size (dModel), [5, 1]);
%! c = struct2cell (dModel{4});
%! assert (c(1:3), {m.dPhidlambda(:,:,4); m.dQdlambda(:,:,4); m.dQdSigvar(:,:,4)});
%! assert (size (c{4}), [2, 2, 0]);
%! dgap = [1 2; 3 4; 5 6; 7 8; 9 10];
%! [~, dModel] = mgp_projected_records (m, dgap);
%! c = struct2cell (dModel{3});
%! assert (c{4}, m.dPhidgap(:,:,3) .* reshape ([5 6], 1, 1, 2));
%! assert (c{5}, m.dQdgap(:,:,3) .* reshape ([5 6], 1, 1, 2));
%! assert (size (mgp_em_records (mgp_matern (1/2, 3, 1, 1))), [1, 1]);

%!error <nu must be 1/2, 3/2 or 5/2> mgp_matern (1, [1; 2], 1, 1)
%!error <sorted> mgp_matern (1/2, [2; 1], 1, 1)
%!error <positive> mgp_matern (1/2, [1; 2], -1, 1)
%!error <finite> mgp_matern (1/2, [1; Inf], 1, 1)
%!error <no derivatives> mgp_em_records (mgp_matern (1/2, [1; 2], 1, 1, "derivatives", false))
%!error <one row per gap> mgp_projected_records (mgp_matern (1/2, [1; 2; 3], 1, 1), ones (3, 1))
