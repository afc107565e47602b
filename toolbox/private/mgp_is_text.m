function [ok, s] = mgp_is_text (v)
  % [ok, s] = mgp_is_text (v)
  %
  % Whether v is text: a character row vector (or empty text) or a string object holding one
  % string. s is the text as a character vector ('' when v is not text).
  ok = (ischar (v) && (isempty (v) || size (v, 1) == 1) && ndims (v) == 2) ...
       || (isa (v, 'string') && isscalar (v));
  s = '';
  if (ok)
    s = char (v);
  end
end
