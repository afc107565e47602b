#!/usr/bin/env bash
# The Octave package end to end: tools/package builds the tarball, pkg install compiles it into a
# scratch prefix, pkg load markovgp must then give every command with its help text and the
# toolbox, and pkg test markovgp must pass every test it finds.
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
  pkg ('test', 'markovgp');
" 2>&1 | tee "$work/package_test.log"
grep -Eq '^ *PASS +[1-9][0-9]*$' "$work/package_test.log"
grep -Eq '^ *FAIL +0$' "$work/package_test.log"
