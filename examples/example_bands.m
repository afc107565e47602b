function example_bands (file, panels)
  % example_bands (file, panels)
  %
  % The examples' PNG of one or more panels stacked, 1100 pixels wide and 500 high per panel:
  % in each the band between lo and hi at xs, the data, the mean, and optionally a known truth
  % and marked points. panels is a struct array with fields x, y (the data; NaN left out), xs,
  % mean, lo, hi, band (the band's name in the legend), title, xlabel, ylabel, and optionally
  % truth (values at xs), marked (a logical per data point, drawn as rings) and marked_name.
  % Headless through gnuplot in Octave when it is there (offscreen_figure).
  n = numel (panels);
  height = 500 * n;
  [h, gnuplot] = offscreen_figure (1100, height);
  closer = onCleanup (@() close (h));
  text_size = 10;
  if (gnuplot)
    text_size = 6;
  end
  for i = 1:n
    % Each panel's share of the height, with room for its title above and its labels below.
    axes ('position', [0.1, 1 - (i - 0.17) / n, 0.86, 0.72 / n]);
    draw_panel (panels(i), text_size);
  end
  quiet = warning ('off', 'print:nogs');          % pngcairo needs no Ghostscript
  restore = onCleanup (@() warning (quiet));
  if (gnuplot)
    print (h, file, '-dpngcairo', sprintf ('-S1100,%d', height));
  else
    set (h, 'paperunits', 'inches', 'paperposition', [0, 0, 11, height / 100]);
    print (h, file, '-dpng', '-r100');
  end
end

function draw_panel (p, text_size)
  band = [0.78, 0.86, 1];
  xs = p.xs(:); lo = p.lo(:); hi = p.hi(:);
  handles = fill ([xs; flipud(xs)], [hi; flipud(lo)], band, 'edgecolor', band);
  names = {p.band};
  hold on;
  keep = ~ isnan (p.y(:));
  x = p.x(:); y = p.y(:);
  handles(end + 1) = plot (x(keep), y(keep), '.', 'color', [0, 0, 0], 'markersize', 6);
  names{end + 1} = 'data';
  drawn = [y(keep); lo; hi];
  if (isfield (p, 'marked') && any (p.marked))
    handles(end + 1) = plot (x(p.marked), y(p.marked), 'o', 'color', [0.85, 0.1, 0.1], 'markersize', 5);
    names{end + 1} = p.marked_name;
  end
  if (isfield (p, 'truth') && ~ isempty (p.truth))
    handles(end + 1) = plot (xs, p.truth(:), '--', 'color', [0.1, 0.6, 0.15], 'linewidth', 1.2);
    names{end + 1} = 'truth';
    drawn = [drawn; p.truth(:)];
  end
  handles(end + 1) = plot (xs, p.mean(:), '-', 'color', [0, 0.25, 0.8], 'linewidth', 1.2);
  names{end + 1} = 'mean';
  hold off;
  xlim ([min([xs; x]), max([xs; x])]);
  grid on;
  set (gca, 'fontsize', text_size);
  title (p.title, 'fontsize', text_size + 0.5, 'fontweight', 'normal', 'interpreter', 'none');
  xlabel (p.xlabel);
  ylabel (p.ylabel);
  % Room above everything drawn for the legend, so that it covers none of it.
  low = min (drawn); high = max (drawn);
  legend_rows = ceil (numel (names) / 4);
  ylim ([low - 0.03 * (high - low), high + (0.1 + 0.12 * legend_rows) * (high - low)]);
  lg = legend (handles, names, 'location', 'north', 'orientation', 'horizontal');
  legend (lg, 'boxoff');
end
