function r = cpu_dispatch_bench (rounds)
  % r = cpu_dispatch_bench (rounds)
  %
  % The classic CO2 model of co2_gradient_bench (220 states) on the weekly Mauna Loa series:
  % markov_model_evidence alone and with its gradient on the dispatched build of the passes at
  % run-time sizes (x86-64-v3 where the processor has AVX2 and FMA) against the portable build,
  % MARKOVGP_CPU toggled between the two sides of each round (order reversed every other round),
  % the median of the rounds' ratios. Run with build/oct and toolbox on the path.
  if (nargin < 1)
    rounds = 10;
  end
  quiet = warning ('off', 'all');  % the approximations' warnings at these values
  restore = onCleanup (@() warning (quiet));
  unset = onCleanup (@() unsetenv ('MARKOVGP_CPU'));
  [t, co2] = mgp_co2 ();
  y = co2 - mean (co2);
  model = [100; 4; 5; 0; 101; 2; 7; 0; 5; 0; 6; 0; 5; 0];
  theta = [67; 66^2; 1; 1.3; 2.4^2; 90; 1; 1.2; 0.66^2; 0.78; 0.13; 0.18^2; 0.19^2];
  names = {'evidence', 'gradient'};
  for w = 1:2
    wide = zeros (rounds, 1);
    portable = zeros (rounds, 1);
    for k = 1:rounds
      if (mod (k, 2))
        wide(k) = timed ('auto', model, theta, t, y, w);
        portable(k) = timed ('portable', model, theta, t, y, w);
      else
        portable(k) = timed ('portable', model, theta, t, y, w);
        wide(k) = timed ('auto', model, theta, t, y, w);
      end
    end
    r.(names{w}) = struct ('dispatched', median (wide), 'portable', median (portable), ...
                           'ratio', median (wide ./ portable));
    fprintf ('classic CO2 model, %d points, %s: dispatched %.3f s, portable %.3f s, ratio %.2f (median of %d rounds)\n', ...
             numel (t), names{w}, median (wide), median (portable), r.(names{w}).ratio, rounds);
  end
end

function s = timed (cpu, model, theta, t, y, nout)
  setenv ('MARKOVGP_CPU', cpu);
  tic;
  if (nout == 1)
    markov_model_evidence (model, theta, t, y, []);
  else
    [~, ~] = markov_model_evidence (model, theta, t, y, []);
  end
  s = toc;
end
