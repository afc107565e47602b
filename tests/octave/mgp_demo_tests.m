% The demo's CO2 fit at full size: its evidence, its time, the dense check, the plot.

%!test
%! ## The data as mgp_co2 reads them.
%! [t, co2, skipped] = mgp_co2 ();
%! assert (numel (t), 2225); assert (skipped, 59);
%! assert (t(1), 1958 + 87 / 365, 1e-12);            # 29 March 1958
%! assert (all (diff (t) > 0) && all (co2 > 300 & co2 < 400));

%!test
%! ## The whole series (about 8 s): the fit from the default start reaches the evidence of the
%! ## dense GP of the same kernels in their exact forms (886.07, examples/co2_dense_fit.m)
%! ## within 0.5, beats the best single Matern by far, agrees with the dense evidence of the
%! ## covariance the state-space model implies to 1e-9, and plots.
%! file = [tempname() ".png"];
%! unwind_protect
%!   text = evalc ('r = mgp_demo ("output", file);');
%!   assert (r.nlml < 886.07 + 0.5);
%!   assert (r.nlml > 886.07 - 0.5);
%!   assert (r.seconds < 30);                        # 4 s on the development machine
%!   assert (r.dense_relative < 1e-9);
%!   assert (r.state_nlml, r.nlml, 1e-9 * r.nlml);
%!   assert ([r.fits.nu], [1/2, 3/2, 5/2]);
%!   assert (r.fits(r.best).nlml - r.nlml > 500);
%!   ## Seasonal cycle of about 3 ppmv, a trend of 47 ppmv over about 55 years, a year's period.
%!   assert (r.theta(3), 1);
%!   assert (sqrt (r.theta(5)) > 2 && sqrt (r.theta(5)) < 4);
%!   assert (r.theta(1) > 30 && r.theta(1) < 100);
%!   ## The forecast keeps the cycle: peak to trough over the last forecast year.
%!   last = r.xs > r.xs(end) - 1;
%!   assert (max (r.mu(last)) - min (r.mu(last)) > 4);
%!   for phrase = {"-log evidence", "best Matern", "dense check", "plot written to"}
%!     assert (! isempty (strfind (text, phrase{1})), phrase{1});
%!   endfor
%!   fid = fopen (file, "r"); magic = fread (fid, 8, "uint8")'; fclose (fid);
%!   assert (magic, [137 80 78 71 13 10 26 10]);
%!   info = imfinfo (file);
%!   assert ([info.Width, info.Height], [1100, 900]);
%! unwind_protect_cleanup
%!   if (exist (file, "file"))
%!     delete (file);
%!   endif
%! end_unwind_protect

%!test
%! ## A shortened series without a plot, one Matern to compare with.
%! text = evalc ('r = mgp_demo ("output", "", "rows", 400, "nu", 3/2);');
%! assert (numel (r.t), 400);
%! assert (numel (r.fits), 1);
%! assert (r.dense_relative < 1e-9);
%! assert (isempty (strfind (text, "plot written")));

%!error <name, value pairs> mgp_demo ("rows")
%!error <rows> mgp_demo ("rows", 10)
%!error <nu> mgp_demo ("nu", 2)
