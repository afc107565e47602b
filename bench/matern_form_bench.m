function results = matern_form_bench (varargin)
  % results = matern_form_bench ("n", 1e6, "m", 1e5, "nu", 3/2, "rounds", 5, "seed", 1)
  %
  %   octave-cli --eval "addpath build/oct toolbox bench; matern_form_bench"
  %
  % Times the Matern forms of mgp_fit and mgp_predict against one call of
  % markov_model_evidence on the same model and data: sin (x / 10) + 0.1 randn at n irregular
  % inputs (gaps 0.05 to 1.05, the data of fit_bench), the fit from its default start
  % (mgp_fit (x, y, nu)), the prediction [mu, s2] = mgp_predict (x, y, xs, nu, hyp) at m test
  % inputs in random order (and with nlml, a third output). One evidence call is the evidence
  % alone, at the fitted hyp; markov_model_posterior's own call on the same model, data and
  % test inputs is the prediction's floor. Each round times the two sides one after the other,
  % the order reversed every other round; a ratio is the median of the rounds' ratios. Prints
  % a table and returns the ratios and the medians of the seconds.
  opts = struct ('n', 1e6, 'm', 1e5, 'nu', 3/2, 'rounds', 5, 'seed', 1);
  for i = 1:2:numel (varargin)
    opts.(lower (char (varargin{i}))) = varargin{i + 1};
  end
  n = opts.n; nu = opts.nu;
  rand ('seed', opts.seed); randn ('seed', opts.seed + 1);
  x = cumsum (0.05 + rand (n, 1));
  y = sin (x / 10) + 0.1 * randn (n, 1);
  xs = x(end) * rand (opts.m, 1);
  [hyp, nlml, info] = mgp_fit (x, y, nu);
  model = [nu + 1/2; 0];
  p = exp (hyp);
  theta = [sqrt(2 * nu) / p(1); p(2); p(3)];
  evidence = @() markov_model_evidence (model, theta, x, y, []);
  if (abs (evidence () - nlml) > 1e-10 * abs (nlml))
    error ('matern_form_bench: the fit''s -log evidence is not the engine''s at its hyp');
  end
  fit = @() mgp_fit (x, y, nu);
  predict = @() predict_two (x, y, xs, nu, hyp);
  predict3 = @() predict_three (x, y, xs, nu, hyp);
  floor = @() engine_posterior (model, theta, x, y, xs);
  cases = {'fit from the default start', fit; 'prediction [mu, s2]', predict; ...
           'prediction [mu, s2, nlml]', predict3; ...
           'markov_model_posterior [mu, var] alone', floor};
  results = struct ('what', {}, 'ratio', {}, 'seconds', {}, 'evidence_seconds', {});
  for c = 1:rows (cases)
    [ratio, t, te] = paired (cases{c, 2}, evidence, opts.rounds);
    results(end + 1) = struct ('what', cases{c, 1}, 'ratio', ratio, 'seconds', t, ...
                               'evidence_seconds', te);
  end
  fprintf (['Matern nu = %g, %d points (fit: %d evaluations, %d iterations, ', ...
            '-log evidence %.6f)\n'], nu, n, info.evaluations, info.iterations, nlml);
  fprintf ('%d test inputs; medians of %d rounds\n', opts.m, opts.rounds);
  fprintf ('| call | seconds | one evidence call, s | ratio |\n|---|---|---|---|\n');
  for r = results
    fprintf ('| %s | %.3f | %.4f | %.1f |\n', r.what, r.seconds, r.evidence_seconds, r.ratio);
  end
end

function engine_posterior (model, theta, x, y, xs)
  [mu, v] = markov_model_posterior (model, theta, x, y, [], xs, []); %#ok<ASGLU>
end

function predict_two (x, y, xs, nu, hyp)
  [mu, s2] = mgp_predict (x, y, xs, nu, hyp); %#ok<ASGLU>
end

function predict_three (x, y, xs, nu, hyp)
  [mu, s2, nlml] = mgp_predict (x, y, xs, nu, hyp); %#ok<ASGLU>
end

function [ratio, t, te] = paired (f, g, rounds)
  % Both sides in turn within a round, f first in odd rounds and g first in even ones.
  tf = zeros (rounds, 1); tg = tf;
  for r = 1:rounds
    if (mod (r, 2))
      tf(r) = timed (f); tg(r) = timed (g);
    else
      tg(r) = timed (g); tf(r) = timed (f);
    end
  end
  ratio = median (tf ./ tg);
  t = median (tf); te = median (tg);
end

function s = timed (f)
  t0 = tic ();
  f ();
  s = toc (t0);
end
