function file = mgp_output_file (caller, name)
  % file = mgp_output_file (caller, name)
  %
  % The PNG file that a plot with the option "output", name writes: name itself, or name with
  % '.png' added when it has no extension (as the hosts' print does it). A folder, and a file in
  % a folder that does not exist, are errors naming the output, raised before any work.
  [ok, text] = mgp_is_text (name);
  if (~ ok || isempty (text))
    error (['markovgp:', caller, ':output'], '%s: output must be a file name, not %s', caller, mgp_describe (name));
  end
  name = text;
  if (exist (name, 'dir') == 7 || any (name(end) == '/\'))
    error (['markovgp:', caller, ':output'], '%s: output "%s" is a folder: give the file to write, e.g. "%s"', caller, name, ...
           fullfile (name, 'plot.png'));
  end
  [folder, ~, ext] = fileparts (name);
  file = name;
  if (isempty (ext))
    file = [name, '.png'];
  end
  if (exist (file, 'dir') == 7)
    error (['markovgp:', caller, ':output'], '%s: output "%s" would write "%s", which is a folder', caller, name, file);
  end
  if (~ isempty (folder) && exist (folder, 'dir') ~= 7)
    error (['markovgp:', caller, ':output'], '%s: output "%s": the folder "%s" does not exist', caller, name, folder);
  end
end
