function [u, state] = mgp_normals (state, n)
  % [u, state] = mgp_normals (state, n)
  %
  % n standard normal numbers (a column) from a Park-Miller stream started at the whole number
  % state, by the Box-Muller transform: the same in every host for the same state, and the
  % host's own generators are left alone. The returned state continues the stream.
  state = mod (state, 2147483646) + 1;
  v = zeros (2 * ceil (n / 2), 1);
  for i = 1:numel (v)
    state = mod (16807 * state, 2147483647);
    v(i) = state / 2147483647;
  end
  a = v(1:2:end); b = v(2:2:end);
  r = sqrt (-2 * log (a));
  u = [r .* cos(2 * pi * b); r .* sin(2 * pi * b)];
  u = u(1:n);
  state = state - 1;
end
