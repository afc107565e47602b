function ratquad_co2_bench (rounds)
  % ratquad_co2_bench (rounds)
  %
  % The classic CO2 model of co2_gradient_bench at its hand-chosen values, one evidence with its
  % gradient (markov_model_evidence), with the rational quadratic's structure fixed at what its
  % automatic choice took before its weights were fitted and at what it takes now, for the
  % tolerances 1e-6 (the default) and 1e-3 (mgp_fit's while it moves); and the automatic choice
  % itself against its fixed result, which prices the choice made anew at every call. The two
  % sides of each pair are timed in turn in every round, order reversed every other round: the
  % median seconds and the median of the rounds' ratios. Run with build/oct and toolbox on the
  % path.
  if (nargin < 1)
    rounds = 10;
  end
  quiet = warning ('off', 'all');
  restore = onCleanup (@() warning (quiet));
  [t, co2] = mgp_co2 ();
  y = co2 - mean (co2);
  model = [100; 4; 5; 0; 101; 2; 7; 0; 5; 0; 6; 0; 5; 0];
  rq = 12;  % the rational quadratic's option in the description
  theta = [67; 66^2; 1; 1.3; 2.4^2; 90; 1; 1.2; 0.66^2; 0.78; 0.13; 0.18^2; 0.19^2];
  % label, option before, option after (the structures as rational_quadratic_required_option
  % chose them at ell = 1.2, alpha = 0.78 over the series' 43.75 years).
  pairs = {'1e-6: 14 terms of orders 2 .. 10 (96) / 20 terms of orders 2 .. 8 (98)', 1013140804, 812201106;
           '1e-3: 14 terms of orders 2 .. 8 (71) / 12 terms of orders 2 .. 4 (35)', 813140804, 411120604;
           'automatic at 1e-6 / fixed at its choice', 0, 812201106;
           'automatic at 1e-3 / fixed at its choice', -3, 411120604};
  fprintf ('classic CO2 model, %d points, evidence with gradient (%d rounds)\n', numel (t), rounds);
  fprintf ('| rational quadratic | seconds | seconds | ratio |\n|---|---|---|---|\n');
  for p = 1:rows (pairs)
    a = model;
    a(rq) = pairs{p, 2};
    b = model;
    b(rq) = pairs{p, 3};
    ta = zeros (rounds, 1);
    tb = zeros (rounds, 1);
    for k = 1:rounds
      if (mod (k, 2))
        ta(k) = timed (a, theta, t, y);
        tb(k) = timed (b, theta, t, y);
      else
        tb(k) = timed (b, theta, t, y);
        ta(k) = timed (a, theta, t, y);
      end
    end
    fprintf ('| %s | %.3f | %.3f | %.2f |\n', pairs{p, 1}, median (ta), median (tb), ...
             median (tb ./ ta));
  end
end

function s = timed (model, theta, t, y)
  tic;
  [~, ~] = markov_model_evidence (model, theta, t, y, []);
  s = toc;
end
