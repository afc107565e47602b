#!/usr/bin/env python3
"""Cases of tools/matlab_check: each source must give exactly the findings listed (line and a
part of the message), so both what it misses and what it wrongly flags fail here.

    matlab_check_test.py [PATH/TO/matlab_check]
"""
import importlib.machinery
import types
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUARD = "if (exist ('OCTAVE_VERSION', 'builtin'))"

# (what, file name, source, [(line, part of the message), ...])
CASES = [
    # Octave-only syntax, wherever it stands.
    ('end keywords', 'f.m',
     'function f (x)\n  if (x)\n    y = 1;\n  endif\n  for i = 1:2\n  endfor\n'
     '  while (x)\n  endwhile\n  try\n  catch\n  end_try_catch\nendfunction\n',
     [(4, 'endif'), (6, 'endfor'), (8, 'endwhile'), (11, 'end_try_catch'),
      (12, 'endfunction')]),
    ('unwind_protect', 'f.m',
     'unwind_protect\n  x = 1;\nunwind_protect_cleanup\n  y = 2;\nend_unwind_protect\n',
     [(1, 'unwind_protect is'), (3, 'unwind_protect_cleanup'), (5, 'end_unwind_protect')]),
    ('do until', 'f.m', 'do\n  x = x + 1;\nuntil (x > 3)\n', [(1, 'do ...'), (3, 'until')]),
    ('# comments', 'f.m', 'x = 1; # set x\n#{\nblock\n#}\n', [(1, '#'), (2, '#')]),
    ('not as !', 'f.m', 'if (! x || a != b)\nend\n', [(1, '! is'), (1, '!=')]),
    ('assignment operators', 'f.m', 'x++;\nx += 1;\ny -= 2;\nz *= 3;\nw = x ** 2;\nx--;\n',
     [(1, '++'), (2, '+='), (3, '-='), (4, '*='), (5, '**'), (6, '--')]),
    ('double-quoted literals', 'f.m',
     'x = "abc";\nerror ("f: bad");\ny = {"a", \'b\'};\n',
     [(1, 'double-quoted'), (2, 'double-quoted'), (3, 'double-quoted')]),
    ('backslash continuation', 'f.m', 'x = 1 + \\\n    2;\n', [(1, 'continuation')]),
    ('default argument values', 'f.m', 'function y = f (x, n = 3)\n  y = x;\nend\n',
     [(1, 'default argument')]),
    ('indexing a result', 'f.m', 'n = size (x)(1);\nm = [1, 2](2);\nc = s{1}(2);\n',
     [(1, 'a call'), (2, 'a literal')]),
    ('syntax inside the Octave branch too (MATLAB parses the whole file)', 'f.m',
     GUARD + '\n  x = "a";\n  y += 1;\nend\n', [(2, 'double-quoted'), (3, '+=')]),

    # Octave-only functions outside the Octave branch.
    ('functions', 'f.m',
     "printf ('%d', 1);\nputs ('a');\nfdisp (stdout, x);\nprint_usage ();\nn = columns (x);\n"
     "m = rows (x);\nif (isargout (2))\nend\nb = nthargout (2, @max, x);\ns = inputname (1);\n",
     [(1, 'printf'), (2, 'puts'), (3, 'fdisp'), (3, 'stdout'), (4, 'print_usage'),
      (5, 'columns'), (6, 'rows'), (7, 'isargout'), (9, 'nthargout'), (10, 'inputname')]),
    ('the Octave branch ends at its end, not at an end inside an index', 'f.m',
     GUARD + '\n  a = x(end);\n  b = x(1, ...\n        end);\n  graphics_toolkit (\'gnuplot\');\n'
     "end\nprintf ('x');\n",
     [(7, 'printf')]),
    ('the else branch is checked', 'f.m',
     GUARD + "\n  printf ('a');\nelse\n  printf ('b');\nend\n", [(4, 'printf')]),
    ('a negated test guards its else branch', 'f.m',
     "if (~ exist ('OCTAVE_VERSION', 'builtin'))\n  printf ('a');\nelse\n  printf ('b');\nend\n",
     [(2, 'printf')]),
    ('a guard joined by && covers its condition', 'f.m',
     GUARD[:-1] + " && any (strcmp ('gnuplot', available_graphics_toolkits ())))\n"
     "  graphics_toolkit ('gnuplot');\nend\n", []),
    ('the test as a later term of && across a continuation line; || guards nothing', 'f.m',
     "if (offscreen && exist ('OCTAVE_VERSION', 'builtin') ...\n"
     "    && any (strcmp ('gnuplot', available_graphics_toolkits ())))\n"
     "  graphics_toolkit ('gnuplot');\nend\n"
     "if (exist ('OCTAVE_VERSION', 'builtin') || force)\n  graphics_toolkit ('gnuplot');\nend\n",
     [(6, 'graphics_toolkit')]),
    ('an exist test of something else guards nothing', 'f.m',
     "if (exist ('OCTAVE_HOME'))\n  printf ('a');\nend\n", [(2, 'printf')]),

    # Text through the helpers.
    ('text tests outside the helpers', 'mgp_f.m',
     "if (ischar (v) || isa (v, 'string') || iscellstr (c))\nend\n",
     [(1, 'ischar'), (1, "isa (v, 'string')"), (1, 'iscellstr')]),
    ('the helpers themselves may test text', 'mgp_is_text.m',
     "function ok = mgp_is_text (v)\n  ok = ischar (v) || isa (v, 'string');\nend\n", []),
    ('options read by hand', 'mgp_f.m',
     "function mgp_f (x, varargin)\n  if (strcmp (varargin{1}, 'display'))\n  end\nend\n",
     [(1, 'takes varargin')]),
    ('options through mgp_options, a local reader, or handed on', 'mgp_f.m',
     "function mgp_f (varargin)\n  o = mgp_options ('mgp_f', {'a'}, varargin);\nend\n"
     "function g (varargin)\n  h (varargin{:});\nend\n"
     "function k (varargin)\n  h (1, varargin);\nend\n"
     "function m (varargin)\n  t = name_of (varargin{1});\nend\n"
     "function t = name_of (v)\n  [ok, t] = mgp_is_text (v);\nend\n", []),

    # What MATLAB takes as it is.
    ('Octave syntax in comments and single-quoted text', 'f.m',
     '% endif # printf "x" ++ !=\nx = \'a "b" # c %% d\'; % "e"\n%{\nprintf ("x")\n%}\n'
     "y = 'it''s'; z = x;  ... endif \"q\"\n", []),
    ('transposes and text', 'f.m',
     "y = x';\nz = [x', y'];\nw = {x 'text'};\nv = x.';\nu = (a + b)';\nswitch (s)\n"
     "  case 'a'\n  otherwise\nend\nt = c{1}';\n", []),
    ('names used as variables and fields', 'f.m',
     "[rows, cols] = size (x);\nn = rows + cols;\nopts.columns = 1;\nm = s.printf;\n"
     "for index = 1:3\n  k = index;\nend\n", []),
    ('MATLAB operators', 'f.m', 'a = x ~= y;\nb = ~ c;\nd = a - -b;\ne = x .^ 2;\nf = 1e-3;\n',
     []),
]


def load(path):
    # The checker is a script without a .py name: load it as a module by hand.
    loader = importlib.machinery.SourceFileLoader('matlab_check', path)
    module = types.ModuleType(loader.name)
    loader.exec_module(module)
    return module


def main(argv):
    checker = load(argv[1] if len(argv) > 1 else os.path.join(ROOT, 'tools', 'matlab_check'))
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        for what, name, source, expected in CASES:
            path = os.path.join(work, name)
            with open(path, 'w') as f:
                f.write(source)
            found = checker.check_file(path)
            missing = [e for e in expected
                       if not any(line == e[0] and e[1] in msg for line, msg in found)]
            if missing or len(found) != len(expected):
                failed += 1
                print('FAIL %s\n  expected %s\n  found    %s' % (what, expected, found))
    print('%d of %d cases failed' % (failed, len(CASES)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
