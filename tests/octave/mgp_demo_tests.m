% The demo on a shortened CO2 series runs to its plot.

%!test
%! ## The first 300 weekly values: the data, the printed report, a fit that matches the dense
%! ## evidence, and a PNG file.
%! [t, co2, skipped] = mgp_co2 ();
%! assert (numel (t), 2225); assert (skipped, 59);
%! assert (t(1), 1958 + 87 / 365, 1e-12);            # 29 March 1958
%! assert (all (diff (t) > 0) && all (co2 > 300 & co2 < 400));
%! file = [tempname() ".png"];
%! unwind_protect
%!   text = evalc ('r = mgp_demo ("output", file, "rows", 300, "nu", [3/2, 5/2]);');
%!   assert (numel (r.t), 300);
%!   assert (numel (r.fits), 2);
%!   assert (r.dense_nlml, r.fits(r.best).nlml, 1e-9 * abs (r.dense_nlml));
%!   for phrase = {"-log evidence", "dense GP", "plot written to"}
%!     assert (! isempty (strfind (text, phrase{1})), phrase{1});
%!   endfor
%!   fid = fopen (file, "r"); magic = fread (fid, 8, "uint8")'; fclose (fid);
%!   assert (magic, [137 80 78 71 13 10 26 10]);
%!   info = imfinfo (file);
%!   assert ([info.Width, info.Height], [1100, 800]);
%! unwind_protect_cleanup
%!   if (exist (file, "file"))
%!     delete (file);
%!   endif
%! end_unwind_protect

%!error <name, value pairs> mgp_demo ("rows")
