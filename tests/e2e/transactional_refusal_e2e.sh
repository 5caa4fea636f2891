#!/usr/bin/env bash
# transactional_refusal_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The intent journal's directory is a symbolic link: the journal refuses it, the transactional
# switch stays closed, and the client still switches node by restarting the core: connected to
# Umbrine A, the switch to Umbrine B connects, trojan dials the next fetch, and nothing was
# written through the link.
export DEVSERVICE_UMBRINE_NODES=1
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
elsewhere="$state/elsewhere"
mkdir -p "$(dirname "$journal")" "$elsewhere"
ln -s "$elsewhere" "$journal"

set_prefs proxy_only global
start_client
$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:home_connect_button:30 \
  click:home_selected_route_surface wait:node_card_3:10 click:node_card_3 "text:home_selected_route_name:Umbrine A:30" \
  "$connected" || fail "Umbrine A, chosen, never connected"
$drive click:home_selected_route_surface wait:node_card_4:10 click:node_card_4 "text:home_selected_route_name:Umbrine B:30" "$connected" \
  || fail "the switch to Umbrine B did not connect"
expect_page fetch_socks trojan
echo "with the journal directory a symbolic link, the switch to Umbrine B connected; trojan dialled the page"
[ -z "$(ls -A "$elsewhere")" ] || fail "the journal wrote through the symbolic link: $(ls -A "$elsewhere")"
[ -L "$journal" ] || fail "the symbolic link was replaced"
echo "nothing was written through the link"
echo "the client's log on the transactional path:"
debug_log | grep -E 'reparse point|Transactional|transactional|Connect gate' | cut -d' ' -f2- | grep -v 'Kernel capabilities' | head -n 8
$drive $toggle "nottext:home_status_title:Connected:30" || fail "the disconnect did not end the connection"
$drive quit
await_exit
