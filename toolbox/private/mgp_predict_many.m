function [mu, s2, nlml, run] = mgp_predict_many (varargin)
  % [mu, s2, nlml, run] = mgp_predict_many (xs, ys, tests, model, ...)
  %
  % mgp_predict on many series, each alone (see mgp_many): tests a cell of each series' test
  % inputs or one array of them for all, the model and its values (nu and hyp, or a kernel and
  % its options) one for all or a cell with one per series; "component" per series is a cell
  % of cells, since its own value may be a cell. mu and s2 are cells of the posterior means and
  % variances, nlml an array of the -log evidences, in the shape of the cell of inputs and the
  % series' order.
  [outs, run] = mgp_many ('mgp_predict', 3, varargin, {'component'});
  shape = size (varargin{1});
  mu = reshape (outs(:, 1), shape);
  s2 = reshape (outs(:, 2), shape);
  nlml = reshape ([outs{:, 3}], shape);
end
