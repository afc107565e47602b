function [h, gnuplot] = offscreen_figure (width, height)
  % [h, gnuplot] = offscreen_figure (width, height)
  %
  % An invisible figure of width x height pixels for the examples' PNGs, through gnuplot in
  % Octave when it is there (no display needed); the toolkit the user had is kept for later
  % figures, and Octave's notice that gnuplot is discouraged is not shown. gnuplot says which
  % toolkit drew it (its text and print options differ).
  quiet = warning ('off', 'Octave:gnuplot-graphics');
  restore = onCleanup (@() warning (quiet));
  gnuplot = false;
  if (exist ('OCTAVE_VERSION', 'builtin') && any (strcmp ('gnuplot', available_graphics_toolkits ())))
    previous = graphics_toolkit ();
    graphics_toolkit ('gnuplot');
    h = figure ('visible', 'off', 'position', [0, 0, width, height]);
    graphics_toolkit (previous);
    gnuplot = true;
  else
    h = figure ('visible', 'off', 'position', [0, 0, width, height]);
  end
end
