#!/usr/bin/env bash
# bundles_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The service's remote kill switch through the running client, against devservice and devcore:
#  1. signed in and connected, devservice engages a kill switch for the demo account; the next
#     connect's fetch brings it: the notice covers the window, the SOCKS and HTTP ports stop
#     carrying traffic and a connect (the tray's, as the notice takes every click of the
#     window) is refused with the kill switch's text; with no tray on this desktop, closing
#     the window quits the client;
#  2. after a restart the switch is engaged before the service has answered (the confirmed
#     journal), and a connect is still refused; devservice then releases it (publishing the
#     release bundle): the loop's next fetch takes the notice away while the client runs, and
#     the connect works again;
#  3. the other restart order: a switch engaged while the client is not running reaches it with
#     the sign-in's fetch (the journal holds nothing) and covers the window at once;
#  4. released while the client is not running: the journal engages the restarted client, the
#     sign-in's fetch carries the service's clear, the notice goes and bytes flow again.
# The notice leaves no way to the logout while engaged; what a logout keeps is shown by the
# fetcher's own tests.
. "$(dirname "$0")/connect_session.sh"

ctl() {
  python3 -c 'import json, sys, urllib.request
port = json.load(open(sys.argv[1]))["control"]
data = sys.argv[4].encode() if len(sys.argv) > 4 else None
request = urllib.request.Request(f"http://127.0.0.1:{port}{sys.argv[3]}", data=data, method=sys.argv[2],
                                 headers={"Content-Type": "application/json"})
print(urllib.request.urlopen(request, timeout=10).read().decode())' "$state/ports.json" "$@"
}
account=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["account"]["user_id"])' "$state/demo.json")
# The fetches devservice has answered or holds.
fetches() { ctl GET /control/bundles | python3 -c 'import json, sys; print(json.load(sys.stdin)["requests"])'; }
replies() { ctl GET /control/bundles | python3 -c 'import json, sys; print(json.load(sys.stdin)["replied"])'; }
refusal="Please wait or contact support (abuse)."
# One run waits out the fetch loop's 300 s.
client_limit=600
notice=kill_switch_banner_card

# --- 1. engaged while connected -------------------------------------------------------------
set_prefs proxy_only
start_client
sign_in_and_connect || fail "the shadowsocks node never connected"
expect_page fetch_socks
ctl POST /control/bundles/kill_switch \
  "{\"engaged\": true, \"scope\": \"user\", \"scope_value\": \"$account\", \"switch_id\": \"ks-e2e\", \"reason_code\": \"abuse\"}" >/dev/null
# A connect ends with a fetch: reconnecting brings the switch, which drops that connection.
# The button takes no tap while it disconnects: the second tap waits for the end of it.
$drive $toggle "text:home_status_title:Disconnected:30" $toggle \
  "wait:$notice:60" "text:kill_switch_banner_body:Unusual account activity:10" "nottext:home_status_title:Connected:30" \
  || fail "the kill switch did not cover the window and drop the connection"
sleep 1
expect_no_page fetch_socks
expect_no_page fetch_http
$drive trigger:tray_connect "text:home_status_message:$refusal:30" || fail "the connect was not refused with the kill switch's text"
expect_no_page fetch_socks
# No tray here: the close button of the window is the only way out, and it quits.
$drive click:caption_close
await_exit
echo "engaged: the notice covers the window, the ports carry nothing, the connect is refused, closing the window quits"

# --- 2. restart: engaged before the service answers ---------------------------------------
ctl POST /control/bundles/fault '{"delay_next_ms": 20000}' >/dev/null
replied=$(replies)
start_client
$drive wait:root_shell:60 "wait:$notice:15" || fail "the restarted client was not engaged"
[ "$(replies)" = "$replied" ] || fail "the service had answered a fetch before the notice"
$drive trigger:tray_connect "text:home_status_message:$refusal:30" || fail "the restarted client did not refuse the connect"
expect_no_page fetch_socks
echo "restart: engaged from the confirmed journal while the service's reply was still held back"

# --- 2b. released while running ------------------------------------------------------------
# The release comes with the loop's next fetch: the retry of the held one when the client gave up
# waiting for it, else the periodic one 300 s after its answer.
for _ in $(seq 200); do [ "$(replies)" -gt "$replied" ] && break; sleep 0.2; done
[ "$(replies)" -gt "$replied" ] || fail "the held fetch was never answered"
ctl POST /control/bundles/kill_switch "{\"engaged\": false, \"scope\": \"user\", \"scope_value\": \"$account\", \"switch_id\": \"ks-e2e\"}" >/dev/null
requests=$(fetches)
$drive "gone:$notice:400" || fail "the released kill switch kept the notice up"
[ "$(fetches)" -gt "$requests" ] || fail "the notice went without a fetch"
$drive wait:home_connect_button:30 $toggle "$connected" || fail "the released client did not connect"
expect_page fetch_socks
echo "released while running: the next fetch took the notice away and the connect works"
$drive quit
await_exit

# --- 3. engaged while the client is not running --------------------------------------------
ctl POST /control/bundles/kill_switch \
  "{\"engaged\": true, \"scope\": \"user\", \"scope_value\": \"$account\", \"switch_id\": \"ks-e2e-2\", \"reason_code\": \"abuse\"}" >/dev/null
replied=$(replies)
start_client
$drive wait:root_shell:60 "wait:$notice:60" "text:kill_switch_banner_switch_id:ks-e2e-2:10" \
  || fail "the switch engaged while the client was not running never covered the window"
[ "$(replies)" -gt "$replied" ] || fail "the notice came before the service's answer, with nothing in the journal"
$drive trigger:tray_connect "text:home_status_message:$refusal:30" || fail "the connect was not refused"
echo "engaged while not running: the sign-in's fetch brought the switch and the notice"
$drive quit
await_exit

# --- 4. released while the client is not running -------------------------------------------
ctl POST /control/bundles/kill_switch "{\"engaged\": false, \"scope\": \"user\", \"scope_value\": \"$account\", \"switch_id\": \"ks-e2e-2\"}" >/dev/null
requests=$(fetches)
start_client
# The sign-in's first fetch carries the service's clear.
for _ in $(seq 300); do [ "$(fetches)" -gt "$requests" ] && break; sleep 0.2; done
[ "$(fetches)" -gt "$requests" ] || fail "the signed-in client never fetched its bundles"
$drive wait:root_shell:60 "gone:$notice:60" wait:home_connect_button:30 $toggle "$connected" \
  || fail "the cleared kill switch still held the client"
expect_page fetch_socks
expect_page fetch_http
echo "cleared: the notice went and the bytes flow again"
$drive quit
await_exit
