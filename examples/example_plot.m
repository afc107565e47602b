function example_plot (file, x, y, xs, mu, s2, label, paths)
  % example_plot (file, x, y, xs, mu, s2, label)
  % example_plot (file, x, y, xs, mu, s2, label, paths)
  %
  % The examples' PNG: the data (NaN targets left out), the posterior mean at xs with its two
  % standard deviation band, and optionally sample paths (rows of paths at xs); headless
  % through gnuplot in Octave when it is there.
  gnuplot = false;
  if (exist ('OCTAVE_VERSION', 'builtin') && any (strcmp ('gnuplot', available_graphics_toolkits ())))
    state = warning ();
    restore = onCleanup (@() warning (state));
    warning ('off', 'Octave:gnuplot-graphics');
    warning ('off', 'print:nogs');
    graphics_toolkit ('gnuplot');
    gnuplot = true;
  end
  text_size = 10;
  if (gnuplot)
    text_size = 5;
  end
  h = figure ('visible', 'off', 'position', [0, 0, 1100, 500]);
  closer = onCleanup (@() close (h));
  band = [0.78, 0.86, 1];
  xs = xs(:); mu = mu(:); sd = sqrt (max (s2(:), 0));
  fill ([xs; flipud(xs)], [mu + 2 * sd; flipud(mu - 2 * sd)], band, 'edgecolor', band);
  hold on;
  if (nargin > 7)
    plot (xs, paths', '-', 'linewidth', 0.5);
  end
  keep = ~ isnan (y);
  plot (x(keep), y(keep), '.', 'color', [0, 0, 0], 'markersize', 4);
  plot (xs, mu, '-', 'color', [0, 0.25, 0.8], 'linewidth', 1.2);
  hold off;
  xlim ([min(xs), max(xs)]);
  grid on;
  set (gca, 'fontsize', text_size);
  title (label, 'fontsize', text_size + 1);
  if (gnuplot)
    print (h, file, '-dpngcairo', '-S1100,500');
  else
    set (h, 'paperunits', 'inches', 'paperposition', [0, 0, 11, 5]);
    print (h, file, '-dpng', '-r100');
  end
end
