% Every command built has its help text: usage, inputs, outputs and an example.

%!test
%! here = fileparts (which ("mgp_matern"));
%! files = dir (fullfile (here, "help", "*.m"));
%! built = 0;
%! for k = 1:numel (files)
%!   [~, name] = fileparts (files(k).name);
%!   if (exist (name) != 3)                # a command still to come
%!     continue;
%!   endif
%!   built += 1;
%!   text = evalc (sprintf ("help %s", name));
%!   for phrase = {upper(name), [name " ("], "Inputs", "Output", "Example"}
%!     assert (! isempty (strfind (text, phrase{1})), sprintf ("%s: %s", name, phrase{1}));
%!   endfor
%! endfor
%! if (! isempty (files))
%!   assert (built >= 11);
%! endif
