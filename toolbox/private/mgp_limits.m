function limits = mgp_limits ()
  % limits = mgp_limits ()
  %
  % The engine's limits that the toolbox checks itself, so that its errors name its own options
  % before a command would refuse the call:
  %   covariance_inputs  the most test inputs markov_model_posterior gives a full covariance for
  %   tolerance_digits   the tightest kernel error an approximation is asked for, 1e-<digits>
  % The engine defines them (model/model_posterior.hpp max_covariance_inputs,
  % model/description.hpp kMostToleranceDigits); the model tests read this file and fail when
  % a value here differs from the engine's.
  limits = struct ('covariance_inputs', 20000, 'tolerance_digits', 15);
end
