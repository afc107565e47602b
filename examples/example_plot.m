function example_plot (file, x, y, xs, mu, s2, labels, paths)
  % example_plot (file, x, y, xs, mu, s2, labels)
  % example_plot (file, x, y, xs, mu, s2, labels, paths)
  %
  % The examples' PNG: the data (NaN targets left out), the posterior mean at xs with its two
  % standard deviation band, and optionally sample paths (rows of paths at xs), with a legend
  % in one row in room left above the curves. labels: a struct of title, xlabel and ylabel.
  % Headless through gnuplot in Octave when it is there; the toolkit the user had is kept for
  % later figures, and Octave's notice that gnuplot is discouraged is not shown (the user's
  % setting of it is restored).
  [h, gnuplot] = offscreen_figure (1100, 500);
  closer = onCleanup (@() close (h));
  text_size = 10;
  if (gnuplot)
    text_size = 6;
  end
  band = [0.78, 0.86, 1];
  xs = xs(:); mu = mu(:); sd = sqrt (max (s2(:), 0));
  handles = fill ([xs; flipud(xs)], [mu + 2 * sd; flipud(mu - 2 * sd)], band, 'edgecolor', band);
  names = {'2 sd band'};
  hold on;
  keep = ~ isnan (y);
  handles(end + 1) = plot (x(keep), y(keep), '.', 'color', [0, 0, 0], 'markersize', 4);
  names{end + 1} = 'data';
  if (nargin > 7)
    p = plot (xs, paths', '-', 'color', [0.85, 0.1, 0.1], 'linewidth', 0.75);
    handles(end + 1) = p(1);
    names{end + 1} = 'posterior path';
  end
  handles(end + 1) = plot (xs, mu, '-', 'color', [0, 0.25, 0.8], 'linewidth', 1.2);
  names{end + 1} = 'posterior mean';
  hold off;
  xlim ([min(xs), max(xs)]);
  grid on;
  set (gca, 'fontsize', text_size);
  title (labels.title, 'fontsize', text_size + 0.5, 'fontweight', 'normal', 'interpreter', 'none');
  xlabel (labels.xlabel);
  ylabel (labels.ylabel);
  % Room above everything drawn for the legend, so that it covers none of it.
  drawn = [y(keep); mu + 2 * sd; mu - 2 * sd];
  if (nargin > 7)
    drawn = [drawn; paths(:)];
  end
  low = min (drawn); high = max (drawn);
  ylim ([low - 0.03 * (high - low), high + 0.2 * (high - low)]);
  lg = legend (handles, names, 'location', 'north', 'orientation', 'horizontal');
  legend (lg, 'boxoff');
  quiet = warning ('off', 'print:nogs');          % pngcairo needs no Ghostscript
  restore = onCleanup (@() warning (quiet));
  if (gnuplot)
    print (h, file, '-dpngcairo', '-S1100,500');
  else
    set (h, 'paperunits', 'inches', 'paperposition', [0, 0, 11, 5]);
    print (h, file, '-dpng', '-r100');
  end
end
