#!/usr/bin/env bash
# core_loaded_smoke.sh VELMORA STATE_DIR
# Starts the client under Xvfb as a user would and passes when the running program has mapped
# the core library that lies beside it (data/zyn-rt/libzyncore.so, devcore in developer
# builds): the client loads its core on its own after the first frame.
set -euo pipefail
. "$(dirname "$0")/e2e_setup.sh"
velmora=$1 state=$2
rm -rf "$state"
mkdir -p "$state"
runtime=$(mktemp -d)
chmod 700 "$runtime"
core="$(cd "$(dirname "$velmora")" && pwd)/data/zyn-rt/libzyncore.so"
[ -f "$core" ] || { echo "no core beside the program at $core" >&2; exit 1; }

unset QT_QPA_PLATFORM
HOME="$runtime" XDG_RUNTIME_DIR="$runtime" XDG_DATA_HOME="$runtime/data" \
  timeout 90 xvfb-run -a -s "-screen 0 1600x900x24" \
  sh -c 'echo $$ >"$1"; exec "$2"' sh "$state/client.pid" "$velmora" 2>"$state/client.log" &
runner=$!
client=
cleanup() {
  [ -n "$client" ] && kill "$client" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

for _ in $(seq 1 600); do
  [ -z "$client" ] && [ -s "$state/client.pid" ] && client=$(cat "$state/client.pid")
  if [ -n "$client" ] && grep -qF "$core" "/proc/$client/maps" 2>/dev/null; then
    echo "the running client loaded $core"
    exit 0
  fi
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
cat "$state/client.log" >&2
echo "the client never loaded its core" >&2
exit 1
