#!/usr/bin/env bash
# transactional_switch_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR [TUNNEL_MODE]
# A node switch of a running session on the transactional core, through the home screen,
# against devservice (with its two umbrine nodes), devcore and Debian's trojan:
#  - connect Umbrine A, whose server does not exist: a fetch through it fails;
#  - hold a flow through the local SOCKS port, switch to Umbrine B while connected: the held
#    flow still echoes (the core was not restarted), trojan dials the next fetch (bytes flow
#    through B), and the intent journal is clean while the selected node is recorded.
# TUNNEL_MODE is proxy_only by default; with tun the session runs on devcore's simulated adapter,
# which the switch must keep (one adapter start in the log).
export DEVSERVICE_UMBRINE_NODES=1
mode=${5:-proxy_only}
. "$(dirname "$0")/connect_session.sh"
# The client's debug log (a local diagnostic session), read back when a step fails.
export VELMORA_DEV_DEBUG_LOG_KEY=${VELMORA_DEV_DEBUG_LOG_KEY:-$(openssl rand -hex 32)}
debug_log() { python3 "$src/tests/e2e/startup_probe.py" log "$XDG_DATA_HOME/Tarnwell/logs/debug.local.log.enc" "$VELMORA_DEV_DEBUG_LOG_KEY" 2>/dev/null || true; }
fail() {
  echo "$*" >&2
  debug_log | grep -E 'KilnCore|Tunnel|Transactional|Egress|egress|Connect' | tail -n 60 >&2
  exit 1
}

journal="$XDG_DATA_HOME/velmora/zyn-rt/transactional-egress"
set_prefs "$mode" global
start_client
$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:home_connect_button:30 \
  click:home_selected_route_surface wait:node_card_3:10 click:node_card_3 "text:home_selected_route_name:Umbrine A:30" \
  "$connected" || fail "Umbrine A, chosen, never connected"
expect_no_page fetch_socks
echo "connected to Umbrine A, whose server is down: the fetch failed"

held="$state/held.out"
rm -f "$state/go"
python3 "$src/tests/e2e/held_flow.py" "$socks_port" "$state/go" >"$held" &
holder=$!
for _ in $(seq 100); do grep -q ready "$held" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$held" || fail "the held flow did not open: $(cat "$held")"

$drive click:home_selected_route_surface wait:node_card_4:10 click:node_card_4 "text:home_selected_route_name:Umbrine B:30" "$connected" \
  || fail "the switch to Umbrine B did not connect"
expect_page fetch_socks trojan
echo "switched to Umbrine B while connected; trojan dialled the page"

touch "$state/go"
wait "$holder" || true
[ "$(tail -n1 "$held")" = "held" ] || fail "the flow held across the switch broke (the core restarted?): $(cat "$held")"
echo "the flow opened before the switch still echoes: no core restart"

[ ! -e "$journal/transactional-egress-intent-v1.json" ] || fail "the intent journal still holds: $(cat "$journal/transactional-egress-intent-v1.json")"
[ -s "$journal/transactional-egress-selected-node-v1.json" ] || fail "no selected-node record after the switch"
echo "the intent journal is clean and the selected node is recorded"

if [ "$mode" = tun ]; then
  starts=$(debug_log | grep -c 'Native desktop TUN started successfully' || true)
  [ "$starts" = 1 ] || fail "the adapter started $starts times; the switch should have kept it"
  debug_log | grep -q 'transactional in-place switch handled targetActivated=true' || fail "the TUN switch did not go in place"
  echo "the TUN adapter started once and the switch went in place"
fi

$drive $toggle "nottext:home_status_title:Connected:30" || fail "the disconnect did not end the connection"
$drive quit
await_exit
