function v = mgp_plain (v, direction)
  % v = mgp_plain (v, 'encode')
  % v = mgp_plain (v, 'decode')
  %
  % Kernels (mgp_kernel objects, also inside cells) as plain structures and back, exactly. The
  % workers of Octave's parallel package exchange values in Octave's binary save format, which
  % holds no classdef objects; every other value passes unchanged.
  if (strcmp (direction, 'encode'))
    if (isa (v, 'mgp_kernel'))
      quiet = warning ('off', 'all');       % struct of an object warns that it shows them all
      s = struct (v);
      warning (quiet);
      s = rmfield (s, 'formula');           % read only, made from the rest
      s.parts = cellfun (@(p) mgp_plain (p, 'encode'), s.parts, 'UniformOutput', false);
      v = struct ('mgp_plain_kernel', s);
    elseif (iscell (v))
      v = cellfun (@(p) mgp_plain (p, 'encode'), v, 'UniformOutput', false);
    end
  else
    if (isstruct (v) && isscalar (v) && isequal (fieldnames (v), {'mgp_plain_kernel'}))
      s = v.mgp_plain_kernel;
      s.parts = cellfun (@(p) mgp_plain (p, 'decode'), s.parts, 'UniformOutput', false);
      v = mgp_kernel ();
      names = fieldnames (s);
      for i = 1:numel (names)
        v.(names{i}) = s.(names{i});
      end
    elseif (iscell (v))
      v = cellfun (@(p) mgp_plain (p, 'decode'), v, 'UniformOutput', false);
    end
  end
end
