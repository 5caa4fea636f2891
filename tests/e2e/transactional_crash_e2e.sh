#!/usr/bin/env bash
# transactional_crash_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR [TRIALS] [TUNNEL_MODE]
# Crash trials of the transactional node switch: connected to Umbrine A, the switch to Umbrine B
# is cut by devcore's control file, which ends the client as kill -9 would at one phase:
#   after pending (before the arm), after armed (before the switch), after the switch (before
#   its reply), before the acknowledgement. The next start recovers: the intent journal is
#   empty again and the last used node is A where the core had not committed the switch
#   (ready, discardedPrepared) and B where it had (replayedCommitted). TRIALS per phase
#   (5 by default); prints "restored R of N". TUNNEL_MODE is proxy_only by default, or tun
#   (devcore's simulated adapter).
export DEVSERVICE_UMBRINE_NODES=1
trials=${5:-5}
mode=${6:-proxy_only}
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
export ZYNCORE_CONTROL_FILE="$state/control.json"
echo '{}' >"$ZYNCORE_CONTROL_FILE"
last_used() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("settings_last_used_node", ""))' "$prefs"; }

set_prefs "$mode" global
start_client
$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:home_connect_button:30 || fail "the sign-in failed"
$drive quit
await_exit

restored=0
total=0
for phase in "arm before A" "switch before A" "switch after B" "ack before B"; do
  set -- $phase
  export_name=$1 when=$2 expected=$3
  for trial in $(seq "$trials"); do
    total=$((total + 1))
    echo '{}' >"$ZYNCORE_CONTROL_FILE"
    start_client
    $drive wait:root_shell:60 wait:home_connect_button:30 \
      click:home_selected_route_surface wait:node_card_3:10 click:node_card_3 "text:home_selected_route_name:Umbrine A:30" \
      "$connected" || fail "trial $total: Umbrine A, chosen, never connected"
    echo "{\"exports\":{\"zyn_transactional_egress_$export_name\":{\"kill\":\"$when\"}}}" >"$ZYNCORE_CONTROL_FILE"
    $drive click:home_selected_route_surface wait:node_card_4:10 click:node_card_4 >/dev/null 2>&1 || true
    # The client ends at the scripted phase.
    wait "$client" 2>/dev/null || true
    client=
    echo '{}' >"$ZYNCORE_CONTROL_FILE"
    start_client
    $drive wait:root_shell:60 wait:home_connect_button:30 || fail "trial $total: the client did not come back"
    # The restoration runs during the start; wait until the journal is clean.
    clean=
    for _ in $(seq 100); do
      [ ! -e "$journal/transactional-egress-intent-v1.json" ] && clean=1 && break
      sleep 0.2
    done
    got=$(last_used)
    if [ -n "$clean" ] && [ "$got" = "Umbrine $expected" ]; then
      restored=$((restored + 1))
    else
      echo "trial $total ($export_name $when): journal clean=${clean:-no}, last used node \"$got\", expected Umbrine $expected" >&2
    fi
    $drive quit
    await_exit
  done
  echo "phase $export_name/$when: done"
done
echo "restored $restored of $total"
[ "$restored" = "$total" ] || fail "restored $restored of $total"
