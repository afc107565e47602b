function K = mgp_test_matern_kernel (order, x1, x2, ell, sigvar)
  % The Matern kernel of smoothness order - 1/2 in closed form.
  r = abs (x1(:) - x2(:)');
  switch order
    case 1
      K = sigvar * exp (-r / ell);
    case 2
      a = sqrt (3) * r / ell;
      K = sigvar * (1 + a) .* exp (-a);
    case 3
      a = sqrt (5) * r / ell;
      K = sigvar * (1 + a + a .^ 2 / 3) .* exp (-a);
  endswitch
endfunction
