#!/usr/bin/env bash
# node_switch_bench.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR [ROUNDS]
# A node switch inside one split entry pool (tests/e2e/lane_switch_session.sh) in place against
# the same switch by restart, in one run of the client. Two steady streams of small requests
# (64 bytes, bench/connection/request_stream.py) run through the SOCKS port from 1 s before each
# switch until 2 s after it was handled: one to the page by name, which goes through the
# dedicated lane (the one the switch changes), one to localhost:80, which the download rule
# sends through the public lane (the same for both nodes). A stream's gap is its longest time
# without a completed request. ROUNDS (6 by default, even) switches each way: first in place,
# then with devcore scripted to refuse the outbound swap ("swap_outbounds:busy"), which sends
# the same switch down the restart path. Three windows without a switch come first, for the
# streams' own noise. Goal: the in-place gap at most a tenth of the restart
# gap, and no failed request in place.
rounds=${5:-6}
. "$1/tests/e2e/lane_switch_session.sh"

stream() {
  local card=$1 name=$2 expected=$3 stop=$state/stream.stop path lane
  rm -f "$stop" "$state"/stream-*.out
  python3 "$src/bench/connection/request_stream.py" "$socks_port" localhost "$web_port" /bulk/64 "$stop" >"$state/stream-dedicated.out" &
  local dedicated=$!
  python3 "$src/bench/connection/request_stream.py" "$socks_port" localhost 80 /bulk/64 "$stop" >"$state/stream-public.out" &
  local public=$!
  sleep 1
  if [ -n "$card" ]; then
    path=$(switch_to "$card" "$name") || exit 1
    [ "$path" = "$expected" ] || fail "the switch to $name took the $path path, expected $expected"
  fi
  sleep 2
  touch "$stop"
  wait "$dedicated" "$public"
  for lane in dedicated public; do echo "$lane $(cat "$state/stream-$lane.out")"; done
}
# Prints "median max failed requests" of one lane's lines.
summary() {
  python3 -c '
import re, statistics, sys
rows = [dict(re.findall(r"(\w+)=(\d+)", line)) for line in sys.stdin if line.startswith(sys.argv[1] + " ")]
gaps = [int(r["longest_gap_ms"]) for r in rows]
print(statistics.median(gaps), max(gaps), sum(int(r["failed"]) for r in rows), sum(int(r["requests"]) for r in rows))' "$1"
}
round_trip() {
  local expected=$1 i
  for i in $(seq "$rounds"); do
    if [ $((i % 2)) = 1 ]; then stream 3 Sibling "$expected"; else stream 1 "Loopback Shadowsocks" "$expected"; fi
  done
}

set_prefs proxy_only global
start_client
sign_in_and_connect >/dev/null || fail "the shadowsocks node never connected"
expect_page fetch_socks ss-server
[ $((rounds % 2)) = 0 ] || rounds=$((rounds + 1)) # each way ends on the first node
# The streams' own noise: the same 3 s windows without a switch.
baseline=$(for _ in 1 2 3; do stream "" "" ""; done) || exit 1
in_place=$(round_trip lanes) || exit 1
starts_in_place=$(core_starts)
echo '{"exports": {"zyn_swap_outbounds": {"rc": -1, "last_error": "swap_outbounds:busy"}}}' >"$ZYNCORE_CONTROL_FILE"
restart=$(round_trip restart) || exit 1
starts_restart=$(core_starts)
# The switches as the client logged them, to read against the streams' times.
debug_log | grep -E 'swapOutbounds|node switch handled|disconnecting current session|\[Engine\] swapped|engine started' >"$state/switches.log" || true
$drive quit >/dev/null || true
await_exit

echo "no switch, per window:"
echo "$baseline" | sed 's/^/  /'
echo "in place, per switch:"
echo "$in_place" | sed 's/^/  /'
echo "restart, per switch:"
echo "$restart" | sed 's/^/  /'
echo "engine starts: 1 at the connect, $((starts_in_place - 1)) during the in-place switches, $((starts_restart - starts_in_place)) during the restarts"
for lane in dedicated public; do
  read -r bl_median bl_max bl_failed bl_requests < <(summary "$lane" <<<"$baseline")
  echo "$lane lane, no switch: gap median ${bl_median} ms, max ${bl_max} ms; failed ${bl_failed} of ${bl_requests} requests (3 windows)"
  read -r ip_median ip_max ip_failed ip_requests < <(summary "$lane" <<<"$in_place")
  read -r rs_median rs_max rs_failed rs_requests < <(summary "$lane" <<<"$restart")
  echo "$lane lane, in place: gap median ${ip_median} ms, max ${ip_max} ms; failed ${ip_failed} of ${ip_requests} requests ($rounds switches)"
  echo "$lane lane, restart:  gap median ${rs_median} ms, max ${rs_max} ms; failed ${rs_failed} of ${rs_requests} requests ($rounds switches)"
  python3 -c '
import sys
lane, ip, rs, failed = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
print("%s lane, in place / restart (medians): %.3f; goal <= 0.1 and no failed request in place: %s"
      % (lane, ip / rs, "met" if ip <= rs / 10 and failed == 0 else "NOT met"))' "$lane" "$ip_median" "$rs_median" "$ip_failed"
done
