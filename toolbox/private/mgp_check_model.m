function mgp_check_model (caller, nu, hyp)
  % mgp_check_model (caller, nu, hyp)
  %
  % Rejects a smoothness other than 1/2, 3/2 or 5/2 and (when given) a hyp that is not three
  % finite log-hyperparameters.
  if (~ (isscalar (nu) && isreal (nu) && any (abs (nu - [1/2, 3/2, 5/2]) < 1e-12)))
    error ('%s: nu must be 1/2, 3/2 or 5/2', caller);
  end
  if (nargin > 2 && ~ (isnumeric (hyp) && isreal (hyp) && numel (hyp) == 3 ...
                       && all (isfinite (hyp(:)))))
    error ('%s: hyp must hold 3 finite log-hyperparameters, log ([lambda; sigvar; noise])', ...
           caller);
  end
end
