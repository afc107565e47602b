classdef mgp_kernel
  % k = mgp_kernel (name, value, ..., option, value, ...)
  % k = mgp_kernel (s)
  %
  % A covariance kernel of the state-space algebra: leaves combined by k1 + k2 (sum),
  % k1 * k2 (product) and c * k (scale). Hyperparameters are in natural units; each is free
  % (fitted by mgp_fit) or fixed, and may be bounded. A value omitted or NaN is "from the data":
  % mgp_fit sets it from the targets before fitting; mgp_evidence needs every value set.
  %
  % Leaves and their hyperparameters, in this order (r = |x - x'|):
  %   "matern12", "matern32", "matern52", "matern72"   ell, s2    s2 * Matern_nu (r / ell)
  %   "sqexp"      ell, s2          s2 exp (-r^2 / (2 ell^2)), approximated ("order", n)
  %   "ratquad"    ell, s2, alpha   s2 (1 + r^2 / (2 alpha ell^2))^-alpha ("terms", n)
  %   "periodic"   period, ell, s2  s2 exp (-2 sin^2 (pi r / period) / ell^2) ("harmonics", n)
  %   "oscillator" omega0, Q, s2    damped harmonic oscillator of angular frequency omega0 and
  %                                 quality factor Q driven by white noise, k(0) = s2
  %   "cosine"     period, s2       s2 cos (2 pi r / period)
  %   "constant"   s2               s2 (a fitted mean level)
  %   "linear"     offset, slope    offset + slope (x - x1) (x' - x1), x1 the smallest input:
  %                                 a line whose value at x1 has the variance offset and whose
  %                                 slope has the variance slope; not allowed inside a product
  %   "noise"      s2               white observation noise (one per kernel, in the outer sum)
  %   "scale"      c                a free factor: mgp_kernel ("scale", 2) * k fits c * k
  % A number times a kernel, c * k, is a scale with the factor c fixed. sqexp, ratquad and
  % periodic are approximations whose order the engine chooses by default at every evaluation,
  % from the hyperparameters and the inputs' span, for a kernel error max |k_approx - k| / s2
  % of at most 1e-6 (doc/kernels.md); where it cannot, or a fixed order misses it, the commands
  % warn (identifier markovgp:approximation).
  %
  % Options (names in any case, text as char or string):
  %   "fixed"   names of hyperparameters held fixed ("all", or true: every one), e.g.
  %             "variance" or {"ell", "s2"}; "free" the opposite
  %   "lower", "upper"   bounds in natural units, one per hyperparameter (NaN: the default)
  %   "prior"   {hyperparameter, prior, ...}: priors (mgp_prior) on free hyperparameters, each
  %             named as "fixed" takes it, e.g. {"ell", mgp_prior("lognormal", 0, 1)}; a lone
  %             prior for a leaf of one hyperparameter (the noise term, a scale). mgp_fit then
  %             maximises the evidence times the prior (MAP). A prior on a fixed value, or whose
  %             support the bounds exclude (a log-uniform prior outside them) or a value set
  %             lies outside, is an error; a bound inside the support truncates the prior.
  %   "order", "harmonics", "terms"   a fixed approximation order of sqexp, periodic, ratquad
  %             (0: chosen by the engine)
  %   "tolerance"   the kernel error the chosen order keeps below (default 1e-6), a power of
  %             ten from 1e-1 to 1e-15 (others are taken to the next lower one): larger is
  %             faster
  % Aliases: "lengthscale" for ell, "variance" for s2, "omega" for omega0, "quality" for Q,
  % "factor" for c; "se" or "rbf" for "sqexp", "rq" for "ratquad", "bias" for "constant".
  %
  % Example:
  %   k = mgp_kernel ('matern52', 50, 10) + mgp_kernel ('periodic', 1, 1, 5) ...
  %       * mgp_kernel ('matern32', 100, 1, 'fixed', 'variance') + mgp_kernel ('noise', 0.1)
  %
  % [model, theta, free, lower, upper, names] = mgp_model_vector (k) gives the description and
  % the hyperparameters that markov_model_evidence takes (the noise variance last, NaN when k
  % has no noise term); k = mgp_set_values (k, theta) sets the values back from such a vector.
  %
  % The priors of the entries of theta are the eighth output of mgp_model_vector (a cell: an
  % mgp_prior struct, or [] for none).
  %
  % Saving: Octave keeps no classdef object in its text, binary or HDF5 formats, and reloads
  % one from -v6 or -v7 as a struct. s = mgp_kernel_struct (k) is the kernel as a plain struct
  % (text, numbers, logicals, cells and structs, its priors included) that every format, and
  % MATLAB's MAT files, hold; mgp_kernel (s) rebuilds the kernel from it, or from a kernel
  % reloaded as a struct from -v6 or -v7 (MATLAB saves and loads the plain form through
  % saveobj and loadobj). mgp_evidence, mgp_fit, mgp_predict, mgp_sample and mgp_plot take
  % such a struct in place of a kernel, with the same results bit for bit. A struct that is no
  % saved kernel is refused (identifier markovgp:<function>:saved).
  %
  % See also MGP_EVIDENCE, MGP_FIT, MGP_PRIOR.

  properties (Hidden)
    kind = 'leaf';        % 'leaf', 'sum', 'product' or 'scale'
    name = '';            % the leaf's name ('scale' for a scale node)
    code = 0;             % the description's code (0 for the noise term)
    option = 0;           % the leaf's approximation order
    values = zeros (0, 1);
    free = true (0, 1);
    lower = zeros (0, 1); % NaN: the fit's default
    upper = zeros (0, 1);
    pnames = {};          % the hyperparameters' names
    pkinds = {};          % what each one is: 'ell', 's2', 'period', ... (for the fit's start)
    priors = {};          % one per hyperparameter: an mgp_prior struct, or [] for none
    parts = {};           % the parts of a sum, product or scale
    % What mgp_model_vector gives, made when the kernel is made (a call then reads it rather
    % than walking the tree: a short series' evidence is dominated by the toolbox's own time);
    % [] where a part was changed in place, which mgp_model_vector then walks.
    vector = [];
  end

  % Octave shows a kernel inside a struct or a cell by its public properties alone (not by
  % disp): this one gives it its algebra there too.
  properties (Dependent, SetAccess = private)
    formula
  end

  methods
    function k = mgp_kernel (name, varargin)
      if (nargin == 0)
        return;
      end
      if (nargin == 1 && isstruct (name))
        k = saved_kernel (name);
        return;
      end
      name = lower (text_arg (name, 'name'));
      [name, k.code, k.pnames, k.pkinds, optname] = leaf_table (name);
      k.name = name;
      np = numel (k.pnames);
      [vals, i] = mgp_leading_values ('mgp_kernel', varargin);
      if (numel (vals) > np)
        error ('markovgp:mgp_kernel:values', 'mgp_kernel: %s takes %d values (%s)', name, np, strjoin (k.pnames, ', '));
      end
      k.values = [vals; NaN(np - numel (vals), 1)];
      k.free = true (np, 1);
      k.lower = NaN (np, 1);
      k.upper = NaN (np, 1);
      k.priors = cell (np, 1);
      rest = varargin(i:end);
      if (mod (numel (rest), 2) ~= 0)
        error ('markovgp:mgp_kernel:options', 'mgp_kernel: options must come in name, value pairs');
      end
      for j = 1:2:numel (rest)
        opt = lower (text_arg (rest{j}, 'option name'));
        v = rest{j + 1};
        switch (opt)
          case {'fixed', 'free'}
            sel = mgp_param_selection ('mgp_kernel', k, v, opt, param_aliases (), 'fixed');
            k.free(sel) = strcmp (opt, 'free');
          case 'prior'
            k.priors = mgp_prior_option ('mgp_kernel', k, v, param_aliases ());
          case {'lower', 'upper'}
            if (~ (isnumeric (v) && isreal (v) && numel (v) == np))
              error (['markovgp:mgp_kernel:', opt], 'mgp_kernel: "%s" needs %d values for %s', opt, np, name);
            end
            if (any (v(:) < 0) || (strcmp (opt, 'lower') && any (v(:) == Inf)))
              error (['markovgp:mgp_kernel:', opt], 'mgp_kernel: %s: "%s" must hold bounds >= 0 (NaN: the default; an upper one may be Inf), not [%s]', ...
                     name, opt, strtrim (sprintf ('%g ', v)));
            end
            k.(opt) = double (v(:));
          case {'order', 'harmonics', 'terms', 'option'}
            order = approximation_order (name, optname, opt, v);
            if (k.option < 0 && order > 0)
              error (['markovgp:mgp_kernel:', opt], 'mgp_kernel: %s: give a fixed "%s" or a "tolerance", not both', name, opt);
            end
            k.option = order;
          case 'tolerance'
            if (isempty (optname))
              error (['markovgp:mgp_kernel:', opt], 'mgp_kernel: %s takes no "%s"', name, opt);
            end
            limits = mgp_limits ();
            digits = limits.tolerance_digits;
            if (~ (isnumeric (v) && isscalar (v) && isreal (v) && v >= 10^-digits && v <= 0.1))
              error ('markovgp:mgp_kernel:tolerance', 'mgp_kernel: "tolerance" must be a number from 1e-%d to 0.1', digits);
            end
            if (k.option > 0)
              error ('markovgp:mgp_kernel:tolerance', 'mgp_kernel: %s: give a fixed "%s" or a "tolerance", not both', name, optname);
            end
            % In the description as -t for 10^-t, rounded towards the tighter tolerance.
            k.option = -min (digits, ceil (-log10 (double (v)) - 1e-9));
          otherwise
            error ('markovgp:mgp_kernel:options', 'mgp_kernel: unknown option "%s"', opt);
        end
      end
      if (any (k.values <= 0) || any (isinf (k.values)))
        error ('markovgp:mgp_kernel:values', 'mgp_kernel: %s: the values must be positive and finite (NaN: from the data)', name);
      end
      if (any (k.lower > k.upper))
        error ('markovgp:mgp_kernel:lower', 'mgp_kernel: %s: the lower bounds must not exceed the upper ones', name);
      end
      mgp_check_priors ('mgp_kernel', k, leaf_priors (k));
      k = with_vector (k);
    end

    function s = mgp_kernel_struct (k)
      % s = mgp_kernel_struct (k): the kernel as a plain struct of plain fields (text, numbers,
      % logicals, cells, structs), which every save format holds; mgp_kernel (s) and every
      % toolbox function taking a kernel read it back as the same kernel.
      s = plain_form (k);
    end

    function s = saveobj (k)
      % MATLAB saves the plain form (Octave saves no classdef object in its own formats).
      s = plain_form (k);
    end

  end

  methods (Static)
    function k = loadobj (s)
      if (isstruct (s))
        k = saved_kernel (s);
      else
        k = s;
      end
    end
  end

  methods
    function k = plus (a, b)
      if (~ (isa (a, 'mgp_kernel') && isa (b, 'mgp_kernel')))
        error ('markovgp:mgp_kernel:combine', 'mgp_kernel: a kernel can only be added to a kernel, not %s', ...
               mgp_describe (other_operand (a, b)));
      end
      if (is_scale_leaf (a) || is_scale_leaf (b))
        error ('markovgp:mgp_kernel:combine', 'mgp_kernel: a "scale" multiplies a kernel; it is not one');
      end
      k = mgp_kernel ();
      k.kind = 'sum';
      k.name = 'sum';
      k.code = 100;
      k.parts = [flat_parts(a, 'sum'), flat_parts(b, 'sum')];
      if (sum (cellfun (@is_noise, k.parts)) > 1)
        error ('markovgp:mgp_kernel:combine', 'mgp_kernel: a kernel holds at most one noise term');
      end
      k = with_vector (k);
    end

    function k = mtimes (a, b)
      if (~ (isa (a, 'mgp_kernel') && isa (b, 'mgp_kernel')))
        c = other_operand (a, b);
        part = a;
        if (~ isa (a, 'mgp_kernel'))
          part = b;
        end
        if (~ (isnumeric (c) && isscalar (c) && isreal (c) && ~ issparse (c) && c > 0 && isfinite (c)))
          error ('markovgp:mgp_kernel:combine', 'mgp_kernel: a kernel can only be multiplied by a kernel or scaled by a positive finite number, not %s', ...
                 mgp_describe (c));
        end
        s = mgp_kernel ('scale', c, 'fixed', 'all');
        k = make_scale (s, part);
        return;
      end
      if (is_scale_leaf (a) && is_scale_leaf (b))
        error ('markovgp:mgp_kernel:combine', 'mgp_kernel: a "scale" multiplies a kernel, not another scale');
      elseif (is_scale_leaf (a))
        k = make_scale (a, b);
        return;
      elseif (is_scale_leaf (b))
        k = make_scale (b, a);
        return;
      end
      k = mgp_kernel ();
      k.kind = 'product';
      k.name = 'product';
      k.code = 101;
      k.parts = [flat_parts(a, 'product'), flat_parts(b, 'product')];
      check_factor (k);
      k = with_vector (k);
    end

    function k = times (a, b)
      k = mtimes (a, b);
    end

    function k = minus (a, b)
      k = refuse_operation ('k1 - k2', 'a difference of kernels need not be a covariance');
    end

    function k = uminus (a)
      k = refuse_operation ('-k', 'a covariance is not negative');
    end

    function k = mrdivide (a, b)
      k = refuse_operation ('k / c', 'scale by the inverse: (1 / c) * k');
    end

    function k = rdivide (a, b)
      k = mrdivide (a, b);
    end

    function k = mpower (a, b)
      k = refuse_operation ('k ^ n', 'write the product: k * k');
    end

    function k = power (a, b)
      k = mpower (a, b);
    end

    function k = horzcat (varargin)
      k = refuse_concatenation (varargin);
    end

    function k = vertcat (varargin)
      k = refuse_concatenation (varargin);
    end

    function k = cat (dim, varargin)
      k = refuse_concatenation (varargin);
    end

    function s = mgp_formula (k)
      % s = mgp_formula (k): the kernel as one line, values named, fixed ones marked.
      s = formula (k, '');
    end

    function s = get.formula (k)
      s = formula (k, '');
    end

    function disp (k)
      % The kernel in its algebra, values in natural units.
      fprintf ('  %s\n', formula (k, ''));
    end

    function [model, theta, free, lower, upper, names, kinds, priors] = mgp_model_vector (k)
      % [model, theta, free, lower, upper, names, kinds, priors] = mgp_model_vector (k)
      %
      % The kernel as markov_model_evidence takes it: the description (a column, prefix
      % order), the hyperparameters theta in the same order with the noise variance last (NaN
      % when k has no noise term), which are free, their bounds (NaN: the default), their
      % names ("matern32.ell"; a leaf that occurs more than once is numbered: "matern32_2.ell")
      % and what each one is ('ell', 's2', 'period', 'pell', 'alpha', 'omega0', 'Q', 'level',
      % 'offset', 'slope', 'c', 'noise') and their priors (a cell: an mgp_prior struct or []).
      v = k.vector;
      if (isempty (v))
        v = vector_of (k);
      end
      if (~ isempty (v.error))
        error (v.error);
      end
      model = v.model; theta = v.theta; free = v.free; lower = v.lower; upper = v.upper;
      names = v.names; kinds = v.kinds; priors = v.priors;
    end

    function k = mgp_set_values (k, theta)
      % k = mgp_set_values (k, theta): the values from a vector ordered as mgp_model_vector's
      % theta (the noise variance last; a kernel without a noise term gains one when that entry
      % is not NaN).
      if (nargin < 2)
        error ('markovgp:mgp_set_values:usage', 'mgp_set_values: usage: k = mgp_set_values (k, theta), with k an mgp_kernel');
      end
      [~, t0] = mgp_model_vector (k);
      if (~ (isnumeric (theta) && isreal (theta) && numel (theta) == numel (t0)))
        error ('markovgp:mgp_kernel:values', 'mgp_kernel: mgp_set_values needs %d values', numel (t0));
      end
      theta = double (theta(:));
      [signal, noise, where] = split_noise (k);
      [signal, used] = assign (signal, theta, 0);
      if (isempty (noise))
        if (~ isnan (theta(end)))
          k = signal + mgp_kernel ('noise', theta(end));
          return;
        end
      else
        noise.values = theta(used + 1);
        noise.vector = [];
      end
      k = with_vector (join_noise (k, signal, noise, where));
    end

    function tf = mgp_has_noise (k)
      % True when k holds a noise term.
      v = k.vector;
      if (isempty (v))
        v = vector_of (k);
      end
      tf = v.has_noise;
    end
  end
end

% -------------------------------------------------------------------------------------------

function t = text_arg (v, what)
  [ok, t] = mgp_is_text (v);
  if (~ ok)
    kind = text_kind (what);
    error (['markovgp:mgp_kernel:', kind], 'mgp_kernel: the %s must be text', what);
  end
end

function kind = text_kind (what)
  % The identifier's last part for a text argument that is not text: the kernel's name, or an
  % option (its name, or the hyperparameter names it takes).
  kind = 'options';
  if (strcmp (what, 'name'))
    kind = 'name';
  end
end

function [name, code, pnames, pkinds, optname] = leaf_table (name)
  % A kernel of the engine's table (markov_model_kernels) by its name or an alias, or one of the
  % toolbox's own leaves: the noise term (code 0) and a free scale factor (code 102).
  switch (name)
    case 'noise'
      code = 0; optname = '';
      pnames = {'s2'}; pkinds = {'noise'};
    case 'scale'
      code = 102; optname = '';
      pnames = {'c'}; pkinds = {'c'};
    otherwise
      row = kernel_row (name);
      name = row.name; code = row.code; optname = row.order;
      pnames = row.params; pkinds = row.kinds;
  end
end

function row = kernel_row (name)
  % The row of the table of kernels that names the kernel name.
  kernels = markov_model_kernels ();
  for i = 1:numel (kernels)
    if (any (strcmp (name, [{kernels(i).name}, kernels(i).aliases])))
      row = kernels(i);
      return;
    end
  end
  error ('markovgp:mgp_kernel:name', 'mgp_kernel: unknown kernel "%s"', name);
end

function option = approximation_order (name, optname, opt, v)
  % The leaf's option value for the approximation option opt: 0 (chosen by the engine for the
  % kernel's tolerance) or a fixed order in the kernel's range.
  if (isempty (optname))
    error (['markovgp:mgp_kernel:', opt], 'mgp_kernel: %s takes no "%s"', name, opt);
  end
  if (~ any (strcmp (opt, {optname, 'option'})))
    error (['markovgp:mgp_kernel:', opt], 'mgp_kernel: %s takes no "%s" (its approximation option is "%s")', name, opt, optname);
  end
  [lowest, highest] = mgp_order_range (name);
  if (~ (isnumeric (v) && isreal (v) && isscalar (v) && (v == 0 || (v >= lowest && v <= highest)) ...
         && v == round (v)))
    error (['markovgp:mgp_kernel:', optname], 'mgp_kernel: %s: "%s" must be a whole number from %d to %d (0: chosen automatically), not %s', ...
           name, optname, lowest, highest, mgp_describe (v));
  end
  option = double (v);
end

function c = other_operand (a, b)
  % The operand of a binary operation on kernels that is not a kernel.
  c = a;
  if (isa (a, 'mgp_kernel'))
    c = b;
  end
end

function k = refuse_operation (what, instead)
  k = [];
  error ('markovgp:mgp_kernel:combine', 'mgp_kernel: %s: kernels combine only by + and * (%s)', what, instead);
end

function k = refuse_concatenation (parts)
  % A kernel is one tree, so an array of kernels would hold no meaning the toolbox gives it.
  k = [];
  if (numel (parts) == 1)
    k = parts{1};
    return;
  end
  msg = 'kernels do not form arrays: combine them with + or *, or collect them in a cell, {k1, k2}';
  if (exist ('OCTAVE_VERSION', 'builtin'))
    % Octave reports a failed [k1, k2] as 'mgp_kernel/horzcat method failed' alone: the reason
    % goes out as a warning first.
    warning ('mgp_kernel:concatenation', 'mgp_kernel: %s', msg);
  end
  error ('markovgp:mgp_kernel:combine', 'mgp_kernel: %s', msg);
end

function tf = is_scale_leaf (k)
  tf = isa (k, 'mgp_kernel') && strcmp (k.kind, 'leaf') && k.code == 102;
end

function tf = is_noise (k)
  tf = strcmp (k.kind, 'leaf') && k.code == 0;
end

function [tf, at] = holds (k, test)
  % True when k or any part of it passes test; at is the first such part.
  tf = test (k);
  at = k;
  for i = 1:numel (k.parts)
    if (tf)
      return;
    end
    [tf, at] = holds (k.parts{i}, test);
  end
end

function tf = is_nonstationary (k)
  % A leaf of the table of kernels that may not be a factor of a product.
  tf = false;
  if (strcmp (k.kind, 'leaf') && k.code > 0 && k.code < 100)
    kernels = markov_model_kernels ();
    tf = ~ kernels([kernels.code] == k.code).stationary;
  end
end

function check_factor (k)
  if (holds (k, @is_noise))
    error ('markovgp:mgp_kernel:combine', 'mgp_kernel: the noise term can only be added, not multiplied or scaled');
  end
  [trend, at] = holds (k, @is_nonstationary);
  if (trend)
    error ('markovgp:mgp_kernel:combine', 'mgp_kernel: a %s kernel cannot be a factor of a product', at.name);
  end
end

function p = flat_parts (k, kind)
  if (strcmp (k.kind, kind))
    p = k.parts;
  else
    p = {k};
  end
end

function k = make_scale (s, part)
  if (~ isa (part, 'mgp_kernel'))
    error ('markovgp:mgp_kernel:combine', 'mgp_kernel: a scale multiplies a kernel');
  end
  if (holds (part, @is_noise))
    error ('markovgp:mgp_kernel:combine', 'mgp_kernel: the noise term can only be added, not multiplied or scaled');
  end
  k = s;
  k.kind = 'scale';
  k.parts = {part};
  k = with_vector (k);
end

function [signal, noise, where] = split_noise (k)
  % The kernel without its noise term, and the noise term (empty when there is none).
  noise = []; where = 0; signal = k;
  if (is_noise (k))
    signal = []; noise = k; where = -1;
  elseif (strcmp (k.kind, 'sum'))
    for i = 1:numel (k.parts)
      if (is_noise (k.parts{i}))
        noise = k.parts{i};
        where = i;
        rest = k.parts([1:i-1, i+1:end]);
        if (numel (rest) == 1)
          signal = rest{1};
        else
          signal = k;
          signal = set_parts (signal, rest);
        end
        return;
      end
    end
  end
end

function k = set_parts (k, parts)
  k.parts = parts;
  k.vector = [];
end

function k = join_noise (k, signal, noise, where)
  if (where == 0)
    k = signal;
  elseif (where == -1)
    k = noise;
  else
    if (strcmp (signal.kind, 'sum') && numel (k.parts) > 2)
      p = signal.parts;
    else
      p = {signal};
    end
    k.parts = [p(1:where-1), {noise}, p(where:end)];
    k.vector = [];
  end
end

function k = with_vector (k)
  k.vector = vector_of (k);
end

function v = vector_of (k)
  % mgp_model_vector's outputs, or the error it raises, and whether k holds a noise term.
  [signal, noise] = split_noise (k);
  v = struct ('model', [], 'theta', [], 'free', [], 'lower', [], 'upper', [], 'names', {{}}, ...
              'kinds', {{}}, 'priors', {{}}, 'has_noise', ~ isempty (noise), 'error', []);
  if (isempty (signal))
    v.error = struct ('identifier', 'markovgp:mgp_kernel:combine', ...
                      'message', 'mgp_kernel: the kernel needs a part besides the noise');
    return;
  end
  if (is_scale_leaf (signal))
    v.error = struct ('identifier', 'markovgp:mgp_kernel:combine', 'message', ...
                      'mgp_kernel: a "scale" alone is not a kernel: it multiplies one, as mgp_kernel ("scale", c) * k');
    return;
  end
  [model, theta, free, lower, upper, names, kinds, priors] = encode (signal);
  labels = leaf_labels (signal);
  for i = 1:numel (names)
    names{i} = [labels{i}, '.', names{i}];
  end
  if (isempty (noise))
    theta(end + 1, 1) = NaN; free(end + 1, 1) = true;
    lower(end + 1, 1) = NaN; upper(end + 1, 1) = NaN;
    priors{end + 1, 1} = [];
  else
    theta(end + 1, 1) = noise.values; free(end + 1, 1) = noise.free;
    lower(end + 1, 1) = noise.lower; upper(end + 1, 1) = noise.upper;
    priors(end + 1, 1) = leaf_priors (noise);
  end
  names{end + 1, 1} = 'noise';
  kinds{end + 1, 1} = 'noise';
  v.model = model; v.theta = theta; v.free = free; v.lower = lower; v.upper = upper;
  v.names = names; v.kinds = kinds; v.priors = priors;
end

function [model, theta, free, lower, upper, names, kinds, priors] = encode (k)
  switch (k.kind)
    case 'leaf'
      model = [k.code; k.option];
      theta = k.values; free = k.free; lower = k.lower; upper = k.upper;
      names = k.pnames(:); kinds = k.pkinds(:); priors = leaf_priors (k);
      return;
    case 'scale'
      model = [102; 0];
      theta = k.values; free = k.free; lower = k.lower; upper = k.upper;
      names = k.pnames(:); kinds = k.pkinds(:); priors = leaf_priors (k);
    otherwise
      model = [k.code; numel(k.parts)];
      theta = zeros (0, 1); free = true (0, 1); lower = theta; upper = theta;
      names = cell (0, 1); kinds = cell (0, 1); priors = cell (0, 1);
  end
  for i = 1:numel (k.parts)
    [m, t, f, lo, up, nm, kd, pr] = encode (k.parts{i});
    model = [model; m]; theta = [theta; t]; free = [free; f];
    lower = [lower; lo]; upper = [upper; up]; names = [names; nm]; kinds = [kinds; kd];
    priors = [priors; pr];
  end
end

function p = leaf_priors (k)
  % The priors of a leaf, one per value (a kernel kept from before priors has none).
  p = k.priors(:);
  if (numel (p) ~= numel (k.values))
    p = cell (numel (k.values), 1);
  end
end

function [k, used] = assign (k, theta, used)
  if (strcmp (k.kind, 'leaf') || strcmp (k.kind, 'scale'))
    np = numel (k.values);
    k.values = theta(used + (1:np));
    used = used + np;
  end
  for i = 1:numel (k.parts)
    [k.parts{i}, used] = assign (k.parts{i}, theta, used);
  end
  k.vector = [];
end

function labels = leaf_labels (k)
  % One label per hyperparameter in prefix order: its leaf's name, numbered when that name
  % occurs more than once.
  [leaves, counts] = leaf_list (k);
  labels = cell (0, 1);
  for i = 1:numel (leaves)
    same = strcmp (leaves, leaves{i});
    label = leaves{i};
    if (sum (same) > 1)
      label = sprintf ('%s_%d', label, sum (same(1:i)));
    end
    labels = [labels; repmat({label}, counts(i), 1)];
  end
end

function [leaves, counts] = leaf_list (k)
  leaves = cell (0, 1); counts = zeros (0, 1);
  if (strcmp (k.kind, 'leaf') || strcmp (k.kind, 'scale'))
    leaves = {k.name}; counts = numel (k.values);
  end
  for i = 1:numel (k.parts)
    [l, c] = leaf_list (k.parts{i});
    leaves = [leaves; l]; counts = [counts; c];
  end
end

function s = formula (k, context)
  switch (k.kind)
    case 'leaf'
      s = leaf_text (k);
    case 'sum'
      t = cellfun (@(p) formula (p, 'sum'), k.parts, 'UniformOutput', false);
      s = strjoin (t, ' + ');
      if (any (strcmp (context, {'product', 'scale'})))
        s = ['(', s, ')'];
      end
    case 'product'
      t = cellfun (@(p) formula (p, 'product'), k.parts, 'UniformOutput', false);
      s = strjoin (t, ' * ');
    case 'scale'
      if (k.free)
        head = leaf_text (k);
      else
        head = value_text (k.values);
      end
      s = [head, ' * ', formula(k.parts{1}, 'scale')];
  end
end

function s = leaf_text (k)
  items = cell (1, numel (k.values));
  for i = 1:numel (k.values)
    t = sprintf ('%s = %s', k.pnames{i}, value_text (k.values(i)));
    if (~ k.free(i))
      t = [t, ' fixed'];
    end
    if (~ (isnan (k.lower(i)) && isnan (k.upper(i))))
      t = [t, sprintf(' in [%s, %s]', bound_text (k.lower(i)), bound_text (k.upper(i)))];
    end
    pr = leaf_priors (k);
    if (~ isempty (pr{i}))
      t = [t, ' ~ ', prior_text(pr{i})];
    end
    items{i} = t;
  end
  s = [k.name, option_text(k), '(', strjoin(items, ', '), ')'];
end

function s = option_text (k)
  s = '';
  if (k.option > 0)
    kernels = markov_model_kernels ();
    s = sprintf ('[%s %d]', kernels([kernels.code] == k.code).order, k.option);
  elseif (k.option < 0)
    s = sprintf ('[tolerance 1e%d]', k.option);
  end
end

function s = value_text (v)
  if (isnan (v))
    s = '?';
  else
    s = sprintf ('%.6g', v);
  end
end

function s = bound_text (v)
  if (isnan (v))
    s = 'default';
  else
    s = sprintf ('%.6g', v);
  end
end

function a = param_aliases ()
  % The hyperparameters' aliases and the names they stand for.
  a = {'lengthscale', 'ell'; 'variance', 's2'; 'omega', 'omega0'; 'quality', 'q'; 'factor', 'c'};
end

function s = prior_text (p)
  q = arrayfun (@(v) sprintf ('%.6g', v), p.parameters, 'UniformOutput', false);
  s = sprintf ('%s(%s)', p.mgp_prior, strjoin (q, ', '));
end

function s = plain_form (k)
  % The kernel tree as nested structs of plain fields; mgp_kernel number 1 marks the form.
  s = struct ('mgp_kernel', 1, 'kind', k.kind, 'name', k.name, 'option', k.option, ...
              'values', k.values, 'free', k.free, 'lower', k.lower, 'upper', k.upper);
  s.priors = leaf_priors (k);
  s.parts = cellfun (@plain_form, k.parts, 'UniformOutput', false);
end

function k = saved_kernel (s)
  % The kernel a saved struct holds: the plain form, or the struct of properties that Octave's
  % -v6 and -v7 formats reload an mgp_kernel object as. Rebuilt through the constructor and the
  % operators, so it passes every check a kernel built by hand passes.
  try
    k = from_plain (s);
  catch err
    if (strcmp (err.identifier, 'markovgp:mgp_kernel:saved'))
      rethrow (err);
    end
    error ('markovgp:mgp_kernel:saved', 'mgp_kernel: the struct is not a saved kernel: %s', ...
           regexprep (err.message, '^mgp_\w+: ', ''));
  end
end

function not_saved (what)
  error ('markovgp:mgp_kernel:saved', ['mgp_kernel: the struct is not a saved kernel (mgp_kernel (s) takes what ', ...
                                       'mgp_kernel_struct (k) gives, or a kernel reloaded from -v6 or -v7): %s'], what);
end

function k = from_plain (s)
  need = {'kind', 'name', 'option', 'values', 'free', 'lower', 'upper', 'parts'};
  if (~ (isstruct (s) && isscalar (s)))
    not_saved (sprintf ('it is %s', mgp_describe (s)));
  end
  missing = need(~ isfield (s, need));
  if (~ isempty (missing))
    not_saved (sprintf ('it has no field %s', strjoin (missing, ', ')));
  end
  [ok, kind] = mgp_is_text (s.kind);
  if (~ (ok && iscell (s.parts)))
    not_saved ('its kind is not text or its parts are not a cell');
  end
  parts = s.parts;
  switch (kind)
    case 'leaf'
      if (~ isempty (parts))
        not_saved ('a leaf with parts');
      end
      k = saved_leaf (s);
    case 'scale'
      if (numel (parts) ~= 1)
        not_saved ('a scale of other than one part');
      end
      k = make_scale (saved_leaf (s), from_plain (parts{1}));
    case {'sum', 'product'}
      if (numel (parts) < 2)
        not_saved (sprintf ('a %s of fewer than two parts', kind));
      end
      k = from_plain (parts{1});
      for i = 2:numel (parts)
        if (strcmp (kind, 'sum'))
          k = k + from_plain (parts{i});
        else
          k = k * from_plain (parts{i});
        end
      end
    otherwise
      not_saved (sprintf ('unknown kind "%s"', kind));
  end
end

function k = saved_leaf (s)
  [ok, name] = mgp_is_text (s.name);
  if (~ ok)
    not_saved ('a leaf''s name is not text');
  end
  if (strcmp (s.kind, 'scale') ~= strcmp (name, 'scale'))
    not_saved (sprintf ('a %s named "%s"', s.kind, name));
  end
  k = mgp_kernel (name);
  [~, ~, ~, ~, optname] = leaf_table (k.name);
  np = numel (k.pnames);
  for f = {'values', 'lower', 'upper'}
    v = s.(f{1});
    if (~ (isnumeric (v) && isreal (v) && numel (v) == np))
      not_saved (sprintf ('%s needs %d %s', k.name, np, f{1}));
    end
    k.(f{1}) = double (v(:));
  end
  if (~ ((islogical (s.free) || isnumeric (s.free)) && numel (s.free) == np))
    not_saved (sprintf ('%s needs %d free flags', k.name, np));
  end
  k.free = logical (s.free(:));
  k.option = saved_option (k.name, optname, s.option);
  if (isfield (s, 'priors') && ~ isempty (s.priors))
    if (~ (iscell (s.priors) && numel (s.priors) == np))
      not_saved (sprintf ('%s needs %d priors (a cell)', k.name, np));
    end
    for i = find (~ cellfun (@isempty, s.priors(:)'))
      k.priors = mgp_prior_option ('mgp_kernel', k, {k.pnames{i}, s.priors{i}}, param_aliases ());
    end
  end
  bounds = [k.lower; k.upper];
  if (any (k.values <= 0 | isinf (k.values)) || any (bounds < 0) || any (k.lower > k.upper))
    not_saved (sprintf ('%s has values or bounds out of range', k.name));
  end
  mgp_check_priors ('mgp_kernel', k, leaf_priors (k));
  k = with_vector (k);
end

function option = saved_option (name, optname, v)
  if (~ (isnumeric (v) && isreal (v) && isscalar (v) && v == round (v)))
    not_saved (sprintf ('%s has an option that is not a whole number', name));
  end
  option = double (v);
  limits = mgp_limits ();
  if (option < 0 && (isempty (optname) || option < -limits.tolerance_digits))
    not_saved (sprintf ('%s has no tolerance %g', name, option));
  elseif (option > 0)
    option = approximation_order (name, optname, 'option', option);
  end
end
