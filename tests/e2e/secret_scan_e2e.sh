#!/usr/bin/env bash
# secret_scan_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# A whole session of a user (sign-in, connect, traffic through the node, a node switch,
# disconnect, quit), then a scan of everything the client wrote (its home with the data,
# configuration, log and runtime folders, its temporary folder) and of its stderr for the
# secrets devservice handed out or was given: the account's password, every session token it
# issued, every session key (raw, base64 or hex) and refresh credential, and both nodes'
# passwords. None may appear in the clear.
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

# The session keys are raw bytes: a scanner of their own looks for them in every form a
# careless write would give them, and for their refresh credentials.
keys="$state/session-keys.json"
curl -sS --max-time 10 "http://127.0.0.1:$control_port/control/keys" >"$keys" || fail "the session keys could not be read from devservice"
key_report="$state/session-key-scan.txt"
python3 - "$keys" "$home" "$state/client.log" >"$key_report" <<'PY' || fail "the session key scan failed: $(cat "$key_report")"
import base64, json, os, sys
keys = json.load(open(sys.argv[1]))
if not keys:
    sys.exit("devservice issued no session key")
forms = []
for k in keys:
    raw = base64.b64decode(k["aes_key"])
    if len(raw) < 16:
        sys.exit("a session key shorter than 16 bytes cannot be scanned for")
    forms += [raw, base64.b64encode(raw), base64.urlsafe_b64encode(raw).rstrip(b"="), raw.hex().encode(), raw.hex().upper().encode()]
    if k.get("refresh_credential"):
        forms.append(k["refresh_credential"].encode())
# The scanner finds a key where one is.
if not any(f in open(sys.argv[1], "rb").read() for f in forms):
    sys.exit("the scanner does not find a key in devservice's own list")
paths = [sys.argv[3]] + [os.path.join(d, f) for d, _, fs in os.walk(sys.argv[2]) for f in fs]
print(len(keys))
for p in paths:
    try:
        data = open(p, "rb").read()
    except OSError:
        continue
    if any(f in data for f in forms):
        print(p)
PY
key_count=$(head -n 1 "$key_report")
[ "$(wc -l <"$key_report")" -eq 1 ] || fail "a session key or refresh credential in the clear in: $(tail -n +2 "$key_report")"

# The scan finds a secret where one is: devservice's own node configuration holds one.
grep -q -a -F -f "$secrets" "$state/ss-server.json" || fail "the scan does not find a secret in ss-server.json"
found=$(grep -r -l -a -F -f "$secrets" "$home" "$state/client.log" 2>/dev/null || true)
[ -z "$found" ] || fail "a secret in the clear in: $found"
files=$(find "$home" -type f | wc -l)
[ "$files" -gt 0 ] || fail "the client wrote nothing to scan"
echo "secret scan: none of $(wc -l <"$secrets") secrets and $key_count session keys in $files files or on stderr"
