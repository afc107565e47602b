function post_install (desc)
  % Run by pkg install: moves the help file of each command (help/NAME.m) beside its plug-in
  % NAME.mex in the architecture-dependent directory, where help finds it and where the
  % plug-in takes precedence over it when the command is called.
  helpdir = fullfile (desc.dir, "help");
  plugins = dir (fullfile (desc.archprefix, "*", "*.mex"));
  if (isempty (plugins))
    plugins = dir (fullfile (desc.dir, "*", "*.mex"));
  endif
  if (isempty (plugins))
    error ("markovgp: no plug-in was installed");
  endif
  for k = 1:numel (plugins)
    [~, name] = fileparts (plugins(k).name);
    help_file = fullfile (helpdir, [name ".m"]);
    if (exist (help_file, "file"))
      [ok, msg] = movefile (help_file, fullfile (plugins(k).folder, [name ".m"]));
      if (! ok)
        error ("markovgp: cannot install the help of %s: %s", name, msg);
      endif
    endif
  endfor
  if (isempty (dir (fullfile (helpdir, "*.m"))))
    rmdir (helpdir);
  endif
endfunction
