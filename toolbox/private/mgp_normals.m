function [u, state] = mgp_normals (state, n)
  % [u, state] = mgp_normals (state, n)
  %
  % n standard normal numbers (a column) from a Park-Miller stream started at the whole number
  % state, by the Box-Muller transform: the same in every host for the same state, and the
  % host's own generators are left alone; the first n of them are those of any longer call.
  % The returned state continues the stream. The stream
  % is drawn a block at a time: the block's states are its first state times the powers of the
  % multiplier, each product exact in doubles (the multiplier split in 16-bit halves).
  m = 2147483647;
  state = mod (state, 2147483646) + 1;
  count = 2 * ceil (n / 2);
  v = zeros (count, 1);
  block = min (count, 4096);
  powers = zeros (block, 1);          % 16807^j mod m, j = 1 .. block
  p = 1;
  for j = 1:block
    p = mod (16807 * p, m);
    powers(j) = p;
  end
  high = floor (powers / 65536); low = powers - 65536 * high;
  for first = 1:block:count
    j = (1:min (block, count - first + 1))';
    s = mod (mod (high(j) * state, m) * 65536 + low(j) * state, m);
    v(first - 1 + j) = s / m;
    state = s(end);
  end
  a = v(1:2:end); b = v(2:2:end);
  r = sqrt (-2 * log (a));
  u = reshape ([r .* cos(2 * pi * b), r .* sin(2 * pi * b)]', [], 1);   % a pair at a time
  u = u(1:n);
  state = state - 1;
end
