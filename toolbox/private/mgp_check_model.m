function mgp_check_model (caller, nu, hyp, name)
  % mgp_check_model (caller, nu)
  % mgp_check_model (caller, nu, hyp)
  % mgp_check_model (caller, nu, hyp, name)
  %
  % Rejects a smoothness other than 1/2, 3/2 or 5/2 and (when given) a hyp (called name in the
  % message, default 'hyp') that is not three finite log-hyperparameters log ([lambda; sigvar;
  % noise]) between -700 and 700, or whose lambda and sigvar give a Matern model that overflows.
  if (~ (isa (nu, 'double') && isreal (nu) && isscalar (nu) && ~ issparse (nu) ...
         && any (abs (nu - [1/2, 3/2, 5/2]) < 1e-12)))
    error (['markovgp:', caller, ':nu'], '%s: nu must be 1/2, 3/2 or 5/2, not %s', caller, mgp_describe (nu));
  end
  if (nargin < 3)
    return;
  end
  if (nargin < 4)
    name = 'hyp';
  end
  if (~ (isa (hyp, 'double') && isreal (hyp) && ~ issparse (hyp) && numel (hyp) == 3 ...
         && all (isfinite (hyp(:)))))
    error (['markovgp:', caller, ':', name], '%s: %s must hold 3 finite log-hyperparameters, log ([lambda; sigvar; noise]), not %s', ...
           caller, name, mgp_describe (hyp));
  end
  if (any (abs (hyp(:)) > 700))
    error (['markovgp:', caller, ':', name], '%s: %s = log ([lambda; sigvar; noise]) = [%s] must lie between -700 and 700 (exp (%s) overflows or underflows)', ...
           caller, name, strtrim (sprintf ('%.6g ', hyp)), name);
  end
  try
    mgp_matern (nu, 0, exp (hyp(1)), exp (hyp(2)));
  catch err
    error (['markovgp:', caller, ':', name], '%s: %s = [%s] gives lambda = %.6g and sigvar = %.6g, whose Matern model overflows', ...
           caller, name, strtrim (sprintf ('%.6g ', hyp)), exp (hyp(1)), exp (hyp(2)));
  end
end
