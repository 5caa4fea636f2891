#!/usr/bin/env bash
# entry_pool_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The entry pool of the running client, against devservice, devcore and Debian's ss-server:
# devservice serves the shadowsocks node with a pool of three entries (priorities 20, 10 and
# 5), each its own ss-server.
#  1. the connect goes through the first entry and a fetch through the SOCKS port works;
#  2. with the first entry's ss-server stopped, the lost tunnel moves the node to the second
#     entry and the fetch works again;
#  3. with the first entry back, the client fails back to it (the service's failback policy
#     is one success, no dwell, 1 s backoff);
#  4. the entry network panel on the tools page: the recheck through the tunnel asks to
#     disconnect first; disconnected it finds the entry points still suitable; a service that
#     sees the network outside mainland China shows the hint, which "Got it" dismisses; the
#     recheck's refresh hands devservice the queued report of the first entry's failure.
. "$(dirname "$0")/connect_session.sh"

control_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["control"])' "$state/ports.json")
ctl() { curl -sS --max-time 10 -X "$1" "http://127.0.0.1:$control_port$2" -H 'Content-Type: application/json' ${3:+-d "$3"}; }
entry_port() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["shadowsocks_entries"][int(sys.argv[2]) - 1])' "$state/ports.json" "$1"; }
# Connections an entry's ss-server has carried so far.
carried() { grep -c "connect to" "$state/ss-entry-$1.log" 2>/dev/null || true; }
# Connections an entry's ss-server has accepted so far, probes among them.
reached() { grep -c "new connection from client" "$state/ss-entry-$1.log" 2>/dev/null || true; }
# Tries a fetch through the SOCKS port every $3 seconds (1 by default), up to $2 tries, until
# one works and entry $1 carried it. The tries are spaced: a tunnel that carries traffic skips
# its liveness probe, and the probes are what notice a dead or a returned entry.
await_fetch_through() {
  local entry=$1 tries=$2 pause=${3:-1} before
  for _ in $(seq "$tries"); do
    before=$(carried "$entry")
    if got=$(fetch_socks 2>/dev/null) && [[ "$got" == "$page "* ]] && [ "$(carried "$entry")" -gt "$before" ]; then
      return 0
    fi
    sleep "$pause"
  done
  return 1
}

[ -f "$state/ss-entry-1.pid" ] || { echo "ss-server is not installed: no entries to test" >&2; exit 1; }
ctl POST /control/entry-pool '{"probe": {"backoff_ms": [1000], "failback_successes": 1, "dwell_ms": 0}}' >/dev/null \
  || fail "devservice took no failback policy"

# --- 1. the best entry --------------------------------------------------------------------
# Global mode: the node dials every name, so the page goes through the entry.
set_prefs proxy_only global
# Failover and failback wait for liveness probes 30 s apart: the client runs longer than usual.
client_limit=420
start_client
sign_in_and_connect || fail "the shadowsocks node never connected"
await_fetch_through 1 20 || fail "the fetch did not go through the first entry ($(entry_port 1))"
[ "$(carried 2)" = 0 ] && [ "$(carried 3)" = 0 ] || fail "the other entries carried traffic"
echo "connected through the first entry (priority 20); the page came through the SOCKS port"

# --- 2. failover ------------------------------------------------------------------------
kill "$(cat "$state/ss-entry-1.pid")"
# Three failed liveness probes, 30 s apart, end the tunnel; the recovery dials the next entry.
await_fetch_through 2 45 5 || fail "the client never moved to the second entry"
echo "failover: the second entry carries the fetch"

# --- 3. failback ------------------------------------------------------------------------
ss-server -v -c "$state/ss-entry-1.json" >>"$state/ss-entry-1.log" 2>&1 &
echo $! >>"$state/pids"
echo $! >"$state/ss-entry-1.pid"
# No traffic now: the next good liveness probe (30 s) probes the first entry, which answers,
# and the client reconnects through it.
probed=$(reached 1)
for _ in $(seq 90); do
  [ "$(reached 1)" -gt "$probed" ] && break
  sleep 1
done
[ "$(reached 1)" -gt "$probed" ] || fail "the first entry was never probed again"
await_fetch_through 1 12 5 || fail "the client never failed back to the first entry"
second=$(carried 2)
await_fetch_through 1 3 || fail "a fetch after the failback did not go through the first entry"
[ "$(carried 2)" = "$second" ] || fail "the second entry still carries traffic after the failback"
echo "failback: the first entry carries the fetch again"

# --- 4. the entry network panel -----------------------------------------------------------
open_tools="click:sidebar_settings wait:settings_tools_row:10 click:settings_tools_row wait:tools_page:10"
$drive $open_tools wait:entry_network_recheck:10 "text:entry_network_status:refresh your entry point selection:5" \
  click:entry_network_recheck "text:entry_network_result:Disconnect before checking your network again:20" \
  || fail "the recheck through the tunnel did not ask to disconnect"
$drive click:subpage_back_button click:sidebar_nav_connect wait:home_connect_button:10 $toggle "nottext:home_status_title:Connected:30" \
  || fail "the disconnect did not end the connection"
$drive $open_tools click:entry_network_recheck "text:entry_network_result:Your current entry points are still suitable:20" \
  || fail "the recheck while disconnected did not confirm the entry points"
# The queued reports go out with the next refresh: the recheck's.
reports=$(ctl GET /control/entry-probes)
python3 - "$reports" "$(entry_port 1)" <<'PY' || fail "devservice has no failure report of the first entry: $reports"
import json, sys
reports, port = json.loads(sys.argv[1])["reports"], int(sys.argv[2])
failed = [r for r in reports if r.get("port") == port and r.get("success") is False and r.get("selected") is True]
sys.exit(0 if failed and failed[0]["pool_id"] == "pool-ss" else 1)
PY
echo "devservice heard of the first entry's failure with the recheck's refresh"
ctl POST /control/entry-pool \
  '{"network": {"policy_enabled": true, "source_region": "non_mainland_cn", "observation": "fresh", "hint_key": "outside_cn"}}' >/dev/null
$drive click:entry_network_recheck "text:entry_network_status:appears to be outside mainland China:20" wait:entry_network_dismiss:5 \
  click:entry_network_dismiss "text:entry_network_status:refresh your entry point selection:10" gone:entry_network_result:10 \
  || fail "the hint was not shown or not dismissed"
echo "panel: own-tunnel advice, still suitable, the hint and its dismissal"
$drive quit
await_exit
