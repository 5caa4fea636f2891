#!/usr/bin/env bash
# entry_lanes_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The lanes of a split entry pool (issue 53), against devservice, devcore and Debian's
# ss-server: devservice serves the shadowsocks node's pool of three entries with a lanes
# document (the first entry dedicated, the other two public) whose download rule sends
# localhost:80 to the public lane.
#  1. the connect goes split: a fetch of the page on its own port goes through the first entry
#     (the dedicated lane, p0), a fetch of localhost:80 through the second (the public lane,
#     p2), both through the SOCKS port;
#  2. with the second entry's ss-server stopped and devcore scripted to report the public lane
#     blackholed while it dials that entry, the lane monitor swaps the lane in place to the
#     third entry: localhost:80 comes back through it, the first entry still carries the other
#     page and the client stays connected;
#  3. with the second entry back (the service's failback policy is one success, no dwell, 1 s
#     backoff), a good liveness probe at least 60 s after that swap moves the public lane back
#     to it in place.
. "$(dirname "$0")/connect_session.sh"

# The client's debug log (a local diagnostic session): its lane lines go with a failure.
export VELMORA_DEV_DEBUG_LOG_KEY=${VELMORA_DEV_DEBUG_LOG_KEY:-$(openssl rand -hex 32)}
debug_log() { python3 "$src/tests/e2e/startup_probe.py" log "$XDG_DATA_HOME/Tarnwell/logs/debug.local.log.enc" "$VELMORA_DEV_DEBUG_LOG_KEY" 2>/dev/null || true; }
fail() {
  echo "$*" >&2
  debug_log | grep -E 'KilnCore|EntryLanes|EntryPool|Liveness' | grep -v 'Kernel capabilities' | tail -n 80 >&2
  exit 1
}

control_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["control"])' "$state/ports.json")
ctl() { curl -sS --max-time 10 -X "$1" "http://127.0.0.1:$control_port$2" -H 'Content-Type: application/json' ${3:+-d "$3"}; }
entry_port() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["shadowsocks_entries"][int(sys.argv[2]) - 1])' "$state/ports.json" "$1"; }
# Connections an entry's ss-server has carried to a target ("connect to TARGET"), any target
# without one.
carried() { grep -c "connect to ${2:-}" "$state/ss-entry-$1.log" 2>/dev/null || true; }

[ -f "$state/ss-entry-3.pid" ] || { echo "ss-server is not installed: no entries to test" >&2; exit 1; }
# The download rule's page: the lanes document allows only ports 80 and 443.
python3 "$src/tests/e2e/caller_page.py" "$state/download.port" "$page" 80 &
echo $! >>"$state/pids"
for _ in $(seq 100); do [ -f "$state/download.port" ] && break; sleep 0.1; done
[ -f "$state/download.port" ] || fail "no page on port 80 (the test needs to bind it)"
fetch_download() { curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$socks_port" "http://localhost/"; }

e1=$(entry_port 1) e2=$(entry_port 2) e3=$(entry_port 3)
lanes=$(python3 - "$e1" "$e2" "$e3" <<'PY'
import json, sys
e1, e2, e3 = (int(p) for p in sys.argv[1:4])
print(json.dumps({"probe": {"backoff_ms": [1000], "failback_successes": 1, "dwell_ms": 0}, "lanes": {
    "v": 1,
    "types": [{"id": "ded", "kind": "dedicated", "fallback": "pub"}, {"id": "pub", "kind": "public", "fallback": "ded"}],
    "unlabelled": "ded",
    "download_rules": [{"domain": "localhost", "match_kind": "exact", "ports": [80]}],
    "members": {"pool-ss": [{"a": "127.0.0.1", "p": e1, "l": "ded"}, {"a": "127.0.0.1", "p": e2, "l": "pub"},
                            {"a": "127.0.0.1", "p": e3, "l": "pub"}]}}}))
PY
)
ctl POST /control/entry-pool "$lanes" >/dev/null || fail "devservice took no lanes document"
# The core's control file, read on every call: empty until part 2 scripts the blackhole.
export ZYNCORE_CONTROL_FILE="$state/core-control.json"
echo '{}' >"$ZYNCORE_CONTROL_FILE"

# --- 1. the split connect -------------------------------------------------------------------
set_prefs proxy_only global
# The failback waits for the lane's 60 s between swaps and for liveness probes 120 s apart.
client_limit=500
start_client
sign_in_and_connect || fail "the shadowsocks node never connected"
expect_page fetch_socks ss-server
[ "$(carried 1 "localhost:$web_port")" -ge 1 ] || fail "the page did not go through the dedicated entry ($e1)"
expect_page fetch_download ss-server
[ "$(carried 2 localhost:80)" -ge 1 ] || fail "localhost:80 did not go through the public entry ($e2)"
[ "$(carried 1 localhost:80)" = 0 ] && [ "$(carried 3)" = 0 ] || fail "the download went through another entry"
[ "$(carried 2 "localhost:$web_port")" = 0 ] || fail "the public entry carried the other page"
echo "split: the page through the dedicated entry, localhost:80 through the public entry"

# --- 2. a blackholed public lane is swapped in place ----------------------------------------
kill "$(cat "$state/ss-entry-2.pid")"
cat >"$ZYNCORE_CONTROL_FILE" <<EOF
{"egress_traffic_tags": {"p2": {"while_dialing": "127.0.0.1:$e2", "upload_bytes_per_read": 4096, "freeze_download": true}}}
EOF
before=$(carried 1 "localhost:$web_port")
# The last good download leaves the 20 s flow window, then 10 s without download while the
# upload grows is a blackhole; the monitor looks every 5 s. Meanwhile the rule's fallback dials
# the dedicated lane for localhost:80, whose flows do not count for p2.
swapped=
for _ in $(seq 30); do
  sleep 3
  if got=$(fetch_download 2>/dev/null) && [ "$got" = "$page ss-server" ] && [ "$(carried 3 localhost:80)" -ge 1 ]; then
    swapped=yes
    break
  fi
done
[ -n "$swapped" ] || fail "the public lane was never swapped to the third entry ($e3)"
expect_page fetch_socks ss-server
[ "$(carried 1 "localhost:$web_port")" -gt "$before" ] || fail "the dedicated entry no longer carries the page"
$drive "$connected" || fail "the client is no longer connected"
echo "swap: localhost:80 comes back through the third entry, the dedicated lane unchanged"

# --- 3. the public lane fails back to the second entry ---------------------------------------
echo '{}' >"$ZYNCORE_CONTROL_FILE"
ss-server -v -c "$state/ss-entry-2.json" >>"$state/ss-entry-2.log" 2>&1 &
echo $! >>"$state/pids"
echo $! >"$state/ss-entry-2.pid"
# The swap restarts the liveness schedule: probes at the first two 30 s health checks after
# it, then at every 4th. A good probe finds the second entry back and plans the failback; the
# first probe at least 60 s after the swap carries it out: at most 180 s after the swap, 300 s
# when load makes one probe inconclusive. A download now and then shows which entry the public
# lane dials (its traffic is not the dedicated lane's, which would skip a probe).
returned=
deadline=$((SECONDS + 330))
while [ "$SECONDS" -lt "$deadline" ]; do
  sleep 10
  before=$(carried 2 localhost:80)
  if got=$(fetch_download 2>/dev/null) && [ "$got" = "$page ss-server" ] && [ "$(carried 2 localhost:80)" -gt "$before" ]; then
    returned=yes
    break
  fi
done
[ -n "$returned" ] || fail "the public lane never failed back to the second entry ($e2)"
third=$(carried 3 localhost:80)
expect_page fetch_download ss-server
[ "$(carried 3 localhost:80)" = "$third" ] || fail "the third entry still carries localhost:80 after the failback"
expect_page fetch_socks ss-server
$drive "$connected" || fail "the client is no longer connected"
echo "failback: localhost:80 goes through the second entry again, in place"
$drive quit
await_exit
