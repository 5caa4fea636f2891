#!/usr/bin/env bash
# entry_lanes_tun_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The lanes of a split entry pool in TUN mode, against devservice, devcore's simulated adapter
# and Debian's ss-server: the shadowsocks node's pool has a dedicated entry (the first) and two
# public ones, the second on 127.0.0.1 and the third on 127.0.0.3; the download rule sends
# localhost:80 to the public lane. devcore refuses a lane swap to a server its adapter does not
# bypass, as a real tunnel would loop it.
#  1. the TUN connect goes split: the adapter bypasses the public lane's server, the page goes
#     through the dedicated entry and localhost:80 through the second;
#  2. with the second entry stopped and devcore reporting the public lane blackholed, the lane
#     monitor brings 127.0.0.3 into the adapter's bypass and then swaps the lane to the third
#     entry in place;
#  3. a pool whose public member is a host name cannot leave the tunnel: the next connect stays
#     unsplit, records "disabled_tun_bypass", and the dedicated entry carries localhost:80 too.
. "$(dirname "$0")/connect_session.sh"

# The client's debug log (a local diagnostic session), read back for the lane records.
export VELMORA_DEV_DEBUG_LOG_KEY=${VELMORA_DEV_DEBUG_LOG_KEY:-$(openssl rand -hex 32)}
debug_log() { python3 "$src/tests/e2e/startup_probe.py" log "$XDG_DATA_HOME/Tarnwell/logs/debug.local.log.enc" "$VELMORA_DEV_DEBUG_LOG_KEY" 2>/dev/null || true; }
fail() {
  echo "$*" >&2
  debug_log | grep -E 'KilnCore|EntryLanes|EntryPool|ZynCore' | grep -v 'Kernel capabilities' | tail -n 80 >&2
  [ -f "$state/client.log" ] && tail -n 40 "$state/client.log" >&2
  exit 1
}

control_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["control"])' "$state/ports.json")
ctl() { curl -sS --max-time 10 -X "$1" "http://127.0.0.1:$control_port$2" -H 'Content-Type: application/json' ${3:+-d "$3"}; }
port_of() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$state/ports.json" "$1"; }
entry_port() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["shadowsocks_entries"][int(sys.argv[2]) - 1])' "$state/ports.json" "$1"; }
# Connections an entry's ss-server has carried to a target ("connect to TARGET"), any target
# without one.
carried() { grep -c "connect to ${2:-}" "$state/ss-entry-$1.log" 2>/dev/null || true; }
# devcore keeps this marker of its adapter's bypass routes while the adapter is up.
tun_marker() { find "$home" -name tun-bypass-routes.json -print -quit 2>/dev/null; }
bypassed() {
  local marker
  marker=$(tun_marker)
  [ -n "$marker" ] && python3 -c 'import json, sys; sys.exit(sys.argv[2] not in json.load(open(sys.argv[1])))' "$marker" "$1"
}

[ -f "$state/ss-entry-3.pid" ] || { echo "ss-server is not installed: no entries to test" >&2; exit 1; }
e1=$(entry_port 1) e2=$(entry_port 2) e3=$(entry_port 3) origin=$(port_of shadowsocks)
# The third entry's ss-server moves to 127.0.0.3 (any 127/8 address is this host's).
kill "$(cat "$state/ss-entry-3.pid")"
python3 - "$state/ss-entry-3.json" "$state/ss-entry-3-moved.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["server"] = "127.0.0.3"
json.dump(config, open(sys.argv[2], "w"))
PY
ss-server -v -c "$state/ss-entry-3-moved.json" >>"$state/ss-entry-3.log" 2>&1 &
echo $! >>"$state/pids"
echo $! >"$state/ss-entry-3.pid"

# pool_document PUBLIC_ADDRESS...: the pool of the first entry (dedicated) and the public
# entries given as address:port, with the download rule.
pool_document() {
  python3 - "$origin" "$e1" "$@" <<'PY'
import json, sys
origin, e1, public = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
entries = [{"addr": "127.0.0.1", "port": e1, "priority": 20}]
members = [{"a": "127.0.0.1", "p": e1, "l": "ded"}]
for i, item in enumerate(public):
    addr, port = item.rsplit(":", 1)
    entries.append({"addr": addr, "port": int(port), "priority": 10 - i})
    members.append({"a": addr, "p": int(port), "l": "pub"})
print(json.dumps({
    "pools": {"pool-ss": entries},
    "hosts": {"127.0.0.1:%d" % origin: "pool-ss"},
    "lanes": {
        "v": 1,
        "types": [{"id": "ded", "kind": "dedicated", "fallback": "pub"}, {"id": "pub", "kind": "public", "fallback": "ded"}],
        "unlabelled": "ded",
        "download_rules": [{"domain": "localhost", "match_kind": "exact", "ports": [80]}],
        "members": {"pool-ss": members}}}))
PY
}
ctl POST /control/entry-pool "$(pool_document "127.0.0.1:$e2" "127.0.0.3:$e3")" >/dev/null || fail "devservice took no entry pool"
# The core's control file, read on every call: empty until part 2 scripts the blackhole.
export ZYNCORE_CONTROL_FILE="$state/core-control.json"
echo '{}' >"$ZYNCORE_CONTROL_FILE"

# The download rule's page: the lanes document allows only ports 80 and 443.
python3 "$src/tests/e2e/caller_page.py" "$state/download.port" "$page" 80 &
echo $! >>"$state/pids"
for _ in $(seq 100); do [ -f "$state/download.port" ] && break; sleep 0.1; done
[ -f "$state/download.port" ] || fail "no page on port 80 (the test needs to bind it)"
fetch_download() { curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$socks_port" "http://localhost/"; }

# --- 1. the split TUN connect ---------------------------------------------------------------
set_prefs tun global
client_limit=380
start_client
sign_in_and_connect || fail "the TUN connect never showed Connected"
for _ in $(seq 50); do [ -n "$(tun_marker)" ] && break; sleep 0.2; done
bypassed 127.0.0.1 || fail "the adapter does not bypass the entries' server: $(cat "$(tun_marker)" 2>/dev/null)"
bypassed 127.0.0.3 && fail "the adapter bypasses the third entry before any lane uses it"
debug_log | grep -q '\[EntryLanes\] split_on pool=pool-ss' || fail "the TUN connect did not split"
expect_page fetch_socks ss-server
[ "$(carried 1 "localhost:$web_port")" -ge 1 ] || fail "the page did not go through the dedicated entry ($e1)"
expect_page fetch_download ss-server
[ "$(carried 2 localhost:80)" -ge 1 ] || fail "localhost:80 did not go through the public entry ($e2)"
[ "$(carried 1 localhost:80)" = 0 ] && [ "$(carried 3)" = 0 ] || fail "the download went through another entry"
echo "split in TUN mode: the page through the dedicated entry, localhost:80 through the public entry"

# --- 2. the swap to 127.0.0.3 brings it into the bypass first -------------------------------
kill "$(cat "$state/ss-entry-2.pid")"
cat >"$ZYNCORE_CONTROL_FILE" <<EOF
{"egress_traffic_tags": {"p2": {"while_dialing": "127.0.0.1:$e2", "upload_bytes_per_read": 4096, "freeze_download": true}}}
EOF
swapped=
for _ in $(seq 30); do
  sleep 3
  if got=$(fetch_download 2>/dev/null) && [ "$got" = "$page ss-server" ] && [ "$(carried 3 localhost:80)" -ge 1 ]; then
    swapped=yes
    break
  fi
done
[ -n "$swapped" ] || fail "the public lane was never swapped to the third entry (127.0.0.3:$e3)"
bypassed 127.0.0.3 || fail "the adapter does not bypass the third entry's server after the swap"
log=$(debug_log)
grep -q '\[EntryLanes\] lane_swap_ok pool=pool-ss' <<<"$log" || fail "no lane_swap_ok was recorded"
grep -q 'lane_swap_rejected' <<<"$log" && fail "devcore refused a lane swap (its server was not bypassed first)"
reconciled=$(grep -n 'Bypass reconcile (lane_swap)' <<<"$log" | head -n 1 | cut -d: -f1)
swap_ok=$(grep -n '\[EntryLanes\] lane_swap_ok' <<<"$log" | head -n 1 | cut -d: -f1)
[ -n "$reconciled" ] && [ "$reconciled" -lt "$swap_ok" ] || fail "the lane swap's bypass reconcile did not come before the swap"
expect_page fetch_socks ss-server
$drive "$connected" || fail "the client is no longer connected"
echo "swap: 127.0.0.3 joined the adapter's bypass, then localhost:80 went through the third entry"

# --- 3. a public member that cannot bypass the tunnel -----------------------------------------
$drive $toggle "nottext:home_status_title:Connected:30" || fail "the disconnect did not end the connection"
echo '{}' >"$ZYNCORE_CONTROL_FILE"
ctl POST /control/entry-pool "$(pool_document "localhost:$e3")" >/dev/null || fail "devservice took no second entry pool"
before=$(debug_log | grep -c '\[EntryLanes\] disabled_tun_bypass pool=pool-ss' || true)
carried_before=$(carried 1 localhost:80)
$drive $toggle "$connected" || fail "the second TUN connect never showed Connected"
[ "$(debug_log | grep -c '\[EntryLanes\] disabled_tun_bypass pool=pool-ss' || true)" -gt "$before" ] \
  || fail "the connect with a host-name public member recorded no disabled_tun_bypass"
expect_page fetch_download ss-server
[ "$(carried 1 localhost:80)" -gt "$carried_before" ] || fail "localhost:80 did not go through the dedicated entry of the unsplit session"
echo "a host-name public member: the TUN session stays unsplit with disabled_tun_bypass"
$drive quit
await_exit
