#!/usr/bin/env bash
# chain_proxy_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The chain proxy in the running client, against devservice, devcore and ss-server: a share
# link of a shadowsocks server of the user's own (here the demo's ss-server itself) imported in
# the chain proxy dialog of the settings page and chosen as the exit; the next connect carries
# a page through the service's node and then that exit (a hop of the node dials the exit's
# address); after "Disable chain proxy" and a reconnect, the node carries it alone.
. "$(dirname "$0")/connect_session.sh"

[ -f "$state/ss-server.json" ] && command -v ss-server >/dev/null || { echo "ss-server is not installed" >&2; exit 1; }
read -r exit_link exit_port < <(python3 -c '
import json, sys
c = json.load(open(sys.argv[1]))
print("ss://%s:%s@127.0.0.1:%d#Loopback%%20exit" % (c["method"], c["password"], c["server_port"]), c["server_port"])' "$state/ss-server.json")
# How often an ss-server of the demo dialled the exit's own address: only a chained hop does.
exit_dials() { cat "$state"/ss-*.log 2>/dev/null | grep -c "connect to 127.0.0.1:$exit_port" || true; }

set_prefs proxy_only global
start_client
$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:home_connect_button:30 text:home_selected_route_name:Shadowsocks:30 \
  || fail "the demo account did not sign in"

$drive click:sidebar_settings wait:settings_page:10 wait:settings_chain_proxy_row:30 click:settings_chain_proxy_row \
  wait:chain_proxy_dialog:10 wait:chain_proxy_empty_state:30 "type:chain_proxy_import_field:$exit_link" click:chain_proxy_import \
  wait:chain_proxy_row_0:30 "text:chain_proxy_node_count:1 node:5" click:chain_proxy_row_0 gone:chain_proxy_dialog:10 \
  || fail "the chain proxy dialog did not take the personal exit"

before=$(exit_dials)
$drive click:sidebar_nav_connect wait:home_connect_button:10 $toggle "$connected" || fail "the connect with a chain exit failed"
expect_page fetch_socks
after=$(exit_dials)
[ "$after" -gt "$before" ] || fail "no hop dialled the personal exit at 127.0.0.1:$exit_port: the chain was not used"
echo "chain proxy: the page went through the service's node and then the personal exit"

$drive $toggle "nottext:home_status_title:Connected:30" click:sidebar_settings wait:settings_chain_proxy_row:10 \
  click:settings_chain_proxy_row wait:chain_proxy_disable:30 click:chain_proxy_disable gone:chain_proxy_dialog:10 \
  || fail "the chain proxy could not be turned off"
$drive click:sidebar_nav_connect wait:home_connect_button:10 $toggle "$connected" || fail "the connect without the chain failed"
before=$(exit_dials)
expect_page fetch_socks
[ "$(exit_dials)" = "$before" ] || fail "the personal exit was still dialled after the chain proxy was turned off"
echo "chain proxy off: the node carries the page alone"

$drive $toggle "nottext:home_status_title:Connected:30" quit
await_exit
