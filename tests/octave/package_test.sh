#!/usr/bin/env bash
# The Octave package end to end: tools/package builds the tarball, pkg install compiles it into a
# scratch prefix, pkg load markovgp must then give every command with its help text and the
# toolbox, pkg describe its dependency and an INDEX of every command and toolbox function, and
# pkg test markovgp must pass every test it finds. pkg install keeps the compile's output to
# itself, so the package must say on its own that it compiles and that it is done.
#   package_test.sh OCTAVE_CLI WORK_DIR
set -euo pipefail
octave=$1
work=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
tarball=$("$root/tools/package" "$work/dist")
commands=$(tar -xzOf "$tarball" --wildcards '*/src/commands.mk' | sed -n 's/^COMMANDS := //p')
[ -n "$commands" ] || { echo "package_test: no commands in the package" >&2; exit 1; }
names=$(printf "'%s', " $commands)
toolbox=$(tar -tzf "$tarball" | sed -n 's|^[^/]*/inst/\([A-Za-z0-9_]*\)\.m$|\1|p')
[ -n "$toolbox" ] || { echo "package_test: no toolbox functions in the package" >&2; exit 1; }
functions=$(printf "'%s', " $toolbox)

cd "$work"
"$octave" --no-gui --norc --no-history --quiet --eval "
  pkg ('prefix', '$work/prefix', '$work/prefix');
  pkg ('local_list', '$work/local_packages');
  pkg ('global_list', '$work/global_packages');
  pkg ('install', '-local', '$tarball');
  pkg ('load', 'markovgp');
  for name = {${names%, }}
    assert (exist (name{1}), 3, [name{1} ' is not a plug-in']);
    text = evalc (['help ' name{1}]);
    assert (! isempty (strfind (text, upper (name{1}))), ['no help text for ' name{1}]);
  endfor
  for name = {'mgp_matern', 'mgp_fit', 'mgp_predict', 'mgp_sample', 'mgp_demo', 'mgp_co2'}
    assert (exist (name{1}), 2, [name{1} ' is missing']);
  endfor
  assert (numel (mgp_co2 ()), 2225);
  printf ('package: %d commands with help, and the toolbox\n', numel ({${names%, }}));
  ## pkg describe: the dependency on Octave 7, and the INDEX giving every command and toolbox
  ## function, each once, under a heading of its own and nothing that does not exist.
  [desc, status] = pkg ('describe', '-verbose', 'markovgp');
  assert (status, {'Loaded'});
  d = desc{1};
  assert ({d.name, d.version}, {'markovgp', '$(basename "$tarball" .tar.gz | sed 's/^markovgp-//')'});
  assert (numel (d.depends), 1);
  assert ({d.depends{1}.package, d.depends{1}.operator, d.depends{1}.version}, {'octave', '>=', '7.0'});
  headings = cellfun (@(c) c.category, d.provides, 'UniformOutput', false);
  provided = cellfun (@(c) c.functions, d.provides, 'UniformOutput', false);
  provided = [provided{:}];
  assert (! any (strcmp (headings, 'Uncategorized')), 'INDEX: a name without a heading');
  assert (numel (unique (headings)), numel (headings));
  assert (numel (unique (provided)), numel (provided));
  assert (sort (provided), sort ({${names%, }, ${functions%, }}));
  text = evalc ('pkg (''describe'', ''markovgp'')');
  assert (! isempty (strfind (text, 'octave >= 7.0')), text);
  printf ('package: pkg describe lists %d functions under %d headings\n', numel (provided), numel (headings));
  pkg ('test', 'markovgp');
" 2>&1 | tee "$work/package_test.log"
grep -q '^markovgp: compiling the plug-ins (.* minutes.*) \.\.\.$' "$work/package_test.log" ||
  { echo "package_test: pkg install did not say that it compiles the plug-ins" >&2; exit 1; }
grep -q '^markovgp: the plug-ins are built$' "$work/package_test.log" ||
  { echo "package_test: pkg install did not say that the plug-ins are built" >&2; exit 1; }
grep -Eq '^ *PASS +[1-9][0-9]*$' "$work/package_test.log"
grep -Eq '^ *FAIL +0$' "$work/package_test.log"
