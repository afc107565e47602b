% Every error of the commands and the toolbox carries an identifier markovgp:<function>:<what>
% (doc/errors.md): one row per distinct kind of each command and toolbox function. A toolbox
% function that raises an engine error under its own name maps the command's identifier to its
% own terms (model: kernel, theta: values, pointvar: pointnoise, part: component).

%!function check_identifiers (cases)
%! ## cases: rows {identifier, outputs, call}; call with that many outputs must fail with
%! ## exactly that identifier, its message starting with the function the identifier names.
%! for k = 1:rows (cases)
%!   [id, nout, call] = cases{k, :};
%!   if (exist (strsplit (id, ":"){2}) == 0)
%!     continue;                            # a command this build does not have
%!   endif
%!   out = cell (1, nout);
%!   err = [];
%!   try
%!     [out{:}] = call ();
%!   catch err
%!   end_try_catch
%!   assert (! isempty (err), sprintf ("case %d (%s) was accepted", k, id));
%!   assert (err.identifier, id, sprintf ("case %d: %s", k, err.message));
%!   lead = [strsplit(id, ":"){2} ": "];
%!   assert (strncmp (err.message, lead, numel (lead)), sprintf ("case %d: %s", k, err.message));
%! endfor
%!endfunction

%!test
%! ## The original commands: the four fixed checks, an argument at fault by its name.
%! ev = {[0; 0; 0], 1, 1, 1, {}, {}};
%! check_identifiers ({
%!   "markovgp:markov_evidence:usage", 2, @() markov_evidence ([0; 0; 0]);
%!   "markovgp:markov_evidence:sizes", 2, @() markov_evidence ([0; 0], 1, 1, 1, {}, {});
%!   "markovgp:markov_evidence:columns", 2, @() markov_evidence ([0 0; 0 0; 0 0], 1, 1, 1, {}, {});
%!   "markovgp:markov_evidence:nargout", 1, @() markov_evidence (ev{:});
%!   "markovgp:markov_evidence:V", 2, @() markov_evidence ([0; 0; 0], 1, 1, sparse (1), {}, {});
%!   "markovgp:markov_evidence_terms:sizes", 3, @() markov_evidence_terms ([0; 0; 0], 1, 1, 1, 1, {}, {});
%!   "markovgp:markov_expect:columns", 4, @() markov_expect ([0 0; 0 0; 0 0], 1, 1, 1, {}, {});
%!   "markovgp:markov_expect_b:sizes", 4, @() markov_expect_b ([0 0; 0 0; 0 0], [1; 2], 1, 1, {}, {});
%!   "markovgp:markov_maximize:sizes", 2, @() markov_maximize ([0; 0], 1, 1, {1}, {1}, {}, 1, {}, {}, {});
%!   "markovgp:markov_maximize_b:usage", 2, @() markov_maximize_b ([0; 0; 0]);
%!   "markovgp:markov_path_sampler:S", 3, @() markov_path_sampler ([0; 0; 0], 1, 1, 2, 1, {1}, {1}, NaN, 1);
%!   "markovgp:markov_path_sampler:seed", 3, @() markov_path_sampler ([0; 0; 0], 1, 1, 2, 1, {1}, {1}, 1, Inf);
%!   "markovgp:markov_smoother:sizes", 4, @() markov_smoother ([0; 0], 1, 1, 1, 1, {}, {});
%!   "markovgp:markov_smoother_pointnoise:columns", 6, @() markov_smoother_pointnoise ([0; 0], 1, 1, 1, [1 2], 1, {}, {});
%!   "markovgp:projected_evidence:sizes", 5, @() projected_evidence ([0; 0], 1, 1, 1, {}, {}, 0, 1, {}, 1);
%!   "markovgp:projected_evidence_b:sizes", 5, @() projected_evidence_b ([0; 0; 0], [1; 2], 1, 1, {}, {}, 0, 1, {}, 1);
%!   "markovgp:projected_evidence_c:columns", 5, @() projected_evidence_c ([0; 0; 0], [1 2], [1 2], 1, {}, {}, 0, 1, {}, 1);
%!   "markovgp:sum_sqexp_kernel:sizes", 1, @() sum_sqexp_kernel ([0; 0], 1);
%!   "markovgp:sum_sqexp_kernel:X", 1, @() sum_sqexp_kernel ([0; 0; 0], single (1));
%!   "markovgp:temp:usage", 1, @() temp (1);
%! });

%!test
%! ## The model commands: each argument by its name, a size mismatch as sizes.
%! [model, theta] = mgp_model_vector (mgp_kernel ("matern12", 1, 1) + mgp_kernel ("noise", 0.1));
%! x = (1:5)'; y = sin (x);
%! check_identifiers ({
%!   "markovgp:markov_model_evidence:usage", 1, @() markov_model_evidence (model, theta, x, y);
%!   "markovgp:markov_model_evidence:nargout", 4, @() markov_model_evidence (model, theta, x, y, []);
%!   "markovgp:markov_model_evidence:sizes", 1, @() markov_model_evidence (model, theta, x, y(1:4), []);
%!   "markovgp:markov_model_evidence:sizes", 1, @() markov_model_evidence (model, theta, x, y, [1; 1]);
%!   "markovgp:markov_model_evidence:theta", 1, @() markov_model_evidence (model, theta', x, y, []);
%!   "markovgp:markov_model_evidence:theta", 1, @() markov_model_evidence (model, [-1; theta(2:end)], x, y, []);
%!   "markovgp:markov_model_evidence:model", 1, @() markov_model_evidence ([55; 0], theta, x, y, []);
%!   "markovgp:markov_model_evidence:x", 1, @() markov_model_evidence (model, theta, flipud (x), y, []);
%!   "markovgp:markov_model_evidence:y", 1, @() markov_model_evidence (model, theta, x, [y(1:4); Inf], []);
%!   "markovgp:markov_model_evidence:pointvar", 1, @() markov_model_evidence (model, theta, x, y, -x);
%!   "markovgp:markov_model_posterior:xs", 1, @() markov_model_posterior (model, theta, x, y, [], [x, x, x], []);
%!   "markovgp:markov_model_posterior:xs", 3, @() markov_model_posterior (model, theta, x, y, [], zeros (20001, 1), []);
%!   "markovgp:markov_model_posterior:part", 1, @() markov_model_posterior (model, theta, x, y, [], x, 2);
%!   "markovgp:markov_model_posterior:derivative", 1, @() markov_model_posterior (model, theta, x, y, [], [x, ones(5, 1)], []);
%!   "markovgp:markov_model_sampler:S", 1, @() markov_model_sampler (model, theta, x, y, [], x, [], 0.5, 1);
%!   "markovgp:markov_model_sampler:seed", 1, @() markov_model_sampler (model, theta, x, y, [], x, [], 1, -1);
%!   "markovgp:markov_model_sampler:derivative", 1, @() markov_model_sampler (model, theta, x, y, [], [x, ones(5, 1)], [], 1, 1);
%! });

%!test
%! ## The kernel class.
%! k = mgp_kernel ("matern32", 1, 1);
%! check_identifiers ({
%!   "markovgp:mgp_kernel:name", 1, @() mgp_kernel ("nonesuch");
%!   "markovgp:mgp_kernel:name", 1, @() mgp_kernel (3);
%!   "markovgp:mgp_kernel:values", 1, @() mgp_kernel ("matern32", -1);
%!   "markovgp:mgp_kernel:values", 1, @() mgp_kernel ("matern32", 1, 1, 1);
%!   "markovgp:mgp_kernel:options", 1, @() mgp_kernel ("matern32", 1, 1, "lower");
%!   "markovgp:mgp_kernel:options", 1, @() mgp_kernel ("matern32", 1, 1, "nonesuch", 1);
%!   "markovgp:mgp_kernel:lower", 1, @() mgp_kernel ("matern32", 1, 1, "lower", [1 1], "upper", [0.5 0.5]);
%!   "markovgp:mgp_kernel:upper", 1, @() mgp_kernel ("matern32", 1, 1, "upper", [1 -1]);
%!   "markovgp:mgp_kernel:fixed", 1, @() mgp_kernel ("matern32", 1, 1, "fixed", "nonesuch");
%!   "markovgp:mgp_kernel:tolerance", 1, @() mgp_kernel ("sqexp", 1, 1, "tolerance", 1e-20);
%!   "markovgp:mgp_kernel:order", 1, @() mgp_kernel ("sqexp", 1, 1, "order", 99);
%!   "markovgp:mgp_kernel:harmonics", 1, @() mgp_kernel ("matern32", 1, 1, "harmonics", 3);
%!   "markovgp:mgp_kernel:combine", 1, @() mgp_kernel ("noise", 1) * k;
%!   "markovgp:mgp_kernel:combine", 1, @() k + 1;
%!   "markovgp:mgp_kernel:combine", 1, @() mgp_model_vector (mgp_kernel ("noise", 1));
%!   "markovgp:mgp_set_values:usage", 1, @() mgp_set_values (k);
%!   "markovgp:mgp_kernel:values", 1, @() mgp_set_values (k, [1; 2; 3; 4]);
%! });

%!test
%! ## Priors, and kernels saved as structs.
%! g = mgp_prior ("gamma", 2, 1);
%! s = mgp_kernel_struct (mgp_kernel ("matern32", 1, 1) + mgp_kernel ("noise", 0.1));
%! x = (1:10)'; y = sin (x);
%! check_identifiers ({
%!   "markovgp:mgp_prior:usage", 1, @() mgp_prior ();
%!   "markovgp:mgp_prior:name", 1, @() mgp_prior ("nonesuch", 1);
%!   "markovgp:mgp_prior:name", 1, @() mgp_prior ("jeffreys");
%!   "markovgp:mgp_prior:name", 1, @() mgp_prior (3);
%!   "markovgp:mgp_prior:values", 1, @() mgp_prior ("gamma", 2);
%!   "markovgp:mgp_prior:values", 1, @() mgp_prior ("gamma", 2, 0);
%!   "markovgp:mgp_prior:values", 1, @() mgp_prior ("lognormal", NaN, 1);
%!   "markovgp:mgp_prior:values", 1, @() mgp_prior ("halfcauchy", -1);
%!   "markovgp:mgp_prior:values", 1, @() mgp_prior ("loguniform", 1, Inf);
%!   "markovgp:mgp_prior:values", 1, @() mgp_prior ("loguniform", 2, 1);
%!   "markovgp:mgp_prior:values", 1, @() mgp_prior ("normal", [0 1], 1);
%!   "markovgp:mgp_prior:prior", 1, @() mgp_prior (struct ("a", 1));
%!   "markovgp:mgp_prior:theta", 1, @() mgp_prior (g, "x");
%!   "markovgp:mgp_prior:scale", 1, @() mgp_prior (g, 1, "cubic");
%!   "markovgp:mgp_kernel:prior", 1, @() mgp_kernel ("matern32", "prior", {"ell", g}, "fixed", "ell");
%!   "markovgp:mgp_kernel:prior", 1, @() mgp_kernel ("matern32", "prior", {"nonesuch", g});
%!   "markovgp:mgp_kernel:prior", 1, @() mgp_kernel ("matern32", "prior", {"ell", "gamma"});
%!   "markovgp:mgp_kernel:prior", 1, @() mgp_kernel ("matern32", "prior", g);
%!   "markovgp:mgp_kernel:prior", 1, @() mgp_kernel ("matern32", "prior", {"ell", struct("mgp_prior", "gamma", "parameters", [1 -1])});
%!   "markovgp:mgp_kernel:prior", 1, @() mgp_kernel ("noise", "upper", 0.5, "prior", mgp_prior ("loguniform", 1, 2));
%!   "markovgp:mgp_kernel:prior", 1, @() mgp_kernel ("noise", 3, "prior", mgp_prior ("loguniform", 1, 2));
%!   "markovgp:mgp_kernel:saved", 1, @() mgp_kernel (struct ("a", 1));
%!   "markovgp:mgp_kernel:saved", 1, @() mgp_kernel (setfield (s, "kind", "tree"));
%!   "markovgp:mgp_evidence:saved", 1, @() mgp_evidence (x, y, struct ("a", 1));
%!   "markovgp:mgp_fit:saved", 1, @() mgp_fit (x, y, setfield (s, "parts", {}));
%!   "markovgp:mgp_predict:saved", 1, @() mgp_predict (x, y, x, struct ("a", 1));
%!   "markovgp:mgp_sample:saved", 1, @() mgp_sample (x, y, x, struct ("a", 1), 1, 1);
%!   "markovgp:mgp_plot:saved", 1, @() mgp_plot (x, y, x, struct ("a", 1));
%!   "markovgp:mgp_fit:laplace", 1, @() mgp_fit (x, y, s, "laplace", 2);
%! });

%!test
%! ## The toolbox functions, and engine errors under their names.
%! x = (1:20)'; y = sin (x / 3); xs = (0:0.5:21)';
%! k = mgp_kernel ("matern32", 3, 1) + mgp_kernel ("noise", 0.01);
%! k12 = mgp_kernel ("matern12", 3, 1) + mgp_kernel ("noise", 0.01);
%! huge = mgp_kernel ("periodic", 5, 1, 1, "harmonics", 127) * mgp_kernel ("matern52", 1, 1) ...
%!        + mgp_kernel ("noise", 0.01);
%! steep = mgp_kernel ("linear", 1, 1e300) + mgp_kernel ("noise", 1e-6);
%! km = mgp_kernel ("matern32", 3, 1);
%! check_identifiers ({
%!   "markovgp:mgp_fit:usage", 1, @() mgp_fit (x, y);
%!   "markovgp:mgp_fit:nargout", 4, @() mgp_fit (x, y, k);
%!   "markovgp:mgp_fit:maxiter", 1, @() mgp_fit (x, y, k, "maxiter", -1);
%!   "markovgp:mgp_fit:display", 1, @() mgp_fit (x, y, k, "display", "loud");
%!   "markovgp:mgp_fit:options", 1, @() mgp_fit (x, y, k, "nonesuch", 1);
%!   "markovgp:mgp_fit:sizes", 1, @() mgp_fit (x, y(1:end-1), k);
%!   "markovgp:mgp_fit:x", 1, @() mgp_fit ([x(1:end-1); Inf], y, k);
%!   "markovgp:mgp_fit:data", 1, @() mgp_fit (x, NaN (size (y)), k);
%!   "markovgp:mgp_fit:nu", 1, @() mgp_fit (x, y, 2);
%!   "markovgp:mgp_fit:hyp0", 1, @() mgp_fit (x, y, 3/2, [1; 2]);
%!   "markovgp:mgp_fit:sizes", 1, @() mgp_fit ({x, x}, {y}, k);
%!   "markovgp:mgp_fit:kernel", 1, @() mgp_fit (x, y, huge, "maxiter", 1);
%!   "markovgp:mgp_evidence:usage", 1, @() mgp_evidence (x, y);
%!   "markovgp:mgp_evidence:noise", 1, @() mgp_evidence (x, y, k, 0.1);
%!   "markovgp:mgp_evidence:values", 1, @() mgp_evidence (x, y, mgp_kernel ("matern32") + mgp_kernel ("noise", 1));
%!   "markovgp:mgp_evidence:values", 1, @() mgp_evidence (x, y, steep);
%!   "markovgp:mgp_evidence:kernel", 1, @() mgp_evidence (x, y, huge);
%!   "markovgp:mgp_evidence:pointnoise", 1, @() mgp_evidence (x, y, k, "pointnoise", -x);
%!   "markovgp:mgp_evidence:likelihood", 1, @() mgp_evidence (x, y, k, "likelihood", 3);
%!   "markovgp:mgp_evidence:y", 1, @() mgp_evidence (x, -abs (round (y)) - 1, km, "likelihood", "poisson");
%!   "markovgp:mgp_evidence:exposure", 1, @() mgp_evidence (x, y > 0, km, "likelihood", "bernoulli", "exposure", x);
%!   "markovgp:mgp_evidence:noise", 1, @() mgp_evidence (x, y > 0, k, "likelihood", "bernoulli");
%!   "markovgp:mgp_predict:likelihood", 1, @() mgp_predict (x, y, xs, km, "likelihood", "cauchy");
%!   "markovgp:mgp_predict:trials", 1, @() mgp_predict (x, y > 0, xs, km, "likelihood", "logit", "trials", x);
%!   "markovgp:mgp_predict:quantiles", 4, @() mgp_predict (x, round (abs (y)), xs, km, "likelihood", "poisson", "predictive", true, "quantiles", 1);
%!   "markovgp:mgp_sample:predictive", 1, @() mgp_sample (x, y > 0, xs, km, 1, 1, "likelihood", "logit", "predictive", true, "component", 1);
%!   "markovgp:mgp_plot:scale", 1, @() mgp_plot (x, y > 0, xs, km, "likelihood", "logit", "scale", "probability");
%!   "markovgp:mgp_mcmc:noise", 1, @() mgp_mcmc (x, y > 0, k, "likelihood", "logit");
%!   "markovgp:mgp_mcmc:likelihood", 1, @() mgp_mcmc (x, y, k, "trials", x);
%!   "markovgp:mgp_likelihood:name", 1, @() mgp_likelihood ("gamma");
%!   "markovgp:mgp_likelihood:values", 1, @() mgp_likelihood ("negbinomial", 0);
%!   "markovgp:mgp_likelihood:link", 1, @() mgp_likelihood ("bernoulli", "link", "cauchit");
%!   "markovgp:mgp_likelihood:fixed", 1, @() mgp_likelihood ("negbinomial", "fixed", "s2");
%!   "markovgp:mgp_likelihood:upper", 1, @() mgp_likelihood ("negbinomial", "upper", -1);
%!   "markovgp:mgp_likelihood:options", 1, @() mgp_likelihood ("poisson", "fixed");
%!   "markovgp:mgp_predict:usage", 1, @() mgp_predict (x, y, xs, 3/2);
%!   "markovgp:mgp_predict:component", 1, @() mgp_predict (x, y, xs, k, "component", 5);
%!   "markovgp:mgp_predict:derivative", 1, @() mgp_predict (x, y, xs, k12, "derivative", true);
%!   "markovgp:mgp_predict:covariance", 4, @() mgp_predict (x, y, zeros (20001, 1), k, "covariance", true);
%!   "markovgp:mgp_predict:nargout", 4, @() mgp_predict (x, y, xs, k);
%!   "markovgp:mgp_sample:usage", 1, @() mgp_sample (x, y, xs, k);
%!   "markovgp:mgp_sample:S", 1, @() mgp_sample (x, y, xs, k, -1, 1);
%!   "markovgp:mgp_sample:seed", 1, @() mgp_sample (x, y, xs, k, 1, -1);
%!   "markovgp:mgp_sample:derivative", 1, @() mgp_sample (x, y, xs, k12, 1, 1, "derivative", true);
%!   "markovgp:mgp_matern:usage", 1, @() mgp_matern (1/2, x);
%!   "markovgp:mgp_matern:x", 1, @() mgp_matern (1/2, flipud (x), 1, 1);
%!   "markovgp:mgp_plot:usage", 1, @() mgp_plot (x, y, xs);
%!   "markovgp:mgp_co2:file", 1, @() mgp_co2 ("/nonexistent/co2.csv");
%! });
