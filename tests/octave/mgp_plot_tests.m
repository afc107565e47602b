% mgp_plot writes a readable PNG off screen through the host's plotting, with parts in their
% own panels; its arguments are checked before anything is drawn.

%!shared x, y, xs, k
%! rand ("seed", 41); randn ("seed", 41);
%! x = 20 * rand (150, 1);                             # unsorted
%! y = 0.1 * x + sin (2 * pi * x / 3) + 0.2 * randn (150, 1);
%! y(10:15) = NaN;
%! k = mgp_kernel ("linear", 1, 0.01) + mgp_kernel ("periodic", 3, 1, 1) ...
%!     * mgp_kernel ("matern32", 10, 1) + mgp_kernel ("noise", 0.04);
%! xs = linspace (24, -1, 400)';                       # descending

%!function check_png (file, h)
%! ## A PNG file, non-empty, returned with a figure handle.
%! assert (ishghandle (h));
%! close (h);
%! fid = fopen (file, "r");
%! assert (fid > 0, sprintf ("%s was not written", file));
%! magic = fread (fid, 8, "uint8")';
%! fclose (fid);
%! assert (magic, [137 80 78 71 13 10 26 10]);
%! s = dir (file);
%! assert (s.bytes > 5000);
%! delete (file);
%!endfunction

%!test
%! ## The fit alone and with parts, by "all", by a name and an index, by indices, and summed
%! ## in one panel: one panel for the fit and one per entry.
%! cases = {{}, 1; {"components", "all"}, 3; {"components", {"periodic", 1}}, 3; ...
%!          {"components", [2 1]}, 3; {"components", {[1 2]}}, 2; {"components", "linear"}, 2};
%! for i = 1:rows (cases)
%!   file = [tempname(), ".png"];
%!   h = mgp_plot (x, y, xs, k, cases{i, 1}{:}, "output", file);
%!   panels = findobj (h, "type", "axes", "-not", "tag", "legend");
%!   assert (numel (panels), cases{i, 2});
%!   check_png (file, h);
%! endfor

%!test
%! ## Posterior samples over the mean: one line per path in the main panel, mgp_sample's paths
%! ## at the sorted test inputs; the labels given.
%! file = [tempname(), ".png"];
%! h = mgp_plot (x, y, xs, k, "samples", 3, "seed", 5, "components", "all", "output", file, ...
%!               "title", "three paths", "xlabel", "time", "ylabel", "level");
%! panels = findobj (h, "type", "axes", "-not", "tag", "legend");
%! main = panels(strcmp (get (cell2mat (get (panels, "title")), "string"), "three paths"));
%! assert (numel (main), 1);
%! assert (get (get (main, "ylabel"), "string"), "level");
%! lines = findobj (main, "type", "line");
%! assert (numel (lines), 5);                          # 3 paths, the data, the mean
%! F = mgp_sample (x, y, sort (xs), k, 3, 5);
%! drawn = get (lines, "ydata");
%! drawn = cell2mat (drawn(cellfun (@numel, drawn) == numel (xs)));   # paths and mean
%! assert (rows (drawn), 4);
%! for s = 1:3
%!   assert (any (all (abs (drawn - F(s, :)) < 1e-12, 2)), sprintf ("path %d", s));
%! endfor
%! check_png (file, h);

%!test
%! ## Argument errors, before any figure is made.
%! before = numel (get (0, "children"));
%! mgp_test_rejects ("mgp_plot", 1, {
%!   {"usage: h = mgp_plot \\(x, y, xs, k", {x, y, xs, 3/2}}
%!   {"unknown option \"component\"", {x, y, xs, k, "component", 1}}
%!   {"samples must be a non-negative whole number", {x, y, xs, k, "samples", -1}}
%!   {"seed must be", {x, y, xs, k, "seed", 0.5}}
%!   {"output must be a file name", {x, y, xs, k, "output", 3}}
%!   {"title must be text, not 3", {x, y, xs, k, "title", 3}}
%!   {"no part named \"cosine\"", {x, y, xs, k, "components", {"cosine"}}}
%!   {"indices from 1 to 2", {x, y, xs, k, "components", [1 3]}}
%!   {"components must list part indices or names", {x, y, xs, k, "components", struct()}}
%!   {"xs must be finite", {x, y, [0; Inf], k}}
%!   {"not set", {x, y, xs, mgp_kernel("matern32") + mgp_kernel("noise", 1)}}});
%! assert (numel (get (0, "children")), before);

%!test
%! ## "output": a name without an extension writes name.png and returns that name; a folder, a
%! ## name whose .png is a folder, a missing folder and a file the host cannot write are refused
%! ## naming the output, with no figure left open.
%! base = tempname ();
%! [h, file] = mgp_plot (x, y, xs, k, "output", base);
%! assert (file, [base ".png"]);
%! assert (! exist (base, "file"));
%! check_png (file, h);
%! named = [tempname() ".png"];
%! [h, file] = mgp_plot (x, y, xs, k, "output", named);
%! assert (file, named);
%! check_png (file, h);
%! taken = tempname (); mkdir ([taken ".png"]);
%! before = numel (get (0, "children"));
%! unwind_protect
%!   mgp_test_rejects ("mgp_plot", 1, {
%!     {"^mgp_plot: output \".*\" is a folder", {x, y, xs, k, "output", tempdir()}}
%!     {"^mgp_plot: output \".*\" would write \".*\\.png\", which is a folder", {x, y, xs, k, "output", taken}}
%!     {"^mgp_plot: output \".*\": the folder \".*\" does not exist", {x, y, xs, k, "output", fullfile(tempname(), "a.png")}}
%!     {"^mgp_plot: cannot write the plot to \"/proc/mgp_plot.png\": ", {x, y, xs, k, "output", "/proc/mgp_plot.png"}}});
%! unwind_protect_cleanup
%!   rmdir ([taken ".png"]);
%! end_unwind_protect
%! assert (numel (get (0, "children")), before);
