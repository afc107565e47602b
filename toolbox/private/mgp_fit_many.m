function [fits, nlml, info, run] = mgp_fit_many (varargin)
  % [fits, nlml, info, run] = mgp_fit_many (xs, ys, k, ...)
  %
  % mgp_fit on many series, each fitted alone (see mgp_many): fits is a cell of the fitted
  % kernels (or hyp vectors of the nu form), nlml an array of the -log evidences and info a
  % struct array of the reports (a cell when they differ in their fields), all in the shape of
  % the cell of inputs and in the series' order.
  [outs, run] = mgp_many ('mgp_fit', 3, varargin);
  shape = size (varargin{1});
  fits = reshape (outs(:, 1), shape);
  nlml = reshape ([outs{:, 2}], shape);
  info = reshape (outs(:, 3), shape);
  if (isempty (info))
    info = reshape (struct ([]), shape);
  elseif (all (cellfun (@(s) isequal (fieldnames (s), fieldnames (info{1})), info(:))))
    info = reshape ([info{:}], shape);
  end
end
