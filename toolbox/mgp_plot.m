function [h, file] = mgp_plot (x, y, xs, k, varargin)
  % h = mgp_plot (x, y, xs, k, name, value, ...)
  % [h, file] = mgp_plot (x, y, xs, k, ..., "output", name)
  %
  % Plots a Gaussian-process fit with the kernel k (an mgp_kernel whose values are all set, as
  % mgp_fit returns it): the data y at x, the posterior mean of the latent function at the
  % test inputs xs and a band of two posterior standard deviations about it, by mgp_predict;
  % optionally posterior sample paths and, each in its own panel under the main one, the
  % posterior mean and band of parts of the kernel. Each panel has a short title, a caption
  % with the full formula under it and its legend in the margin to the right of the data.
  % Returns the figure handle.
  %
  % Options (names in any case, text as char or string):
  %   "samples"     n posterior paths drawn over the mean (default 0), by mgp_sample
  %   "seed"        their seed (default 0)
  %   "components"  the parts to plot below, one panel each: a vector of part indices, a name,
  %                 a cell or string array of indices and names ({1, "periodic"}; an entry
  %                 that is a vector or a cell sums those parts in one panel), or "all" (every
  %                 top-level part); parts are counted and named as for mgp_predict's
  %                 "component"
  %   "names"       a short name for each part's panel, its title and y label ({"trend",
  %                 "seasonal"}; default: "part i" and the part's leaves, "periodic * matern32")
  %   "pointnoise"  per-point noise variances of the targets, as for mgp_predict
  %   "likelihood"  an mgp_likelihood (or its name) for targets that are not Gaussian, with
  %                 "exposure" or "trials" as for mgp_predict (k then holds no noise term):
  %                 the main panel shows the data's scale, the predictive mean of a new target
  %                 (one exposure, one trial) and the band between its quantiles at the 2 sd
  %                 band's level (2.3 % and 97.7 %; whole numbers for counts, from
  %                 mgp_predict's "quantiles"), with the data (as counts per exposure, or
  %                 successes per trial, where those are given); for bernoulli and binomial
  %                 the class probability, the predictive mean, in the band of the link applied
  %                 to f's 2 sd band. Paths are the link's inverse of f's (the rate exp (f), the
  %                 probability). Parts below stay on the latent scale
  %   "scale"       "data" (the default with a likelihood) or "latent" (the default without):
  %                 the main panel's view. "latent" shows f's posterior as without a
  %                 likelihood; "data" without a likelihood shows a new target's, the noise in
  %                 its band
  %   "title", "xlabel"   text for the main panel's title (default: the kernel's leaves) and
  %                 the x axis (default "x")
  %   "ylabel"      the main panel's y axis (default "f(x)"), or a cell with one per panel, the
  %                 main one first ({"CO2 (ppmv)", "ppmv", "ppmv"}: units in every panel)
  %   "caption"     text under the main panel (default: the kernel with its values; "" for
  %                 none), or a cell with one per panel, the main one first (default for a part:
  %                 its formula with its values); long text is wrapped, never cut
  %   "draws"       with the draws ks of mgp_mcmc in place of k (their mixture's posterior, as
  %                 mgp_predict gives it; paths each under the kernel of an evenly spaced
  %                 draw): m draws evenly spaced over ks's rows (default every row)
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
  draws = [];
  if (nargin >= 4 && mgp_is_draws (k))
    % Draws of mgp_mcmc: every posterior below their mixture's; the texts name the kernel at
    % the draws' median values.
    draws = k;
    k = mgp_set_values (draws.kernel, median (draws.theta, 1)');
  elseif (nargin >= 4)
    k = mgp_kernel_arg (caller, k);
  end
  if (nargin < 4 || ~ isa (k, 'mgp_kernel'))
    error ('markovgp:mgp_plot:usage', 'mgp_plot: usage: h = mgp_plot (x, y, xs, k, name, value, ...) with k an mgp_kernel');
  end
  given = mgp_options (caller, {'samples', 'seed', 'components', 'names', 'pointnoise', ...
                                'output', 'title', 'xlabel', 'ylabel', 'caption', 'draws', ...
                                'likelihood', 'exposure', 'trials', 'scale'}, varargin);
  if (isfield (given, 'draws') && isempty (draws))
    error ('markovgp:mgp_plot:draws', 'mgp_plot: "draws" is for the draws of mgp_mcmc in place of k');
  end
  lik_args = likelihood_args (given);
  data_scale = scale_option (caller, given);
  if (~ isempty (draws) && ~ isempty (lik_args))
    error ('markovgp:mgp_plot:draws', 'mgp_plot: the draws of mgp_mcmc are plotted without a likelihood');
  end
  opts = struct ('samples', 0, 'seed', 0, 'components', [], 'pointnoise', [], 'output', '', ...
                 'title', ['posterior of f, kernel ', leaves_text(mgp_formula (k))], ...
                 'xlabel', 'x');
  if (data_scale)
    opts.title = ['predictive of y, kernel ', leaves_text(mgp_formula (k))];
  end
  for f = fieldnames (given)'
    opts.(f{1}) = given.(f{1});
  end
  for f = {'title', 'xlabel'}
    [text, opts.(f{1})] = mgp_is_text (opts.(f{1}));
    if (~ text)
      error (['markovgp:mgp_plot:', f{1}], 'mgp_plot: %s must be text, not %s', f{1}, mgp_describe (given.(f{1})));
    end
  end
  opts.samples = mgp_check_scalar (caller, 'samples', opts.samples, 'count');
  opts.seed = mgp_check_scalar (caller, 'seed', opts.seed, 'seed');
  file = '';
  if (isfield (given, 'output'))
    file = mgp_output_file (caller, given.output);
  end
  [p, lik] = mgp_likelihood_setup (caller, x, y, xs, k, given, opts.pointnoise);
  [selectors, labels] = component_list (caller, k, opts.components);
  nc = numel (selectors);
  panels = panel_texts (caller, k, labels, opts, given, main_ylabel (data_scale, lik, given));
  xs = sort (p.xs);
  pn = {'pointnoise', opts.pointnoise};
  if (~ isempty (lik_args))
    pn = lik_args;
  end
  sample_args = pn;
  posterior = k;
  if (~ isempty (draws))
    posterior = draws;
    if (isfield (given, 'draws'))
      pn = [pn, {'draws', given.draws}];
    end
  end
  [mu, s2] = mgp_predict (x, y, xs, posterior, pn{:});
  lo = mu - 2 * sqrt (max (s2, 0)); hi = mu + 2 * sqrt (max (s2, 0));
  band_name = '2 sd band';
  F = zeros (0, numel (xs));
  if (opts.samples > 0)
    F = sample_paths (x, y, xs, k, draws, opts, sample_args);
  end
  xd = p.x; yd = p.y;
  if (~ isempty (lik) && ~ data_scale)
    xd = []; yd = [];           % the Laplace sites are not data: f's view has none to show
  end
  if (data_scale)
    [mu, lo, hi, band_name, F] = data_view (x, y, xs, posterior, pn, lik, mu, lo, hi, F);
    [xd, yd] = data_points (p, lik);
  end
  cmu = cell (1, nc); cs2 = cell (1, nc);
  for i = 1:nc
    [cmu{i}, cs2{i}] = mgp_predict (x, y, xs, posterior, 'component', selectors{i}, pn{:});
  end

  width = 1100; main_h = 380; part_h = 190;
  [h, gnuplot] = new_figure (~ isempty (file), width, 600);
  style = text_style (gnuplot);
  layout = panel_layout (panels, width, main_h, part_h, style, opts.xlabel);
  at = get (h, 'position');
  set (h, 'position', [at(1), at(2), width, layout.height]);
  band = [0.78, 0.86, 1]; mean_colour = [0, 0.25, 0.8];
  part_band = [1, 0.85, 0.7]; part_colour = [0.8, 0.35, 0];
  colours = [0.85, 0.10, 0.10; 0.10, 0.60, 0.15; 0.55, 0.20, 0.70; 0.95, 0.55, 0.00; ...
             0.00, 0.65, 0.75];
  span = [min([xs; xd]), max([xs; xd])];
  if (isempty (span) || span(1) == span(2))
    span = [min([span, 0]) - 1, max([span, 0]) + 1];
  end

  ax = axes ('position', layout.position{1});
  key = struct ('kind', {}, 'name', {}, 'colour', {}, 'width', {});
  if (~ isempty (xs))
    fill ([xs; flipud(xs)], [hi; flipud(lo)], band, 'edgecolor', band);
    key(end + 1) = entry ('band', band_name, band, 1);
  end
  hold on;
  if (~ isempty (xd))
    dot = 6 - 3 * (numel (xd) > 1000);             % a dense series in smaller dots
    plot (xd, yd, '.', 'color', [0, 0, 0], 'markersize', dot);
    key(end + 1) = entry ('dots', 'data', [0, 0, 0], 1);
  end
  % The paths over the band and the data, each in its own colour; the mean over them, thin
  % enough to leave them in sight.
  for s = 1:size (F, 1)
    colour = colours(mod (s - 1, size (colours, 1)) + 1, :);
    plot (xs, F(s, :), '-', 'color', colour, 'linewidth', 0.75);
    if (size (F, 1) <= 5)
      key(end + 1) = entry ('line', sprintf ('sample %d', s), colour, 0.75);
    elseif (s == 1)
      key(end + 1) = entry ('line', sprintf ('%d samples', size (F, 1)), colour, 0.75);
    end
  end
  if (~ isempty (xs))
    thickness = 1.5 - 0.6 * (size (F, 1) > 0);
    plot (xs, mu, '-', 'color', mean_colour, 'linewidth', thickness);
    key(end + 1) = entry ('line', 'mean', mean_colour, thickness);
  end
  hold off;
  decorate (ax, panels(1), layout, 1, span, style, nc == 0, opts.xlabel);
  margin_legend (h, key, layout.position{1}, style);

  for i = 1:nc
    ax = axes ('position', layout.position{i + 1});
    m = cmu{i}; d = sqrt (max (cs2{i}, 0));
    key = struct ('kind', {}, 'name', {}, 'colour', {}, 'width', {});
    if (~ isempty (xs))
      fill ([xs; flipud(xs)], [m + 2 * d; flipud(m - 2 * d)], part_band, 'edgecolor', part_band);
      hold on;
      plot (xs, m, '-', 'color', part_colour, 'linewidth', 1.5);
      hold off;
      key = [entry('band', '2 sd band', part_band, 1), entry('line', 'mean', part_colour, 1.5)];
    end
    decorate (ax, panels(i + 1), layout, i + 1, span, style, i == nc, opts.xlabel);
    margin_legend (h, key, layout.position{i + 1}, style);
  end

  if (~ isempty (file))
    write_png (h, file, gnuplot, width, layout.height);
  end
end

function args = likelihood_args (given)
  % The likelihood's options as mgp_predict and mgp_sample take them.
  args = {};
  for f = {'likelihood', 'exposure', 'trials'}
    if (isfield (given, f{1}))
      args = [args, f(1), {given.(f{1})}];
    end
  end
end

function data = scale_option (caller, given)
  % Whether the main panel shows the data's scale.
  data = isfield (given, 'likelihood');
  if (~ isfield (given, 'scale'))
    return;
  end
  [ok, s] = mgp_is_text (given.scale);
  if (~ ok || ~ any (strcmpi (s, {'data', 'latent'})))
    error (['markovgp:', caller, ':scale'], '%s: scale must be "data" or "latent", not %s', caller, mgp_describe (given.scale));
  end
  data = strcmpi (s, 'data');
end

function s = main_ylabel (data_scale, lik, given)
  s = 'f(x)';
  if (~ data_scale)
    return;
  elseif (isempty (lik))
    s = 'y';
  elseif (any (strcmp (lik.name, {'bernoulli', 'binomial'})))
    s = 'probability';
  elseif (any (strcmp (lik.name, {'poisson', 'negbinomial'})) && isfield (given, 'exposure'))
    s = 'count per exposure';
  elseif (any (strcmp (lik.name, {'poisson', 'negbinomial'})))
    s = 'count';
  else
    s = 'y';
  end
end

function [m, lo, hi, band_name, F] = data_view (x, y, xs, k, pn, lik, mu, flo, fhi, F)
  % The main panel on the data's scale: the predictive mean, and the band between the
  % predictive quantiles at the 2 sd band's level; for a class probability the link of f's
  % band. F, f's paths, through the link's inverse.
  level = 0.5 * erfc ([2, -2] / sqrt (2));
  if (~ isempty (lik) && any (strcmp (lik.name, {'bernoulli', 'binomial'})))
    m = mgp_predict (x, y, xs, k, pn{:}, 'predictive', true);
    lo = inverse_link (lik, flo); hi = inverse_link (lik, fhi);
    band_name = 'band of p';
  else
    [m, ~, ~, Q] = mgp_predict (x, y, xs, k, pn{:}, 'predictive', true, 'quantiles', level);
    lo = Q(:, 1); hi = Q(:, 2);
    band_name = sprintf ('%.1f %% band', 100 * (level(2) - level(1)));
  end
  F = inverse_link (lik, F);
end

function v = inverse_link (lik, f)
  v = f;
  if (isempty (lik))
    return;
  end
  switch (lik.link)
    case 'log'
      v = exp (f);
    case 'logit'
      v = 1 ./ (1 + exp (-f));
    case 'probit'
      v = 0.5 * erfc (-f / sqrt (2));
  end
end

function [xd, yd] = data_points (p, lik)
  % The data on the scale of one exposure or one trial.
  xd = p.x; yd = p.y;
  if (isempty (lik))
    return;
  end
  yd = p.targets;
  if (~ isempty (p.extra))
    yd = yd ./ p.extra;
  end
end

function panels = panel_texts (caller, k, labels, opts, given, main_label)
  % Each panel's title, y label and caption, as lines of text: the main panel's first.
  nc = numel (labels);
  names = cell (1, nc);
  for i = 1:nc
    names{i} = sprintf ('part %s: %s', labels{i}.index, leaves_text (labels{i}.formula));
  end
  ylabels = [{main_label}, names];
  for i = 1:nc
    short = leaves_text (labels{i}.formula);
    if (numel (short) > 24)
      short = sprintf ('part %s', labels{i}.index);
    end
    ylabels{i + 1} = short;
  end
  if (isfield (given, 'names'))
    [ok, list] = mgp_text_list (given.names);
    if (~ ok || numel (list) ~= nc)
      error (['markovgp:', caller, ':names'], '%s: names must give one text per components entry (%d), not %s', caller, nc, ...
             mgp_describe (given.names));
    end
    names = list;
    ylabels(2:end) = list;
  end
  formulas = cellfun (@(l) l.formula, labels, 'UniformOutput', false);
  captions = [{['kernel: ', mgp_formula(k)]}, formulas];
  ylabels = per_panel (caller, 'ylabel', given, ylabels);
  captions = per_panel (caller, 'caption', given, captions);
  titles = [{opts.title}, names];
  panels = struct ('title', titles, 'ylabel', ylabels, 'caption', captions);
end

function list = per_panel (caller, option, given, list)
  % An option given as one text (the main panel's) or a cell of one text per panel.
  if (~ isfield (given, option))
    return;
  end
  v = given.(option);
  [text, s] = mgp_is_text (v);
  if (text)
    list{1} = s;
    return;
  end
  [ok, values] = mgp_text_list (v);
  if (~ ok || numel (values) ~= numel (list))
    error (['markovgp:', caller, ':', option], '%s: %s must be text or one text per panel (%d), not %s', caller, option, ...
           numel (list), mgp_describe (v));
  end
  list = values;
end

function s = leaves_text (formula)
  % The formula without its values and options: 'periodic * matern32'.
  s = regexprep (formula, '\[[^\]]*\]', '');
  s = regexprep (s, '\([^()]*=[^()]*\)', '');
end

function style = text_style (gnuplot)
  % Font sizes and what a character and a line take in pixels; gnuplot's PNG terminal draws
  % text about twice as large as the other hosts at the same size.
  if (gnuplot)
    style = struct ('text', 6, 'title', 6.5, 'caption', 5, 'legend', 5.5, 'char_px', 1.85, ...
                    'line_px', 4.4, 'gnuplot', true);
  else
    style = struct ('text', 10, 'title', 11, 'caption', 9, 'legend', 9, 'char_px', 0.75, ...
                    'line_px', 1.7, 'gnuplot', false);
  end
end

function layout = panel_layout (panels, width, main_h, part_h, style, xlabel_text)
  % Every panel's position (normalised) and its caption's offset below it, the figure's
  % height, in pixels worked out from the lines of the titles and captions: the data from 7%
  % to 83% of the width, the legends in the margin to the right.
  left = 0.075; right = 0.83;
  plot_px = (right - left) * width;
  title_chars = floor (plot_px / (style.char_px * style.title));
  caption_chars = floor (plot_px / (style.char_px * style.caption));
  title_line = style.line_px * style.title; caption_line = style.line_px * style.caption;
  ticks = 3.6 * style.line_px * style.text; label = style.line_px * style.text * 1.2;
  n = numel (panels);
  heights = [main_h, repmat(part_h, 1, n - 1)];
  y = 10;
  tops = zeros (1, n);
  offsets = zeros (1, n);
  for i = 1:n
    lines = wrap_lines (panels(i).title, title_chars);
    y = y + numel (lines) * title_line + 0.6 * title_line;
    tops(i) = y;
    y = y + heights(i);
    below = ticks * 0.7;
    if (i == n && ~ isempty (xlabel_text))
      below = below + label;
    end
    offsets(i) = below;
    captions = wrap_lines (panels(i).caption, caption_chars);
    y = y + below + numel (captions) * caption_line + 16;
  end
  layout.height = ceil (y);
  layout.position = arrayfun (@(i) [left, 1 - (tops(i) + heights(i)) / layout.height, ...
                                    right - left, heights(i) / layout.height], 1:n, ...
                              'UniformOutput', false);
  layout.caption_offset = offsets ./ heights;
  layout.heights = heights;
  layout.caption_line = caption_line;
  layout.title_chars = title_chars;
  layout.caption_chars = caption_chars;
end

function decorate (ax, panel, layout, i, span, style, last, xlabel_text)
  % The panel's limits, grid, labels, title and caption (under its x axis).
  xlim (ax, span);
  grid (ax, 'on');
  set (ax, 'fontsize', style.text);
  if (last)
    xlabel (ax, xlabel_text);
  end
  ylabel (ax, panel.ylabel, 'interpreter', 'none');
  lines = wrap_lines (panel.title, layout.title_chars);
  if (numel (lines) == 1)
    lines = lines{1};                              % a title of one line reads as its text
  elseif (style.gnuplot)
    lines = [lines; [repmat({'\n'}, 1, numel (lines) - 1), {''}]];
    lines = [lines{:}];                            % gnuplot's own line break, \n as typed
  end
  title (ax, lines, 'fontsize', style.title, 'fontweight', 'normal', 'interpreter', 'none');
  % One text per line: gnuplot takes no line break inside a label.
  lines = wrap_lines (panel.caption, layout.caption_chars);
  line = layout.caption_line / layout.heights(i);
  for j = 1:numel (lines)
    text (0, -layout.caption_offset(i) - (j - 1) * line, lines{j}, 'parent', ax, ...
          'units', 'normalized', 'horizontalalignment', 'left', 'verticalalignment', 'top', ...
          'fontsize', style.caption, 'interpreter', 'none', 'color', [0.25, 0.25, 0.25], ...
          'tag', 'caption');
  end
end

function margin_legend (fig, entries, position, style)
  % The key of a panel in the margin right of it, off the data: an axes of its own (tagged
  % 'legend') with a sample and a name per entry, from the panel's top down. Drawn by hand as
  % every host's own outside legend either shrinks the panel or abuts its frame. Hidden from
  % findobj and gca, as a legend is.
  if (isempty (entries))
    return;
  end
  fig_px = get (fig, 'position');
  x0 = position(1) + position(3) + 0.012;
  box = [x0, position(2), 0.99 - x0, position(4)];
  ax = axes ('parent', fig, 'position', box, 'visible', 'off', 'tag', 'key', 'xlim', [0, 1], ...
             'ylim', [0, 1], 'hittest', 'off', 'handlevisibility', 'off', ...
             'fontsize', style.text);
  hold (ax, 'on');
  step = style.line_px * style.legend * 1.25 / (box(4) * fig_px(4));
  for i = 1:numel (entries)
    e = entries(i);
    y = 1 - (i - 0.5) * step;
    switch (e.kind)
      case 'band'
        fill ([0.02, 0.24, 0.24, 0.02], y + step * [-0.22, -0.22, 0.22, 0.22], e.colour, ...
              'edgecolor', e.colour, 'parent', ax);
      case 'dots'
        plot (ax, 0.13, y, '.', 'color', e.colour, 'markersize', 8);
      otherwise
        plot (ax, [0.02, 0.24], [y, y], '-', 'color', e.colour, 'linewidth', e.width);
    end
    text (0.3, y, e.name, 'parent', ax, 'fontsize', style.legend, 'interpreter', 'none', ...
          'verticalalignment', 'middle', 'horizontalalignment', 'left');
  end
  hold (ax, 'off');
  set (ax, 'xlim', [0, 1], 'ylim', [0, 1]);
end

function e = entry (kind, name, colour, width)
  e = struct ('kind', kind, 'name', name, 'colour', colour, 'width', width);
end

function lines = wrap_lines (s, chars)
  % The text in lines of at most chars characters, broken at spaces (not inside "name =
  % value" or before "fixed"), as a cell; a word longer than a line keeps a line of its own.
  % Empty text gives no lines.
  lines = {};
  if (isempty (s))
    return;
  end
  keep = char (1);
  protected = strrep (strrep (strrep (s, ' = ', [keep, '=', keep]), ' fixed', [keep, 'fixed']), ...
                      ' in [', [keep, 'in', keep, '[']);
  words = strsplit (protected, ' ');
  line = '';
  for i = 1:numel (words)
    if (isempty (line))
      line = words{i};
    elseif (numel (line) + 1 + numel (words{i}) <= chars)
      line = [line, ' ', words{i}];
    else
      lines{end + 1} = line;
      line = words{i};
    end
  end
  lines{end + 1} = line;
  lines = strrep (lines, keep, ' ');
end

function write_png (h, file, gnuplot, width, height)
  % The figure into file; when the host cannot write it the figure, which the caller does not
  % get, is closed.
  quiet = warning ('off', 'print:nogs');          % pngcairo needs no Ghostscript
  restore = onCleanup (@() warning (quiet));
  try
    if (gnuplot)
      print (h, file, '-dpngcairo', sprintf ('-S%d,%d', width, height));
    else
      set (h, 'paperunits', 'inches', 'paperposition', [0, 0, width, height] / 100);
      print (h, file, '-dpng', '-r100');
    end
  catch err
    close (h);
    error ('markovgp:mgp_plot:output', 'mgp_plot: cannot write the plot to "%s": %s', file, err.message);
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
      error (['markovgp:', caller, ':components'], '%s: components must list part indices or names, not %s', caller, mgp_describe (c));
    end
  end
  labels = cell (1, numel (selectors));
  for i = 1:numel (selectors)
    [part, formula] = mgp_component_select (caller, k, selectors{i});
    if (isempty (part))
      error (['markovgp:', caller, ':components'], '%s: components entry %d is empty', caller, i);
    end
    labels{i} = struct ('index', strjoin (arrayfun (@num2str, part, 'UniformOutput', false), ...
                                          ' + '), 'formula', formula);
    selectors{i} = part;
  end
end

function [h, gnuplot] = new_figure (offscreen, width, height)
  % A figure of the given size in pixels; off screen when writing a file, in Octave through
  % gnuplot when it is there (no display needed), the default toolkit restored for later ones.
  % Octave greets the first use of gnuplot with a warning that it is discouraged: the toolbox
  % chose it, so that warning alone is off while the toolkit is chosen and loaded, and the
  % user's setting of it is restored.
  quiet = warning ('off', 'Octave:gnuplot-graphics');
  restore = onCleanup (@() warning (quiet));
  gnuplot = false;
  h = [];
  if (exist ('OCTAVE_VERSION', 'builtin') && offscreen)
    if (any (strcmp ('gnuplot', available_graphics_toolkits ())))
      previous = graphics_toolkit ();
      graphics_toolkit ('gnuplot');
      h = figure ('visible', 'off', 'position', [0, 0, width, height]);
      graphics_toolkit (previous);
    end
  end
  if (~ isempty (h))
    % chosen above
  elseif (offscreen)
    h = figure ('visible', 'off', 'position', [0, 0, width, height]);
  else
    h = figure ('position', [50, 50, width, height]);
  end
  if (exist ('OCTAVE_VERSION', 'builtin'))
    gnuplot = strcmp (get (h, '__graphics_toolkit__'), 'gnuplot');
  end
end

function F = sample_paths (x, y, xs, k, draws, opts, pn)
  % The posterior paths: under k, or with draws one path under each of opts.samples kernels of
  % evenly spaced draws (a path of the mixture: a draw of the hyperparameters, then of f), the
  % path of draw j from the seed opts.seed + j - 1.
  if (isempty (draws))
    F = mgp_sample (x, y, xs, k, opts.samples, opts.seed, pn{:});
    return;
  end
  rows = round (linspace (1, size (draws.theta, 1), opts.samples));
  F = zeros (opts.samples, numel (xs));
  for j = 1:opts.samples
    kj = mgp_set_values (draws.kernel, draws.theta(rows(j), :)');
    F(j, :) = mgp_sample (x, y, xs, kj, 1, opts.seed + j - 1, pn{:});
  end
end
