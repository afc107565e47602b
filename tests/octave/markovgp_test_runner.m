function status = markovgp_test_runner (varargin)
  % Runs the %!test blocks of the named files and returns 0 when every block passed.
  failed = 0;
  for k = 1:numel (varargin)
    [passed, total] = test (varargin{k}, "quiet", stdout);
    printf ("%s: %d passed, %d failed\n", varargin{k}, passed, total - passed);
    failed += total - passed;
  endfor
  status = double (failed > 0);
  % Unload the plug-ins before the host exits.
  clear -f;
  clear mex;
endfunction
