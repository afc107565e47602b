function toolbox_bench (varargin)
  % toolbox_bench ()
  % toolbox_bench ("em")
  %
  % Timings of the toolbox: mgp_matern for 10^6 inputs (random gaps, and a regular grid with
  % missing points), and mgp_fit on the weekly CO2 series for every smoothness. With "em" also
  % an EM fit of the same series through markov_expect and markov_maximize (minutes), the
  % measurement behind mgp_fit's choice of the gradient method. Run from the repository:
  %   octave-cli --eval "addpath build/oct toolbox bench; toolbox_bench"
  % Each time is the median of warm runs in this process.
  with_em = any (strcmp (varargin, "em"));
  rand ("seed", 1);
  n = 1e6;
  x = cumsum (rand (n, 1));
  grid = (1:n)';
  grid(rand (n, 1) < 0.03) = [];
  printf ("mgp_matern, %d inputs (median of 5 warm runs):\n", n);
  printf ("  %-4s %16s %16s %18s\n", "nu", "model only", "with derivatives", "grid, derivatives");
  for nu = [1/2, 3/2, 5/2]
    lean = timed (@() mgp_matern (nu, x, 1.3, 0.7, "derivatives", false));
    full = timed (@() mgp_matern (nu, x, 1.3, 0.7));
    regular = timed (@() mgp_matern (nu, grid, 0.01, 0.7));
    printf ("  %-4s %14.3f s %14.3f s %16.3f s\n", strtrim (rats (nu)), lean, full, regular);
  endfor
  m = mgp_matern (3/2, x, 1.3, 0.7);
  printf ("  mgp_projected_records (nu = 3/2): %.3f s; mgp_em_records: %.3f s\n\n", ...
          timed (@() mgp_projected_records (m)), timed (@() mgp_em_records (m)));
  clear m;

  [t, co2] = mgp_co2 ();
  y = co2 - mean (co2);
  printf ("mgp_fit on the %d weekly CO2 values (start: length-scale 1 year, var(y), 1):\n", ...
          numel (t));
  for nu = [1/2, 3/2, 5/2]
    h0 = log ([sqrt(2 * nu); var(y); 1]);
    [h, nlml, info] = mgp_fit (t, y, nu, h0);
    printf ("  nu = %-4s -log evidence %.6f, %3d evaluations, %6.2f s (%s)\n", ...
            strtrim (rats (nu)), nlml, info.evaluations, info.seconds, info.message);
    if (with_em)
      [he, nle, it, ev, sec] = em_fit (t, y, nu, h0, 100);
      printf ("      EM:     -log evidence %.6f, %3d iterations, %5d evaluations, %7.1f s\n", ...
              nle, it, ev, sec);
    endif
  endfor
endfunction

function s = timed (f)
  f ();
  times = zeros (5, 1);
  for k = 1:5
    start = tic ();
    r = f ();
    times(k) = toc (start);
    clear r;
  endfor
  s = median (times);
endfunction

function [hyp, nlml, it, evals, seconds] = em_fit (x, y, nu, hyp, maxiter)
  % Generalised EM: the E-step smooths at the current hyp (markov_expect), the M-step lowers
  % the expected complete-data cost F / 2 (markov_maximize, with the records of mgp_em_records)
  % by five quasi-Newton iterations of fminunc with the gradient.
  start = tic ();
  evals = 0;
  nlml = Inf;
  opts = optimset ("GradObj", "on", "MaxIter", 5, "Display", "off");
  for it = 1:maxiter
    p = exp (hyp);
    m = mgp_matern (nu, x, p(1), p(2), "derivatives", false);
    [e, mu, P, C] = markov_expect (hyp, x, y, m.V, m.Phi, m.Q);
    evals += 1;
    if (nlml - e <= 1e-10 * (1 + abs (e)))
      nlml = min (nlml, e);
      break;
    endif
    nlml = e;
    [hyp, ~, ~, out] = fminunc (@(h) mstep (h, x, y, nu, mu, P, C), hyp, opts);
    evals += out.funcCount;
  endfor
  seconds = toc (start);
endfunction

function [F, g] = mstep (h, x, y, nu, mu, P, C)
  p = exp (h);
  m = mgp_matern (nu, x, p(1), p(2));
  [F, g] = markov_maximize (h, x, y, mu, P, C, m.V, m.Phi, m.Q, mgp_em_records (m));
  F = F / 2;
  g = g / 2;
endfunction
