#!/usr/bin/env bash
# Builds the benchmark store with pstgen (once) and runs the EML writer's benchmark: composition
# throughput over every item of the store against plain base64 of the same attachment bytes,
# then peak memory while writing a generated 100 MB attachment, then each base64 line encoder
# against the portable one.
#   bench/eml/run.sh BUILD_DIR [MESSAGES]
set -euo pipefail
build=${1:?usage: bench/eml/run.sh BUILD_DIR [MESSAGES]}
messages=${2:-5000}
store="$build/bench/eml/bench-$messages.pst"
cmake --build "$build" --target pstgen eml_bench -j2 >/dev/null
[ -f "$store" ] || "$build/pstwrite/pstgen" bench "$store" --messages "$messages"
"$build/bench/eml/eml_bench" store "$store"
"$build/bench/eml/eml_bench" big 100
"$build/bench/eml/eml_bench" lines 2000
