# lane_switch_session.sh: sourced by the lane node switch end-to-end test and benchmark, with
# the caller's arguments SOURCE_DIR DEVSERVICE VELMORA STATE_DIR. Over connect_session.sh it
# puts two shadowsocks nodes into one split entry pool: "Loopback Shadowsocks" (node card 1,
# its ss-server) and "Loopback Shadowsocks Sibling" (node card 3, the third entry's ss-server).
# The pool's dedicated member has port 0, so each node's dedicated lane dials its own server;
# its public member is the second entry, the same server for both, and the download rule sends
# localhost:80 there. A node switch inside the pool thus changes the dedicated lane only.
export DEVSERVICE_POOL_SIBLING_NODE=1
. "$(dirname "${BASH_SOURCE[0]}")/connect_session.sh"

# The client's debug log (a local diagnostic session), read back to see which path a switch took.
export VELMORA_DEV_DEBUG_LOG_KEY=${VELMORA_DEV_DEBUG_LOG_KEY:-$(openssl rand -hex 32)}
debug_log() { python3 "$src/tests/e2e/startup_probe.py" log "$XDG_DATA_HOME/Tarnwell/logs/debug.local.log.enc" "$VELMORA_DEV_DEBUG_LOG_KEY" 2>/dev/null || true; }
fail() {
  echo "$*" >&2
  debug_log | grep -E 'KilnCore|EntryLanes|EntryPool|Engine|Connect' | grep -v 'Kernel capabilities' | tail -n 60 >&2
  exit 1
}

control_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["control"])' "$state/ports.json")
ctl() { curl -sS --max-time 10 -X "$1" "http://127.0.0.1:$control_port$2" -H 'Content-Type: application/json' ${3:+-d "$3"}; }
port_of() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$state/ports.json" "$1"; }
entry_port() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["shadowsocks_entries"][int(sys.argv[2]) - 1])' "$state/ports.json" "$1"; }
[ -f "$state/ss-entry-3.pid" ] || { echo "ss-server is not installed: no entries to test" >&2; exit 1; }
origin=$(port_of shadowsocks) public=$(entry_port 2) sibling=$(entry_port 3)

# Connections a server has carried to a target ("connect to TARGET"): the first node's own
# ss-server ("origin"), the public entry ("public") or the sibling's ss-server ("sibling").
carried() {
  local log
  case $1 in
    origin) log=$state/ss-server.log ;;
    public) log=$state/ss-entry-2.log ;;
    sibling) log=$state/ss-entry-3.log ;;
  esac
  grep -c "connect to ${2:-}" "$log" 2>/dev/null || true
}

pool=$(python3 - "$origin" "$public" "$sibling" <<'PY'
import json, sys
origin, public, sibling = (int(p) for p in sys.argv[1:4])
print(json.dumps({
    "pools": {"pool-ss": [{"addr": "127.0.0.1", "port": 0, "priority": 20}, {"addr": "127.0.0.1", "port": public, "priority": 10}]},
    "hosts": {"127.0.0.1:%d" % origin: "pool-ss", "127.0.0.1:%d" % sibling: "pool-ss"},
    "lanes": {
        "v": 1,
        "types": [{"id": "ded", "kind": "dedicated", "fallback": "pub"}, {"id": "pub", "kind": "public", "fallback": "ded"}],
        "unlabelled": "ded",
        "download_rules": [{"domain": "localhost", "match_kind": "exact", "ports": [80]}],
        "members": {"pool-ss": [{"a": "127.0.0.1", "p": 0, "l": "ded"}, {"a": "127.0.0.1", "p": public, "l": "pub"}]}}}))
PY
)
ctl POST /control/entry-pool "$pool" >/dev/null || fail "devservice took no entry pool"

# Every engine start of devcore, one line each: an in-place switch adds none.
export ZYNCORE_START_LOG="$state/core-starts.log"
: >"$ZYNCORE_START_LOG"
core_starts() { wc -l <"$ZYNCORE_START_LOG"; }
# The core's control file, read on every call.
export ZYNCORE_CONTROL_FILE="$state/core-control.json"
echo '{}' >"$ZYNCORE_CONTROL_FILE"

# The download rule's page: the lanes document allows only ports 80 and 443.
python3 "$src/tests/e2e/caller_page.py" "$state/download.port" "$page" 80 &
echo $! >>"$state/pids"
for _ in $(seq 100); do [ -f "$state/download.port" ] && break; sleep 0.1; done
[ -f "$state/download.port" ] || fail "no page on port 80 (the test needs to bind it)"

# Picks node card N and waits until the client has handled the switch (a debug log line of the
# connect sequence after the ones already there): prints "lanes" for the in-place lane switch,
# "restart" for a restart of the running core.
switch_to() {
  local card=$1 name=$2 before lines starts
  before=$(debug_log | grep -c 'connect()' || true)
  starts=$(core_starts)
  $drive click:home_selected_route_surface "wait:node_card_$card:10" "click:node_card_$card" "text:home_selected_route_name:$name:30" \
    >/dev/null || fail "node card $card ($name) could not be chosen"
  for _ in $(seq 150); do
    lines=$(debug_log | grep 'connect()' | tail -n +"$((before + 1))")
    if grep -q 'lane split node switch handled targetActivated=true' <<<"$lines"; then
      echo lanes
      return
    fi
    if grep -q 'disconnecting current session first' <<<"$lines" && [ "$(core_starts)" -gt "$starts" ]; then
      $drive "$connected" >/dev/null || fail "the restart to $name did not connect"
      echo restart
      return
    fi
    sleep 0.2
  done
  fail "the switch to $name was never handled"
}
