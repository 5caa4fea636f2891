#!/usr/bin/env bash
# record_hot_functions.sh [BUILD_DIR]
# Writes runner/hot_functions.order: builds the release configuration with the runner library
# traced (BUILD_DIR, default build/order-trace), runs the client through the idle-memory
# bench's path (sign-in with 5,000 nodes, the home page, the picker, hidden, a connect, quit)
# and lists the functions in the order they first ran. Run it again when the start-up or the
# connect path changes much; names that are gone only order less.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$source_dir/build/order-trace}
trace=$build/function-trace.txt

cmake --preset release -S "$source_dir" -B "$build" -DVELMORA_DEVELOPER_BUILD=ON -DVELMORA_BUILD_TESTS=OFF \
  -DVELMORA_FUNCTION_TRACE=ON -DVELMORA_FUNCTION_ORDER=OFF >/dev/null
cmake --build "$build" --target velmora devservice zyncore bench_bare_window
rm -f "$trace"
VELMORA_RSS_ENV="VELMORA_FUNCTION_TRACE_FILE=$trace" cmake --build "$build" --target bench_idle_rss
[ -s "$trace" ] || { echo "the traced client wrote no trace" >&2; exit 1; }
python3 "$source_dir/tools/order/symbolize_trace.py" "$build/runner/libvelmora_main.so" "$trace" \
  "$source_dir/runner/hot_functions.order"
