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

%!test
%! ## The usage lines that open every toolbox function's help give each output the function
%! ## has, and no more inputs than it takes.
%! here = fileparts (which ("mgp_matern"));
%! files = dir (fullfile (here, "*.m"));
%! for f = {files.name}
%!   [~, name] = fileparts (f{1});
%!   lines = strsplit (fileread (fullfile (here, f{1})), "\n");
%!   if (strncmp (lines{1}, "classdef", 8))
%!     continue;
%!   endif
%!   head = lines(2:end);
%!   head = head(1:find (cellfun (@(l) isempty (regexp (l, '^\s*%\s*\S', "once")), head), 1) - 1);
%!   outputs = []; inputs = [];
%!   for l = head
%!     t = regexp (l{1}, ['^\s*%\s*(?<out>\[[^\]]*\]\s*=|\w+\s*=)?\s*' name ' \((?<in>[^)]*)\)'], "names", "once");
%!     if (isempty (t) || isempty (fieldnames (t)))
%!       continue;
%!     endif
%!     outputs(end + 1) = numel (strsplit (t.out, ",")) * ! isempty (t.out);
%!     args = strtrim (strsplit (t.in, ","));
%!     inputs(end + 1) = nnz (! (cellfun (@isempty, args) | strcmp (args, "...")));
%!   endfor
%!   assert (! isempty (outputs), [name ": no usage line"]);
%!   assert (max (outputs) == abs (nargout (name)), [name ": outputs of the usage lines"]);
%!   if (nargin (name) >= 0)
%!     assert (max (inputs) <= nargin (name), [name ": inputs of the usage lines"]);
%!   endif
%! endfor
