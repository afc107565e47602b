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

%!function assert_blank_edges (file)
%! ## Nothing drawn within 3 pixels of the image's edges: no text runs off the figure.
%! im = imread (file);
%! ink = min (im, [], 3) < 200;
%! edges = [ink(1:3, :)(:); ink(end-2:end, :)(:); ink(:, 1:3)(:); ink(:, end-2:end)(:)];
%! assert (! any (edges), sprintf ("%s: drawn at the image's edge", file));
%!endfunction

%!test
%! ## Text that fits: a part's panel has a short title and y label (the caller's names, else
%! ## its leaves) and its formula, whole, in a caption under it, as the main panel has the
%! ## kernel's; long text is wrapped, never cut, and nothing reaches the image's edges. Each
%! ## key sits in the margin right of its panel, off the data.
%! trend = mgp_kernel ("sqexp", 52.2203, 2047.88);
%! season = mgp_kernel ("periodic", 1, 1.4387, 7.73705, "fixed", "period", "harmonics", 5) ...
%!          * mgp_kernel ("matern32", 175.978, 1, "fixed", "variance");
%! long = trend + season + mgp_kernel ("matern32", 1.05958, 0.281774) ...
%!        + mgp_kernel ("matern12", 0.0176645, 0.127042, "upper", [1, NaN]) + mgp_kernel ("noise", 0.04);
%! formulas = {mgp_formula(trend), mgp_formula(season)};
%! cases = {{}, {"part 1: sqexp", "part 2: periodic * matern32"}, {"sqexp", "periodic * matern32"};
%!          {"names", {"trend", "seasonal"}, "ylabel", {"CO2", "ppmv", "ppmv"}, ...
%!           "title", repmat("a long title that goes on ", 1, 6)}, {"trend", "seasonal"}, ...
%!          {"ppmv", "ppmv"}};
%! for i = 1:rows (cases)
%!   file = [tempname(), ".png"];
%!   h = mgp_plot (x, y, xs, long, "components", {1, 2}, "output", file, cases{i, 1}{:});
%!   assert_blank_edges (file);
%!   panels = flipud (findobj (h, "type", "axes"));
%!   assert (numel (panels), 3);
%!   main_title = strjoin (cellstr (get (get (panels(1), "title"), "string")), " ");
%!   main_title = strtrim (strrep (main_title, '\n', " "));  # gnuplot's line breaks as typed
%!   if (i == 2)
%!     assert (main_title, strtrim (repmat ("a long title that goes on ", 1, 6)));
%!   endif
%!   assert (isempty (strfind (main_title, "...")));
%!   for j = 2:3
%!     assert (get (get (panels(j), "title"), "string"), cases{i, 2}{j - 1});
%!     assert (get (get (panels(j), "ylabel"), "string"), cases{i, 3}{j - 1});
%!     caption = flipud (findobj (panels(j), "tag", "caption"));
%!     assert (strjoin (cellstr (get (caption, "string"))', " "), formulas{j - 1});
%!   endfor
%!   caption = flipud (findobj (panels(1), "tag", "caption"));
%!   assert (numel (caption) > 1);                   # wrapped
%!   assert (strjoin (cellstr (get (caption, "string"))', " "), ["kernel: ", mgp_formula(long)]);
%!   keys = findall (h, "tag", "key");
%!   assert (numel (keys), 3);
%!   for j = 1:3
%!     panel = get (panels(j), "position");
%!     key = get (keys(4 - j), "position");
%!     assert (key(1) >= panel(1) + panel(3));      # right of the data
%!     assert (key([2 4]), panel([2 4]), 1e-12);     # beside its own panel
%!   endfor
%!   close (h);
%!   delete (file);
%! endfor
%! ## A caption given, or none.
%! h = mgp_plot (x, y, xs, long, "output", [tempname() ".png"], "caption", "");
%! assert (isempty (findobj (h, "tag", "caption")));
%! close (h);
%! mgp_test_rejects ("mgp_plot", 1, {
%!   {"names must give one text per components entry \\(2\\)", {x, y, xs, long, "components", {1, 2}, "names", {"a"}}}
%!   {"caption must be text or one text per panel \\(3\\)", {x, y, xs, long, "components", {1, 2}, "caption", {"a", "b"}}}
%!   {"ylabel must be text or one text per panel", {x, y, xs, long, "ylabel", 3}}});

%!test
%! ## Sample paths in sight: drawn over the band and the data, each in its own colour, and the
%! ## mean over them as a thin line; the key names each path.
%! file = [tempname(), ".png"];
%! h = mgp_plot (x, y, xs, k, "samples", 3, "output", file);
%! main = findobj (h, "type", "axes");
%! drawn = findobj (get (main, "children"), "flat", "-not", "type", "text");  # the last first
%! assert (numel (drawn), 6);
%! assert (get (drawn(1), "color"), [0, 0.25, 0.8]);                 # the mean
%! assert (get (drawn(1), "linewidth") <= 1);
%! paths = cell2mat (get (drawn(2:4), "color"));
%! assert (rows (unique (paths, "rows")), 3);
%! assert (all (cell2mat (get (drawn(2:4), "linewidth")) <= 1));
%! assert (get (drawn(5), "linestyle"), "none");                    # the data, then the band
%! assert (get (drawn(6), "type"), "patch");
%! names = get (findall (findall (h, "tag", "key"), "type", "text"), "string");
%! names = names(! cellfun (@isempty, names));
%! assert (sort (names), sort ({"2 sd band"; "data"; "sample 1"; "sample 2"; "sample 3"; "mean"}));
%! check_png (file, h);

%!test
%! ## The toolbox picks gnuplot for off-screen plots: Octave's notice that gnuplot is
%! ## discouraged (given once, when the toolkit first loads, so in a new host) is not shown,
%! ## and the user's own setting of that warning is as it was.
%! if (! any (strcmp ("gnuplot", available_graphics_toolkits ())))
%!   return;
%! endif
%! file = [tempname(), ".png"];
%! code = sprintf (["addpath ('%s', '%s'); warning ('on', 'Octave:gnuplot-graphics'); ", ...
%!                  "h = mgp_plot ((1:20)', sin (1:20)', (0:0.1:21)', mgp_kernel ('matern32', 3, 1)", ...
%!                  " + mgp_kernel ('noise', 0.1), 'output', '%s'); close (h); ", ...
%!                  "s = warning ('query', 'Octave:gnuplot-graphics'); disp (['state ', s.state]);"], ...
%!                 fileparts (which ("markov_model_posterior")), fileparts (which ("mgp_plot")), file);
%! octave = fullfile (OCTAVE_HOME (), "bin", "octave-cli");
%! [status, out] = system (sprintf ('"%s" --no-gui --norc --no-history --quiet --eval "%s" 2>&1', ...
%!                                  octave, code));
%! unwind_protect
%!   assert (! isempty (strfind (out, "state on")), out);
%!   assert (isempty (strfind (out, "discouraged")), out);
%!   assert (isempty (strfind (out, "warning")), out);
%!   assert (exist (file, "file"), 2);
%! unwind_protect_cleanup
%!   if (exist (file, "file"))
%!     delete (file);
%!   endif
%! end_unwind_protect
