function [h, file] = mgp_plot (x, y, xs, k, varargin)
  % h = mgp_plot (x, y, xs, k, name, value, ...)
  % [h, file] = mgp_plot (x, y, xs, k, ..., "output", name)
  %
  % Plots a Gaussian-process fit with the kernel k (an mgp_kernel whose values are all set, as
  % mgp_fit returns it): the data y at x, the posterior mean of the latent function at the
  % test inputs xs and a band of two posterior standard deviations about it, by mgp_predict;
  % optionally posterior sample paths and, each in its own panel under the main one, the
  % posterior mean and band of parts of the kernel. Returns the figure handle.
  %
  % Options (names in any case, text as char or string):
  %   "samples"     n posterior paths drawn over the mean (default 0), by mgp_sample
  %   "seed"        their seed (default 0)
  %   "components"  the parts to plot below, one panel each: a vector of part indices, a name,
  %                 a cell or string array of indices and names ({1, "periodic"}; an entry
  %                 that is a vector or a cell sums those parts in one panel), or "all" (every
  %                 top-level part); parts are counted and named as for mgp_predict's
  %                 "component"
  %   "pointnoise"  per-point noise variances of the targets, as for mgp_predict
  %   "title", "xlabel", "ylabel"   text for the main panel's title (default: the kernel's
  %                 formula), the x axis and the main panel's y axis (defaults "x", "f(x)")
  %   "output"      a PNG file to write: the figure is drawn off screen (in Octave through
  %                 gnuplot when it is there, which needs no display), written and returned;
  %                 close (h) when done with it. A name without an extension gets ".png";
  %                 file is the name of the file written. A folder is refused.
  %
  % Example:
  %   k = mgp_fit (x, y, mgp_kernel ('matern52') + mgp_kernel ('periodic', 1));
  %   xs = linspace (min (x), max (x) + 2, 2000)';
  %   mgp_plot (x, y, xs, k, 'samples', 3, 'components', 'all', 'output', 'fit.png');
  %
  % See also MGP_PREDICT, MGP_SAMPLE, MGP_FIT, MGP_KERNEL.
  caller = 'mgp_plot';
  if (nargin < 4 || ~ isa (k, 'mgp_kernel'))
    error ('mgp_plot: usage: h = mgp_plot (x, y, xs, k, name, value, ...) with k an mgp_kernel');
  end
  given = mgp_options (caller, {'samples', 'seed', 'components', 'pointnoise', 'output', ...
                                'title', 'xlabel', 'ylabel'}, varargin);
  opts = struct ('samples', 0, 'seed', 0, 'components', [], 'pointnoise', [], 'output', '', ...
                 'title', ['posterior of f, kernel ', mgp_formula(k)], 'xlabel', 'x', ...
                 'ylabel', 'f(x)');
  for f = fieldnames (given)'
    opts.(f{1}) = given.(f{1});
  end
  for f = {'title', 'xlabel', 'ylabel'}
    [text, opts.(f{1})] = mgp_is_text (opts.(f{1}));
    if (~ text)
      error ('mgp_plot: %s must be text, not %s', f{1}, mgp_describe (given.(f{1})));
    end
  end
  opts.samples = mgp_check_scalar (caller, 'samples', opts.samples, 'count');
  opts.seed = mgp_check_scalar (caller, 'seed', opts.seed, 'seed');
  file = '';
  if (isfield (given, 'output'))
    file = mgp_output_file (caller, given.output);
  end
  p = mgp_kernel_setup (caller, x, y, xs, k, opts.pointnoise);
  [selectors, labels] = component_list (caller, k, opts.components);
  xs = sort (p.xs);
  pn = {'pointnoise', opts.pointnoise};
  [mu, s2] = mgp_predict (x, y, xs, k, pn{:});
  F = zeros (0, numel (xs));
  if (opts.samples > 0)
    F = mgp_sample (x, y, xs, k, opts.samples, opts.seed, pn{:});
  end
  nc = numel (selectors);
  cmu = cell (1, nc); cs2 = cell (1, nc);
  for i = 1:nc
    [cmu{i}, cs2{i}] = mgp_predict (x, y, xs, k, 'component', selectors{i}, pn{:});
  end

  % Layout in pixels: the main panel, then one shorter panel per part, each with room above
  % for its title.
  width = 1100; top = 60; main_h = 380; gap = 90; part_h = 190; bottom = 70;
  height = top + main_h + nc * (gap + part_h) + bottom;
  panel = @(y0, ph) [0.09, 1 - (y0 + ph) / height, 0.88, ph / height];
  state = warning ();
  restore = onCleanup (@() warning (state));
  warning ('off', 'Octave:gnuplot-graphics');     % the off-screen toolkit is gnuplot's
  warning ('off', 'print:nogs');                  % pngcairo needs no Ghostscript
  [h, gnuplot] = new_figure (~ isempty (file), width, height);
  text_size = 10; title_size = 11;
  if (gnuplot)
    text_size = 6; title_size = 6;    % gnuplot's PNG terminal draws text larger
  end
  band = [0.78, 0.86, 1]; mean_colour = [0, 0.25, 0.8];
  part_band = [1, 0.85, 0.7]; part_colour = [0.8, 0.35, 0];
  colours = [0.85, 0.33, 0.10; 0.30, 0.65, 0.15; 0.55, 0.20, 0.60; 0.93, 0.60, 0.10; ...
             0.10, 0.60, 0.70];
  xd = p.x; yd = p.y;
  span = [min([xs; xd]), max([xs; xd])];
  if (isempty (span) || span(1) == span(2))
    span = [min([span, 0]) - 1, max([span, 0]) + 1];
  end

  axes ('position', panel (top, main_h));
  sd = sqrt (max (s2, 0));
  handles = []; names = {};
  if (~ isempty (xs))
    handles(end + 1) = fill ([xs; flipud(xs)], [mu + 2 * sd; flipud(mu - 2 * sd)], band, ...
                             'edgecolor', band);
    names{end + 1} = '2 sd band';
  end
  hold on;
  for s = 1:size (F, 1)
    hs = plot (xs, F(s, :), '-', 'color', colours(mod (s - 1, size (colours, 1)) + 1, :), ...
               'linewidth', 0.75);
    if (s == 1)
      handles(end + 1) = hs;
      names{end + 1} = 'posterior samples';
    end
  end
  if (~ isempty (xd))
    dot = 6 - 3 * (numel (xd) > 1000);             % a dense series in smaller dots
    handles(end + 1) = plot (xd, yd, '.', 'color', [0, 0, 0], 'markersize', dot);
    names{end + 1} = 'data';
  end
  if (~ isempty (xs))
    handles(end + 1) = plot (xs, mu, '-', 'color', mean_colour, 'linewidth', 1.5);
    names{end + 1} = 'posterior mean';
  end
  hold off;
  xlim (span);
  grid on;
  set (gca, 'fontsize', text_size);
  if (nc == 0)
    xlabel (opts.xlabel);
  end
  ylabel (opts.ylabel);
  title (wrap (opts.title), 'fontsize', title_size, 'fontweight', 'normal', 'interpreter', 'none');
  if (~ isempty (handles))
    legend (handles, names, 'location', 'northwest');
    legend ('boxoff');
  end

  for i = 1:nc
    axes ('position', panel (top + main_h + i * gap + (i - 1) * part_h, part_h));
    m = cmu{i}; d = sqrt (max (cs2{i}, 0));
    if (~ isempty (xs))
      fill ([xs; flipud(xs)], [m + 2 * d; flipud(m - 2 * d)], part_band, 'edgecolor', part_band);
      hold on;
      plot (xs, m, '-', 'color', part_colour, 'linewidth', 1.5);
      hold off;
    end
    xlim (span);
    grid on;
    set (gca, 'fontsize', text_size);
    if (i == nc)
      xlabel (opts.xlabel);
    end
    ylabel (sprintf ('part %s', labels{i}.index));
    title (wrap (sprintf ('part %s: %s', labels{i}.index, ...
                          labels{i}.formula)), 'fontsize', title_size, 'fontweight', 'normal', ...
           'interpreter', 'none');
  end

  if (~ isempty (file))
    write_png (h, file, gnuplot, width, height);
  end
end

function write_png (h, file, gnuplot, width, height)
  % The figure into file; when the host cannot write it the figure, which the caller does not
  % get, is closed.
  try
    if (gnuplot)
      print (h, file, '-dpngcairo', sprintf ('-S%d,%d', width, height));
    else
      set (h, 'paperunits', 'inches', 'paperposition', [0, 0, width, height] / 100);
      print (h, file, '-dpng', '-r100');
    end
  catch err
    close (h);
    error ('mgp_plot: cannot write the plot to "%s": %s', file, err.message);
  end
end

function [selectors, labels] = component_list (caller, k, c)
  % One selector (what mgp_predict's "component" takes) per panel, checked, with its label.
  selectors = {};
  if (isempty (c) && ~ mgp_is_text (c))
    labels = {};
    return;
  end
  [~, names] = mgp_kernel_components (k);
  [text, s] = mgp_is_text (c);
  if (text && strcmpi (s, 'all'))
    selectors = num2cell (1:numel (names));
  elseif (isnumeric (c))
    selectors = num2cell (c(:)');
  elseif (text)
    selectors = {s};
  else
    [ok, list] = mgp_text_list (c);
    if (ok)
      selectors = list;
    elseif (iscell (c))
      selectors = c(:)';
    else
      error ('%s: components must list part indices or names, not %s', caller, mgp_describe (c));
    end
  end
  labels = cell (1, numel (selectors));
  for i = 1:numel (selectors)
    [part, formula] = mgp_component_select (caller, k, selectors{i});
    if (isempty (part))
      error ('%s: components entry %d is empty', caller, i);
    end
    labels{i} = struct ('index', strjoin (arrayfun (@num2str, part, 'UniformOutput', false), ...
                                          ' + '), 'formula', formula);
    selectors{i} = part;
  end
end

function [h, gnuplot] = new_figure (offscreen, width, height)
  % A figure of the given size in pixels; off screen when writing a file, in Octave through
  % gnuplot when it is there (no display needed), the default toolkit restored for later ones.
  gnuplot = false;
  h = [];
  if (exist ('OCTAVE_VERSION', 'builtin') && offscreen)
    if (any (strcmp ('gnuplot', available_graphics_toolkits ())))
      previous = graphics_toolkit ();
      graphics_toolkit ('gnuplot');
      h = figure ('visible', 'off', 'position', [0, 0, width, height]);
      graphics_toolkit (previous);
      gnuplot = true;
    end
  end
  if (~ isempty (h))
    return;
  elseif (offscreen)
    h = figure ('visible', 'off', 'position', [0, 0, width, height]);
  else
    h = figure ('position', [50, 50, width, height]);
  end
end

function t = wrap (s)
  % The text in one line of at most 92 characters; what does not fit ends in '...'.
  t = s;
  if (numel (t) > 92)
    t = [t(1:89), '...'];
  end
end
