#!/usr/bin/env bash
# Builds the benchmark store with pstgen (once) and runs the reader's benchmark over it, then the
# block decoders' benchmark (permute and cyclic against memcpy, each kernel the processor offers).
#   bench/pst/run.sh BUILD_DIR [MESSAGES]
set -euo pipefail
build=${1:?usage: bench/pst/run.sh BUILD_DIR [MESSAGES]}
messages=${2:-20000}
store="$build/bench/pst/bench-$messages.pst"
cmake --build "$build" --target pstgen pst_bench crypt_bench -j2 >/dev/null
[ -f "$store" ] || "$build/pstwrite/pstgen" bench "$store" --messages "$messages"
"$build/bench/pst/pst_bench" "$store"
"$build/bench/pst/crypt_bench"
