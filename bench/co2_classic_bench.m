function r = co2_classic_bench ()
  % r = co2_classic_bench ()
  %
  % The classic CO2 model (squared-exponential trend, periodic times squared exponential,
  % rational quadratic, squared exponential, noise; every value unset) fitted by mgp_fit from
  % its default start to the weekly Mauna Loa series. Prints the seconds, the evaluations, the
  % fit's -log evidence, the dense GP's -log evidence of the textbook kernels at the fitted
  % values (the test helper's Cholesky factorisation) and at a reference point (a dense fit's
  % optimum, 883.617), and the fit's report. Run with build/oct, toolbox and tests/octave on
  % the path.
  [t, co2] = mgp_co2 ();
  y = co2 - mean (co2);
  k = mgp_kernel ('sqexp') + mgp_kernel ('periodic') * mgp_kernel ('sqexp') ...
      + mgp_kernel ('ratquad') + mgp_kernel ('sqexp') + mgp_kernel ('noise');
  quiet = warning ('off', 'all');
  restore = onCleanup (@() warning (quiet));
  t0 = tic ();
  [kf, nlml, info] = mgp_fit (t, y, k);
  seconds = toc (t0);
  [model, theta] = mgp_model_vector (kf);
  dense = mgp_test_model_evidence (model, theta, t, y);
  r = struct ('seconds', seconds, 'evaluations', info.evaluations, ...
              'start_evaluations', info.start_evaluations, ...
              'coarse_evaluations', info.coarse_evaluations, 'nlml', nlml, ...
              'dense', dense, 'reference', 883.617022, 'message', info.message);
  fprintf ('classic CO2 model from the default start: %.1f s, %d evaluations\n', seconds, ...
           info.evaluations);
  fprintf (['  of which the start''s scans %d (coarse, -log evidence alone), ', ...
            'the coarse round %d, at full size %d (%d Newton steps)\n'], info.start_evaluations, ...
           info.coarse_evaluations, info.evaluations - info.start_evaluations ...
           - info.coarse_evaluations, info.newton_steps);
  fprintf ('  -log evidence %.4f (dense GP at the fitted values %.4f; dense reference optimum %.4f)\n', ...
           nlml, dense, r.reference);
  fprintf ('  %s\n  %s\n', mgp_formula (kf), info.message);
end
