#!/usr/bin/env bash
# main_thread_stall_bench.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR [NODES...]
# How long the running client's main thread stays away from its event loop while a large
# subscription arrives (Xvfb, devservice with NODES generated nodes after its two demo nodes,
# 5000 and 25000 by default, devcore, a private bus). From outside: event_loop_probe.py asks the
# client's UI driver a question every 2 ms, and each answer's round trip is how long the main
# thread did not look. Per count, two phases: the sign-in (from the click until the node picker
# lists every node) and a refresh of the nodes from the picker (its 10 s after the tap). Each
# line gives the longest round trip, the number over 16 ms and their sum, and the client's RSS
# at the end of the phase.
. "$1/tests/e2e/connect_session.sh"
shift 4
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(5000 25000)

now_ms() { date +%s%3N; }
ctl() {
  python3 -c 'import json, sys, urllib.request
port = json.load(open(sys.argv[1]))["control"]
request = urllib.request.Request(f"http://127.0.0.1:{port}{sys.argv[3]}", data=sys.argv[4].encode(), method=sys.argv[2],
                                 headers={"Content-Type": "application/json"})
urllib.request.urlopen(request, timeout=10).read()' "$state/ports.json" "$@"
}
# phase NAME FROM_MS TO_MS: the probe's round trips that ended in that stretch.
phase() {
  local pid rss
  pid=$(client_pid) && rss=$(awk '$1 == "VmRSS:" {printf "%.1f", $2 / 1024}' "/proc/$pid/status")
  awk -v from="$2" -v to="$3" -v name="$1" -v rss="${rss:-?}" '
    $1 >= from && $1 <= to {if ($2 > worst) worst = $2; if ($2 > 16) {over++; sum += $2}}
    END {printf "%s: longest %.1f ms, %d over 16 ms (%.0f ms in all), RSS %s MiB\n", name, worst, over, sum, rss}' "$state/probe.txt"
}

for nodes in "${counts[@]}"; do
  rm -rf "$home/data/velmora" "$home/config/velmora" "$state/stop-probe" "$state/probe.txt"
  ctl POST /control/subscription "{\"extra_nodes\": $nodes}" || fail "devservice refused the generated nodes"
  set_prefs proxy_only
  start_client
  $drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo >/dev/null \
    || fail "the sign-in screen did not show"
  python3 "$src/bench/runner/event_loop_probe.py" "$home/ui.sock" "$state/probe.txt" &
  probe=$!
  sleep 2
  from=$(now_ms)
  $drive click:auth_submit_button wait:root_shell:60 wait:home_connect_button:60 click:home_selected_route_surface \
    "text:node_picker_subtitle:$((nodes + 2)) :180" >/dev/null || fail "the node list does not hold $((nodes + 2)) nodes"
  phase "$nodes nodes, sign-in" "$from" "$(now_ms)"
  sleep 2
  from=$(now_ms)
  $drive click:node_picker_action_refresh_nodes >/dev/null || fail "the picker has no refresh"
  sleep 10
  phase "$nodes nodes, refresh" "$from" "$(now_ms)"
  touch "$state/stop-probe"
  wait "$probe" || true
  $drive quit >/dev/null
  await_exit
done
