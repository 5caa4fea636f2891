#!/bin/sh
# Starts devservice and the demo nodes it describes (Debian's ss-server and trojan).
#   start-demo.sh start STATE_DIR [devservice options...]   prints the client's environment
#   start-demo.sh stop STATE_DIR                            stops what start recorded
set -eu

usage() { echo "usage: $0 start|stop STATE_DIR [devservice options...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1; state=$2; shift 2
here=$(cd "$(dirname "$0")" && pwd)
bin=${DEVSERVICE_BIN:-}
if [ -z "$bin" ]; then
  for candidate in "$here/../build/dev/devservice/devservice" "$here/devservice"; do
    [ -x "$candidate" ] && bin=$candidate && break
  done
fi

case "$cmd" in
  start)
    [ -n "$bin" ] || { echo "devservice binary not found; set DEVSERVICE_BIN" >&2; exit 1; }
    mkdir -p "$state"
    rm -f "$state/ports.json" "$state/pids"
    "$bin" --state-dir "$state" "$@" >"$state/devservice.log" 2>&1 &
    echo $! >>"$state/pids"
    i=0
    while [ ! -f "$state/ports.json" ]; do
      i=$((i + 1))
      [ $i -le 200 ] || { echo "devservice did not start; see $state/devservice.log" >&2; exit 1; }
      sleep 0.1
    done
    if command -v ss-server >/dev/null 2>&1; then
      # -v: the log names every target the node dials.
      ss-server -v -c "$state/ss-server.json" >"$state/ss-server.log" 2>&1 &
      echo $! >>"$state/pids"
      # The node's entry pool: one ss-server per entry; a test stops one by its pid file.
      for config in "$state"/ss-entry-*.json; do
        [ -f "$config" ] || continue
        name=$(basename "$config" .json)
        # Verbose: its log names every connection it carries.
        ss-server -v -c "$config" >"$state/$name.log" 2>&1 &
        echo $! >>"$state/pids"
        echo $! >"$state/$name.pid"
      done
    else
      echo "ss-server not installed: the shadowsocks node stays down" >&2
    fi
    if command -v trojan >/dev/null 2>&1; then
      trojan -c "$state/trojan.json" >"$state/trojan.log" 2>&1 &
      echo $! >>"$state/pids"
    else
      echo "trojan not installed: the trojan node stays down" >&2
    fi
    cat "$state/dev.env"
    # The development core trusts the same CA for its trojan node (connects and probes alike).
    sed -n 's/^export VELMORA_DEV_CA_FILE=/export ZYNCORE_CA_FILE=/p' "$state/dev.env"
    ;;
  stop)
    [ -f "$state/pids" ] || exit 0
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$state/pids"
    rm -f "$state/pids"
    ;;
  *) usage ;;
esac
