% The examples run as their help says, at a small size: each writes its PNG, reports in a few
% lines, and called without output arguments returns nothing to echo.

%!function folder = examples_folder ()
%! ## examples/ beside tests/ in the source tree, beside test/ in the installed package.
%! here = fileparts (which ("markovgp_test_runner"));
%! folder = "";
%! for candidate = {fullfile(here, "..", "..", "examples"), fullfile(here, "..", "examples")}
%!   if (exist (fullfile (candidate{1}, "sunspots.m"), "file"))
%!     folder = candidate{1};
%!     return;
%!   endif
%! endfor
%!endfunction

%!test
%! ## Without a semicolon and without outputs an example prints its own few lines and no
%! ## value; asked for one, it returns it.
%! folder = examples_folder ();
%! if (isempty (folder))
%!   return;
%! endif
%! addpath (folder);
%! out = tempname ();
%! mkdir (out);
%! unwind_protect
%!   cases = {"sunspots", {"rows", 120}, "sunspots.png";
%!            "missing_values", {"n", 400}, "missing_values.png";
%!            "million", {"n", 2e4}, "million.png"};
%!   for i = 1:rows (cases)
%!     args = [{"folder", out}, cases{i, 2}];
%!     text = evalc (sprintf ("%s (args{:})", cases{i, 1}));
%!     lines = strsplit (strtrim (text), "\n");
%!     assert (numel (lines) <= 6, sprintf ("%s printed %d lines:\n%s", cases{i, 1}, numel (lines), text));
%!     assert (isempty (strfind (text, "ans =")), text);
%!     assert (isempty (strfind (text, "warning")), text);
%!     assert (! isempty (strfind (text, "plot written to")), text);
%!     file = fullfile (out, cases{i, 3});
%!     info = imfinfo (file);
%!     assert ([info.Width, info.Height], [1100, 500]);
%!     delete (file);
%!   endfor
%!   r = sunspots ("folder", out, "rows", 120);
%!   assert (isstruct (r) && isfield (r, "kernel"));
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (out, "s");
%!   rmpath (folder);
%! end_unwind_protect

%!test
%! ## The dense reference fit of the CO2 model reports as it goes and returns nothing to echo.
%! folder = examples_folder ();
%! if (isempty (folder))
%!   return;
%! endif
%! addpath (folder);
%! unwind_protect
%!   text = evalc ('co2_dense_fit ("rows", 120, "maxiter", 2)');
%!   for phrase = {"the state-space fit first", "one evaluation", "dense optimum"}
%!     assert (! isempty (strfind (text, phrase{1})), phrase{1});
%!   endfor
%!   assert (isempty (strfind (text, "ans =")), text);
%! unwind_protect_cleanup
%!   rmpath (folder);
%! end_unwind_protect

%!test
%! ## The corner plot of mgp_mcmc's draws: a few lines, the PNG square, the draws returned.
%! folder = examples_folder ();
%! if (isempty (folder))
%!   return;
%! endif
%! addpath (folder);
%! out = tempname ();
%! mkdir (out);
%! quiet = warning ();     # a short run, as a test makes it, has few effective draws
%! warning ("off", "mgp_mcmc:ess"); warning ("off", "mgp_mcmc:rhat");
%! unwind_protect
%!   text = evalc ('mcmc_corner ("folder", out, "n", 100, "draws", 100, "warmup", 100)');
%!   lines = strsplit (strtrim (text), "\n");
%!   assert (numel (lines) <= 6, text);
%!   assert (isempty (strfind (text, "ans =")) && isempty (strfind (text, "warning")), text);
%!   assert (! isempty (strfind (text, "plot written to")), text);
%!   info = imfinfo (fullfile (out, "mcmc_corner.png"));
%!   assert ([info.Width, info.Height], [800, 800]);
%!   r = mcmc_corner ("folder", out, "n", 100, "draws", 20, "warmup", 20);
%!   assert (size (r.draws.theta), [80, 3]);
%! unwind_protect_cleanup
%!   warning (quiet);
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (out, "s");
%!   rmpath (folder);
%! end_unwind_protect

%!test
%! ## The likelihoods' examples at their own size (each within seconds): a few lines, the PNG
%! ## 1100 pixels wide; the lynx forecast's intervals in whole counts, never below zero; the
%! ## Student-t fit of the outliers nearer the truth than the Gaussian one.
%! folder = examples_folder ();
%! if (isempty (folder))
%!   return;
%! endif
%! addpath (folder);
%! out = tempname ();
%! mkdir (out);
%! unwind_protect
%!   for name = {"coal_mining", "lynx", "binary", "outliers"}
%!     call = sprintf ('%s ("folder", out)', name{1});
%!     if (strcmp (name{1}, "lynx"))
%!       call = ['r = ', call, ';'];
%!     elseif (strcmp (name{1}, "outliers"))
%!       call = ['o = ', call, ';'];
%!     endif
%!     text = evalc (call);
%!     lines = strsplit (strtrim (text), "\n");
%!     assert (numel (lines) <= 6, sprintf ("%s printed %d lines:\n%s", name{1}, numel (lines), text));
%!     assert (isempty (strfind (text, "ans =")) && isempty (strfind (text, "warning")), text);
%!     assert (! isempty (strfind (text, "plot written to")), text);
%!     info = imfinfo (fullfile (out, [name{1}, ".png"]));
%!     assert (info.Width, 1100);
%!   endfor
%!   assert (all (r.lo >= 0 & r.lo == round (r.lo) & r.hi == round (r.hi) & r.hi >= r.lo));
%!   assert (any (r.xs > 1934));
%!   assert (o.student.error < o.gaussian.error / 2);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (out, "s");
%!   rmpath (folder);
%! end_unwind_protect
