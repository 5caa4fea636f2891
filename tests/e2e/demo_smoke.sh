#!/usr/bin/env bash
# demo_smoke.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# Starts the demo's service side, then the client under Xvfb; passes when the client shows
# its main window (--exit-when-shown ends it there) and the service side stops again.
set -euo pipefail
. "$(dirname "$0")/e2e_setup.sh"
src=$1 devservice=$2 velmora=$3 state=$4
rm -rf "$state"
mkdir -p "$state"
runtime=$(mktemp -d)
chmod 700 "$runtime"
trap 'stop_devservice "$state"; rm -rf "$runtime"' EXIT

start_devservice "$state" "$state/client.env"
for var in VELMORA_DEV_CA_FILE VELMORA_DEV_BOOTSTRAP_ORIGINS VELMORA_DEV_TRANSPORT_KEY; do
  [ -n "${!var:-}" ] || { echo "devservice printed no $var" >&2; exit 1; }
done
[ -s "$VELMORA_DEV_CA_FILE" ] || { echo "no CA file at $VELMORA_DEV_CA_FILE" >&2; exit 1; }

unset QT_QPA_PLATFORM
HOME="$runtime" XDG_RUNTIME_DIR="$runtime" XDG_DATA_HOME="$runtime/data" \
  timeout 60 xvfb-run -a -s "-screen 0 1600x900x24" "$velmora" --exit-when-shown 2>"$state/client.log" || {
  cat "$state/client.log" >&2
  exit 1
}
grep -q "main window shown" "$state/client.log" || { cat "$state/client.log" >&2; echo "the window was never shown" >&2; exit 1; }
echo "the client showed its main window"
