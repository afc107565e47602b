% The table of kernels as the toolbox reads it (markov_model_kernels, written by the build from
% the engine's table): mgp_kernel takes every name and alias with the row's hyperparameters and
% order range, the engine takes every code with as many hyperparameters, and the code tables of
% the model commands' help agree with it.

%!test
%! ## Every kernel by its name and aliases: the row's code, hyperparameters, kinds and order.
%! kernels = markov_model_kernels ();
%! assert (issorted ([kernels.code]));
%! for r = kernels(:)'
%!   for name = [{r.name}, r.aliases]
%!     k = mgp_kernel (name{1});
%!     [model, ~, ~, ~, ~, names, kinds] = mgp_model_vector (k);
%!     assert (model, [r.code; 0]);
%!     assert (names(1:end - 1), strcat ([r.name "."], r.params));
%!     assert (kinds(1:end - 1), r.kinds);
%!   endfor
%!   if (isempty (r.order))
%!     assert (isempty (r.lowest) && isempty (r.highest), r.name);
%!     assert (! isempty (strfind (mgp_test_error_message (@() mgp_kernel (r.name, "order", 3)), "takes no")));
%!   else
%!     for n = [r.lowest, r.highest]
%!       [model] = mgp_model_vector (mgp_kernel (r.name, r.order, n));
%!       assert (model, [r.code; n]);
%!     endfor
%!     msg = mgp_test_error_message (@() mgp_kernel (r.name, r.order, r.highest + 1));
%!     assert (! isempty (strfind (msg, sprintf ("from %d to %d", r.lowest, r.highest))), msg);
%!   endif
%! endfor

%!test
%! ## The engine takes every code of the table with the row's number of hyperparameters, and no
%! ## code beside them.
%! kernels = markov_model_kernels ();
%! x = (0:0.25:5)'; y = sin (x);
%! quiet = warning ("off", "markovgp:approximation");
%! restore = onCleanup (@() warning (quiet));
%! for r = kernels(:)'
%!   theta = [ones(numel (r.params), 1); 0.1];
%!   assert (isfinite (markov_model_evidence ([r.code; 0], theta, x, y, [])), r.name);
%!   msg = mgp_test_error_message (@() markov_model_evidence ([r.code; 0], theta(2:end), x, y, []));
%!   assert (! isempty (msg), r.name);
%! endfor
%! for code = setdiff (-1:max ([kernels.code]) + 1, [kernels.code])
%!   msg = mgp_test_error_message (@() markov_model_evidence ([code; 0], [1; 1; 0.1], x, y, []));
%!   assert (! isempty (strfind (msg, "is not a kernel code")), msg);
%! endfor

%!test
%! ## The code table of markov_model_evidence's help: every kernel of the table by its code and
%! ## name, with as many hyperparameters, the approximate ones with their option, nothing else.
%! kernels = markov_model_kernels ();
%! text = evalc ("help markov_model_evidence");
%! table = text(strfind (text, "Kernel codes"):strfind (text, "The option of") - 1);
%! codes = []; names = {};
%! for line = strsplit (table, "\n")
%!   pairs = regexp (line{1}, '(\d+) (\w+)', "tokens");
%!   params = regexp (line{1}, '\(([^()]*)\)\s*$', "tokens", "once");
%!   for p = pairs
%!     code = str2double (p{1}{1});
%!     codes(end + 1) = code; names{end + 1} = p{1}{2};
%!     r = kernels([kernels.code] == code);
%!     assert (numel (r), 1, sprintf ("help: code %d is not in the table", code));
%!     assert (p{1}{2}, r.name);
%!     assert (numel (strsplit (params{1}, ",")), numel (r.params), r.name);
%!     option = regexp (line{1}, '\(option: ([^)]*)\)', "tokens", "once");
%!     assert (isempty (option), isempty (r.order), r.name);
%!     if (! isempty (option))
%!       assert (! isempty (strfind (option{1}, r.order)), r.name);
%!     endif
%!   endfor
%! endfor
%! assert (sort (codes), [kernels.code]);
%! ordered = [kernels(! cellfun (@isempty, {kernels.order})).code];
%! span = regexp (text, 'The option of (\d+) \.\. (\d+)', "tokens", "once");
%! assert (str2double (span{1}):str2double (span{2}), ordered);

%!test
%! ## The kernels the posterior's and the sampler's help call not differentiable are the table's.
%! kernels = markov_model_kernels ();
%! rough = sort ({kernels(! [kernels.differentiable]).name});
%! for command = {"markov_model_posterior", "markov_model_sampler"}
%!   text = evalc (["help " command{1}]);
%!   said = regexp (text, 'differentiable\s+\(not ([^)]*)\)', "tokens");
%!   assert (! isempty (said), command{1});
%!   for s = said
%!     assert (sort (strtrim (strsplit (s{1}{1}, ","))), rough, command{1});
%!   endfor
%! endfor

%!test
%! ## mgp_kernel's help names every kernel and alias of the table.
%! text = evalc ("help mgp_kernel");
%! for r = markov_model_kernels ()'
%!   for name = [{r.name}, r.aliases]
%!     assert (! isempty (strfind (text, ['"' name{1} '"'])), name{1});
%!   endfor
%! endfor
