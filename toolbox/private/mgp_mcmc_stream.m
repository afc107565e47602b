function [out, state] = mgp_mcmc_stream (what, state, n)
  % state = mgp_mcmc_stream ('jump', state, k)
  % [u, state] = mgp_mcmc_stream ('uniform', state, n)
  %
  % The sampler's uniform numbers and its chains' independent streams, on the Park-Miller
  % generator that mgp_normals draws from (state a whole number in the same convention, so
  % that either continues the other's stream). 'uniform' gives n numbers in (0, 1) (a column)
  % and the state after them; 'jump' the state k steps further on, by the multiplier's k-th
  % power: chains whose streams start far apart in one sequence cannot overlap. Every product
  % is exact in doubles (one factor split in 16-bit halves), so every host draws the same.
  m = 2147483647;
  s = mod (state, 2147483646) + 1;
  switch (what)
    case 'jump'
      s = times_mod (s, power_mod (16807, n, m), m);
      out = s - 1;
      state = out;
    case 'uniform'
      out = zeros (n, 1);
      for i = 1:n
        s = mod (16807 * s, m);
        out(i) = s / m;
      end
      state = s - 1;
    otherwise
      error ('mgp_mcmc_stream: unknown request %s', what);
  end
end

function r = power_mod (a, k, m)
  r = 1;
  while (k > 0)
    if (mod (k, 2) == 1)
      r = times_mod (r, a, m);
    end
    a = times_mod (a, a, m);
    k = floor (k / 2);
  end
end

function r = times_mod (a, b, m)
  % a * b mod m for a, b below 2^31, without a product beyond 2^53.
  high = floor (b / 65536);
  low = b - 65536 * high;
  r = mod (mod (a * high, m) * 65536 + a * low, m);
end
