#!/usr/bin/env bash
# Checks a linked binary for the isolation of the x86-64-v3 build of the engine: every function
# holding a VEX-encoded instruction (AVX, AVX2, FMA: the v-prefixed mnemonics) must be one of that
# build's renamed functions (suffix .x86_64_v3), so that the portable path runs on any x86-64, and
# the renamed functions must hold some (else the wider build is not the one that was linked).
#   cpu_variant_isolation.sh OBJDUMP BINARY
set -euo pipefail
objdump=$1 binary=$2
"$objdump" -d --no-show-raw-insn "$binary" | awk '
    /^[0-9a-f]+ <.*>:$/ { name = $2; gsub(/^<|>:$/, "", name); next }
    /^ *[0-9a-f]+:\t/ {
        mnemonic = $2
        if (mnemonic ~ /^v/ && mnemonic !~ /^ver[rw]$/) {
            if (name ~ /\.x86_64_v3$/) wide++
            else if (!(name in leaked)) { leaked[name] = mnemonic; count++ }
        }
    }
    END {
        for (f in leaked) print "VEX instruction " leaked[f] " outside the x86-64-v3 build in " f
        if (wide == 0) print "no VEX instruction in the x86-64-v3 build"
        if (count > 0 || wide == 0) exit 1
        print wide " VEX instructions, all in the x86-64-v3 build"
    }'
