function [t, co2, skipped] = mgp_co2 (file)
  % [t, co2, skipped] = mgp_co2 ()
  % [t, co2, skipped] = mgp_co2 (file)
  %
  % The weekly Mauna Loa CO2 series (ppmv) that ships with markovgp (data/co2.csv; see
  % data/README.md for its source), or the same two-column CSV format (date as YYYYMMDD, value)
  % from file. t is the date in years (1958.23 for 29 March 1958); weeks without a value are
  % left out (skipped counts them).
  if (nargin < 1)
    here = fileparts (mfilename ('fullpath'));
    candidates = {fullfile(here, 'data', 'co2.csv'), fullfile(here, '..', 'data', 'co2.csv')};
    file = '';
    for k = 1:numel (candidates)
      if (exist (candidates{k}, 'file'))
        file = candidates{k};
        break;
      end
    end
    if (isempty (file))
      error ('markovgp:mgp_co2:file', 'mgp_co2: the data file co2.csv is missing');
    end
  else
    [text, name] = mgp_is_text (file);
    if (~ text || isempty (name))
      error ('markovgp:mgp_co2:file', 'mgp_co2: file must be a file name, not %s', mgp_describe (file));
    end
    file = name;
  end
  fid = fopen (file, 'r');
  if (fid < 0)
    error ('markovgp:mgp_co2:file', 'mgp_co2: cannot open %s', file);
  end
  closer = onCleanup (@() fclose (fid));
  header = fgetl (fid);
  c = textscan (fid, '%f %f', 'Delimiter', ',', 'EmptyValue', NaN);
  if (~ mgp_is_text (header) || ~ strncmp (header, 'date', 4))
    error ('markovgp:mgp_co2:file', 'mgp_co2: %s does not start with the header date,co2', file);
  end
  date = c{1}; co2 = c{2};
  keep = isfinite (date) & isfinite (co2);
  skipped = nnz (~ keep);
  date = date(keep); co2 = co2(keep);
  y = floor (date / 1e4); m = floor (mod (date, 1e4) / 100); d = mod (date, 100);
  day = datenum (y, m, d) - datenum (y, 1, 1);
  t = y + day ./ (datenum (y + 1, 1, 1) - datenum (y, 1, 1));
end
