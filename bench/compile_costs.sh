#!/usr/bin/env bash
# What each translation unit costs to compile: builds a scratch tree with every compile timed
# (wall seconds and peak memory, by /usr/bin/time from the time package, which tools/setup
# installs) and prints the costliest units and the sum.
#   bench/compile_costs.sh DIR [cmake options...]
# e.g. bench/compile_costs.sh /tmp/costs-san -DMARKOVGP_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
#        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
log="$dir/compile_costs.log"
rm -f "$log"
launcher="$dir/timed_compile"
cat > "$launcher" <<LAUNCH
#!/usr/bin/env bash
source=""
for a in "\$@"; do case "\$a" in *.cpp) source="\$a" ;; esac; done
exec /usr/bin/time -f "%e %M \${source#$root/}" -a -o "$log" "\$@"
LAUNCH
chmod +x "$launcher"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" "$@" > "$dir/configure.log"
cmake --build "$dir" -j "$("$root/tools/jobs" 2.5)" > "$dir/build.log"
echo "seconds  peak MB  unit"
sort -rn "$log" | head -15 | awk '{ printf "%7.1f  %7.0f  %s\n", $1, $2 / 1024, $3 }'
awk '{ s += $1 } END { printf "%d units, %.0f s of compiler time\n", NR, s }' "$log"
