function r = co2_gradient_bench (rounds)
  % r = co2_gradient_bench (rounds)
  %
  % The classic CO2 model (squared-exponential trend, periodic times squared exponential,
  % rational quadratic, squared exponential, noise) on the weekly Mauna Loa series at values near
  % hand-chosen values (those of the textbook fit): markov_model_evidence with its gradient over the evidence alone, the two
  % timed in turn in each round (order reversed every other round), the median of the rounds'
  % ratios. Run with build/oct and toolbox on the path.
  if (nargin < 1)
    rounds = 10;
  end
  quiet = warning ('off', 'all');  % the approximations' warnings at these values
  restore = onCleanup (@() warning (quiet));
  [t, co2] = mgp_co2 ();
  y = co2 - mean (co2);
  model = [100; 4; 5; 0; 101; 2; 7; 0; 5; 0; 6; 0; 5; 0];
  theta = [67; 66^2; 1; 1.3; 2.4^2; 90; 1; 1.2; 0.66^2; 0.78; 0.13; 0.18^2; 0.19^2];
  [e, g] = markov_model_evidence (model, theta, t, y, []);
  if (~ isfinite (e) || any (~ isfinite (g)))
    error ('co2_gradient_bench: a non-finite evidence or gradient');
  end
  te = zeros (rounds, 1);
  tg = zeros (rounds, 1);
  for k = 1:rounds
    if (mod (k, 2))
      te(k) = timed (@() markov_model_evidence (model, theta, t, y, []), 1);
      tg(k) = timed (@() markov_model_evidence (model, theta, t, y, []), 2);
    else
      tg(k) = timed (@() markov_model_evidence (model, theta, t, y, []), 2);
      te(k) = timed (@() markov_model_evidence (model, theta, t, y, []), 1);
    end
  end
  r = struct ('evidence', median (te), 'gradient', median (tg), 'ratio', median (tg ./ te), ...
              'nlml', e);
  fprintf ('classic CO2 model, %d points: evidence %.3f s, with gradient %.3f s, ratio %.2f (median of %d rounds)\n', ...
           numel (t), r.evidence, r.gradient, r.ratio, rounds);
end

function s = timed (f, nout)
  tic;
  if (nout == 1)
    f ();
  else
    [~, ~] = f ();
  end
  s = toc;
end
