#!/usr/bin/env bash
# secret_scan_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# A whole session of a user (sign-in, connect, traffic through the node, a node switch,
# disconnect, quit), then a scan of everything the client wrote (its home with the data,
# configuration, log and runtime folders, its temporary folder) and of its stderr for the
# secrets devservice handed out or was given: the account's password, every session token it
# issued, and both nodes' passwords. None may appear in the clear.
. "$(dirname "$0")/connect_session.sh"

export TMPDIR="$home/tmp"
mkdir -p "$TMPDIR"
control_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["control"])' "$state/ports.json")

set_prefs proxy_only global
start_client
sign_in_and_connect || fail "the shadowsocks node never connected"
expect_page fetch_socks ss-server
expect_page fetch_http ss-server
$drive click:home_selected_route_surface wait:node_card_2:10 click:node_card_2 text:home_selected_route_name:Trojan:30 "$connected" \
  || fail "the switch to the trojan node did not connect"
expect_page fetch_socks trojan
$drive $toggle "text:home_status_title:Disconnected:30" || fail "the disconnect failed"
$drive quit
await_exit

# The secrets, one a line.
secrets="$state/secrets.txt"
curl -sS --max-time 10 "http://127.0.0.1:$control_port/control/sessions" | python3 -c '
import json, sys
sessions = json.load(sys.stdin)
if not sessions:
    sys.exit("devservice issued no session")
for s in sessions:
    print(s["session_token"])' >"$secrets" || fail "the session tokens could not be read from devservice"
python3 - "$state" >>"$secrets" <<'PY' || fail "the node passwords could not be read"
import json, sys
state = sys.argv[1]
print(json.load(open(f"{state}/ss-server.json"))["password"])
for password in json.load(open(f"{state}/trojan.json"))["password"]:
    print(password)
PY
echo "velmora-demo" >>"$secrets"
[ "$(wc -l <"$secrets")" -ge 4 ] || fail "fewer secrets than expected: $(cat "$secrets")"
while read -r secret; do
  [ ${#secret} -ge 8 ] || fail "a secret shorter than 8 characters cannot be scanned for: $secret"
done <"$secrets"

# The scan finds a secret where one is: devservice's own node configuration holds one.
grep -q -a -F -f "$secrets" "$state/ss-server.json" || fail "the scan does not find a secret in ss-server.json"
found=$(grep -r -l -a -F -f "$secrets" "$home" "$state/client.log" 2>/dev/null || true)
[ -z "$found" ] || fail "a secret in the clear in: $found"
files=$(find "$home" -type f | wc -l)
[ "$files" -gt 0 ] || fail "the client wrote nothing to scan"
echo "secret scan: none of $(wc -l <"$secrets") secrets in $files files or on stderr"
