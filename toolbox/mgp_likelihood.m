function lik = mgp_likelihood (name, varargin)
  % lik = mgp_likelihood (name, value, ..., option, value, ...)
  %
  % The likelihood p(y | f) of the targets given the latent function f, for mgp_evidence,
  % mgp_predict and mgp_fit ("likelihood", lik). A likelihood that is not Gaussian is handled
  % by the Laplace approximation of markov_model_laplace, in time linear in the inputs; the
  % studentt, whose log density is not concave, by expectation propagation (EP), or with
  % "approximation", "bound" by the variational bound of its scale mixture.
  %
  % Likelihoods and their hyperparameters (natural units), in this order:
  %   "gaussian"     s2n          y ~ N(f, s2n): exact, the same as the kernel's noise term
  %   "poisson"      (none)       counts, mean e * exp (f) with e the point's exposure
  %   "negbinomial"  dispersion   counts, mean mu = e * exp (f), variance mu + mu^2 / dispersion
  %   "bernoulli"    (none)       labels 0 or 1, p(y = 1) = 1 / (1 + exp (-f)) (link "logit")
  %                               or Phi (f) (link "probit")
  %   "binomial"     (none)       y successes of n trials ("trials"), logit link
  %   "studentt"     sigma, nu    (y - f) / sigma is Student-t with nu degrees of freedom:
  %                               heavy-tailed noise, robust to outliers
  % Per-point extras go to the functions that take the data: "exposure", e (poisson,
  % negbinomial: positive, default 1) and "trials", n (binomial: whole, at least 1, default 1).
  %
  % A value omitted or NaN is "from the data": mgp_fit sets it before fitting; mgp_evidence and
  % mgp_predict need it set. Values must be positive and finite.
  %
  % Options (names in any case):
  %   "link"    for "bernoulli": "logit" (default) or "probit"
  %   "approximation"  for "studentt": "ep" (default), expectation propagation, whose evidence
  %             came within 1e-3 of the exact one on the tests' small cases; or "bound", the
  %             variational bound of the scale mixture, below the evidence (by 0.2 there, by 4
  %             to 10 below EP's on 50 points) and some 7 times cheaper on 10^5 points
  %   "fixed"   names of hyperparameters held fixed by mgp_fit ("all", or true: every one);
  %             "free" the opposite
  %   "lower", "upper"   bounds in natural units, one per hyperparameter (NaN: the default)
  %   "prior"   {hyperparameter, prior, ...} (or a lone prior for one hyperparameter): priors
  %             (mgp_prior) on free hyperparameters, as mgp_kernel's "prior" takes them;
  %             mgp_fit then maximises the evidence times every prior (MAP)
  % Aliases: "noise" for s2n, "scale" for sigma, "dof" for nu; "negbin" for "negbinomial",
  % "normal" for "gaussian", "logit" and "probit" for "bernoulli" with that link.
  %
  % lik is a plain struct (its field type is "mgp_likelihood"), so that every format of save
  % holds it. Bad arguments are errors markovgp:mgp_likelihood:<what> (name, values, link,
  % fixed, lower, upper, prior, approximation, options).
  %
  % Example: counts with exposures
  %   lik = mgp_likelihood ('poisson');
  %   nle = mgp_evidence (x, y, mgp_kernel ('matern32', 2, 1), 'likelihood', lik, 'exposure', e)
  %
  % See also MGP_EVIDENCE, MGP_PREDICT, MGP_FIT, MARKOV_MODEL_LAPLACE.
  [ok, name] = mgp_is_text (name);
  if (~ ok)
    error ('markovgp:mgp_likelihood:name', 'mgp_likelihood: the name must be text (%s)', known_names ());
  end
  [lik, link_given] = likelihood_row (lower (name));
  np = numel (lik.pnames);
  [vals, i] = mgp_leading_values ('mgp_likelihood', varargin);
  if (numel (vals) > np)
    error ('markovgp:mgp_likelihood:values', 'mgp_likelihood: %s takes %d values%s', lik.name, np, ...
           param_list (lik));
  end
  lik.values = [vals; NaN(np - numel (vals), 1)];
  lik = read_options (lik, varargin(i:end), link_given);
  if (any (lik.values <= 0) || any (isinf (lik.values)))
    error ('markovgp:mgp_likelihood:values', 'mgp_likelihood: %s: the values must be positive and finite (NaN: from the data)', ...
           lik.name);
  end
  if (any (lik.lower > lik.upper))
    error ('markovgp:mgp_likelihood:lower', 'mgp_likelihood: %s: the lower bounds must not exceed the upper ones', lik.name);
  end
  mgp_check_priors ('mgp_likelihood', lik, lik.priors);
  lik.code = engine_code (lik);
end

function [lik, link_given] = likelihood_row (name)
  % The likelihood's fields but its values; link_given when the name fixes the link.
  link_given = false;
  pnames = {};
  extra = '';
  switch (name)
    case {'gaussian', 'normal'}
      name = 'gaussian'; link = 'identity'; pnames = {'s2n'};
    case 'poisson'
      link = 'log'; extra = 'exposure';
    case {'negbinomial', 'negbin'}
      name = 'negbinomial'; link = 'log'; pnames = {'dispersion'}; extra = 'exposure';
    case {'bernoulli', 'logit', 'probit'}
      link_given = ~ strcmp (name, 'bernoulli');
      link = 'logit';
      if (link_given)
        link = name;
      end
      name = 'bernoulli';
    case 'binomial'
      link = 'logit'; extra = 'trials';
    case {'studentt', 'student'}
      name = 'studentt'; link = 'identity'; pnames = {'sigma', 'nu'};
    otherwise
      error ('markovgp:mgp_likelihood:name', 'mgp_likelihood: unknown likelihood "%s" (%s)', name, known_names ());
  end
  np = numel (pnames);
  approximation = 'laplace';
  if (strcmp (name, 'studentt'))
    approximation = 'ep';
  end
  lik = struct ('type', 'mgp_likelihood', 'name', name, 'link', link, 'extra', extra, ...
                'code', 0, 'values', zeros (np, 1), 'free', true (np, 1), ...
                'lower', NaN (np, 1), 'upper', NaN (np, 1), 'approximation', approximation);
  lik.pnames = pnames(:);
  lik.priors = cell (np, 1);
end

function lik = read_options (lik, rest, link_given)
  np = numel (lik.pnames);
  if (mod (numel (rest), 2) ~= 0)
    error ('markovgp:mgp_likelihood:options', 'mgp_likelihood: options must come in name, value pairs (link, fixed, free, lower, upper)');
  end
  for j = 1:2:numel (rest)
    [ok, opt] = mgp_is_text (rest{j});
    if (~ ok)
      error ('markovgp:mgp_likelihood:options', 'mgp_likelihood: expected an option name, not %s', mgp_describe (rest{j}));
    end
    opt = lower (opt);
    v = rest{j + 1};
    switch (opt)
      case 'link'
        lik.link = link_option (lik, v, link_given);
      case 'approximation'
        lik.approximation = approximation_option (lik, v);
      case {'fixed', 'free'}
        sel = mgp_param_selection ('mgp_likelihood', lik, v, opt, param_aliases (), opt);
        lik.free(sel) = strcmp (opt, 'free');
      case {'lower', 'upper'}
        if (~ (isnumeric (v) && isreal (v) && numel (v) == np && np > 0))
          error (['markovgp:mgp_likelihood:', opt], 'mgp_likelihood: "%s" needs %d values for %s', opt, np, lik.name);
        end
        if (any (v(:) < 0) || (strcmp (opt, 'lower') && any (v(:) == Inf)))
          error (['markovgp:mgp_likelihood:', opt], 'mgp_likelihood: %s: "%s" must hold bounds >= 0 (NaN: the default; an upper one may be Inf), not [%s]', ...
                 lik.name, opt, strtrim (sprintf ('%g ', v)));
        end
        lik.(opt) = double (v(:));
      case 'prior'
        lik.priors = mgp_prior_option ('mgp_likelihood', lik, v, param_aliases ());
      otherwise
        error ('markovgp:mgp_likelihood:options', 'mgp_likelihood: unknown option "%s" (link, approximation, fixed, free, lower, upper, prior)', opt);
    end
  end
end

function a = approximation_option (lik, v)
  [ok, a] = mgp_is_text (v);
  if (~ strcmp (lik.name, 'studentt'))
    error ('markovgp:mgp_likelihood:approximation', 'mgp_likelihood: %s takes the Laplace approximation alone: "approximation" is for studentt', ...
           lik.name);
  end
  a = lower (a);
  if (~ ok || ~ any (strcmp (a, {'ep', 'bound'})))
    error ('markovgp:mgp_likelihood:approximation', 'mgp_likelihood: studentt: the approximation must be "ep" or "bound", not %s', ...
           mgp_describe (v));
  end
end

function link = link_option (lik, v, link_given)
  [ok, link] = mgp_is_text (v);
  if (~ strcmp (lik.name, 'bernoulli'))
    error ('markovgp:mgp_likelihood:link', 'mgp_likelihood: %s has the %s link alone: "link" is for bernoulli', lik.name, ...
           lik.link);
  end
  link = lower (link);
  if (~ ok || ~ any (strcmp (link, {'logit', 'probit'})))
    error ('markovgp:mgp_likelihood:link', 'mgp_likelihood: bernoulli: the link must be "logit" or "probit", not %s', ...
           mgp_describe (v));
  end
  if (link_given && ~ strcmp (link, lik.link))
    error ('markovgp:mgp_likelihood:link', 'mgp_likelihood: the name "%s" asks for the %s link, "link" for %s', lik.link, ...
           lik.link, link);
  end
end

function code = engine_code (lik)
  % The likelihood's code for markov_model_laplace.
  switch (lik.name)
    case 'gaussian'
      code = 1;
    case 'poisson'
      code = 2;
    case 'negbinomial'
      code = 3;
    case 'bernoulli'
      code = 4 + strcmp (lik.link, 'probit');
    case 'binomial'
      code = 6;
    otherwise
      code = 7;
  end
end

function s = param_list (lik)
  if (isempty (lik.pnames))
    s = ' (it has no hyperparameters)';
  else
    s = sprintf (' (%s)', strjoin (lik.pnames', ', '));
  end
end

function s = known_names ()
  s = 'gaussian, poisson, negbinomial, bernoulli, binomial, studentt';
end

function a = param_aliases ()
  % The hyperparameters' aliases and the names they stand for.
  a = {'noise', 's2n'; 'scale', 'sigma'; 'dof', 'nu'};
end
