#!/usr/bin/env bash
# idle_rss_bench.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR BARE_WINDOW [NODES]
# The client's resident memory at rest (Xvfb, devservice and its demo nodes, devcore, a private
# bus) in three states, against a Qt hello-world window in the same run. With NODES (default
# 5000) the account's subscription lists that many generated nodes after the two demo nodes,
# and the sign-in waits until the node list holds them all (the picker, opened once, says so):
#  - signed in: the home page shown, 15 s after the sign-in;
#  - hidden (or minimised, on a desktop without a tray): the window closed to the background,
#    75 s later (the trim is due after 60 s);
#  - connected: the demo shadowsocks node connected while hidden, 15 s later.
# Each line gives RSS and PSS (MiB, from smaps_rollup) and the resident part of the program's
# own code (the mappings of libvelmora_main.so, libapp*.so and the program), the anonymous
# memory (heap and thread stacks) and the largest other libraries; each state's smaps is kept
# in STATE_DIR. After it, the state's idle activity over the next 20 s: CPU time as a share of
# one core, and wake-ups a second, counted as the context switches of all the process's
# threads (each sleep a thread wakes from ends in one; perf's count).
# VELMORA_RSS_ENV, when set, is a list of NAME=VALUE words the client starts with (a
# measurement of the C library's tunables, say).
. "$1/tests/e2e/connect_session.sh"
bare=$5
extra=${6:-5000}

mib() { awk -v k="$1" '$1 == k":" {printf "%.1f", $2 / 1024}' "/proc/$2/smaps_rollup"; }
own_mib() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {own = ($6 ~ /(libvelmora_main|libapp[a-z_]*)\.so$|\/velmora$/)}
       own && $1 == "Rss:" {sum += $2} END {printf "%.1f", sum / 1024}' "/proc/$1/smaps"
}
report() {
  echo "$1: RSS $(mib Rss "$2") MiB, PSS $(mib Pss "$2") MiB, own code resident $(own_mib "$2") MiB, anonymous $(mib Anonymous "$2") MiB"
  # The five largest file mappings by resident size, each library summed over its mappings.
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6 == "" ? "[anonymous]" : $6; sub(/.*\//, "", name)}
       $1 == "Rss:" {sum[name] += $2}
       END {for (n in sum) if (n !~ /^\[/) printf "%d %s\n", sum[n], n}' "/proc/$2/smaps" |
    sort -rn | head -5 | awk '{printf "    %s %.1f MiB\n", $2, $1 / 1024}'
  # Kept for a closer look: STATE_DIR/smaps-<state>.txt.
  cp "/proc/$2/smaps" "$state/smaps-$(echo "${1%%,*}" | tr -c 'a-z\n' -).txt"
}
# activity PID SECONDS: CPU share and wake-ups a second of all PID's threads over the next
# SECONDS, from perf's task clock and context switches (threads that start or end meanwhile
# count); without perf, the CPU share alone, from /proc.
activity() {
  local out
  if out=$(perf stat -x, -e task-clock,context-switches -p "$1" -- sleep "$2" 2>&1 >/dev/null) \
    && echo "$out" | grep -q context-switches; then
    echo "$out" | awk -F, -v s="$2" -v t="$(ls /proc/"$1"/task | wc -l)" '
      $3 == "task-clock" {ms = $1} $3 == "context-switches" {cs = $1}
      END {printf "    idle: CPU %.2f %% of a core, %.1f wake-ups/s, %d threads\n", ms / 10 / s, cs / s, t}'
  else
    local c0 c1
    c0=$(awk '{print $14 + $15}' "/proc/$1/stat")
    sleep "$2"
    c1=$(awk '{print $14 + $15}' "/proc/$1/stat")
    awk -v c="$((c1 - c0))" -v s="$2" -v hz="$(getconf CLK_TCK)" \
      'BEGIN {printf "    idle: CPU %.2f %% of a core (no perf: wake-ups not counted)\n", 100 * c / hz / s}'
  fi
}
ctl() {
  python3 -c 'import json, sys, urllib.request
port = json.load(open(sys.argv[1]))["control"]
request = urllib.request.Request(f"http://127.0.0.1:{port}{sys.argv[3]}", data=sys.argv[4].encode(), method=sys.argv[2],
                                 headers={"Content-Type": "application/json"})
urllib.request.urlopen(request, timeout=10).read()' "$state/ports.json" "$@"
}

xvfb-run -a -s "-screen 0 1600x900x24" "$bare" --stay 2>/dev/null &
wrapper=$!
sleep 8
pid=$(pgrep -P "$wrapper" -f "$bare") || fail "the hello-world window is not running"
report "hello-world window" "$pid"
activity "$pid" 20
kill "$pid"
wait "$wrapper" 2>/dev/null || true

ctl POST /control/subscription "{\"extra_nodes\": $extra}" || fail "devservice refused the generated nodes"
set_prefs proxy_only
if [ -n "${VELMORA_RSS_ENV:-}" ]; then
  # shellcheck disable=SC2086 # a list of words by design
  export $VELMORA_RSS_ENV
fi
start_client
$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:home_connect_button:30 \
  text:home_selected_route_name:Shadowsocks:120 >/dev/null || fail "the sign-in failed"
# The picker, opened once and closed again, counts the nodes.
$drive click:home_selected_route_surface "text:node_picker_subtitle:$((extra + 2)) :120" >/dev/null ||
  fail "the node list does not hold $((extra + 2)) nodes"
echo "nodes loaded: $($drive print:node_picker_subtitle)"
$drive click:node_picker_close gone:node_picker_sheet:10 >/dev/null || fail "the picker does not close"
pid=$(client_pid) || fail "the client's process is not found"
sleep 15
report "signed in" "$pid"
activity "$pid" 20
$drive click:caption_close >/dev/null || fail "the window has no close button"
# Without a tray to come back from, the close minimizes instead of hiding: the state is named
# for what the close did.
if $drive gone:root_shell:5 >/dev/null 2>&1; then closed=hidden; else closed=minimised; fi
echo "the close left the window $closed"
# The trim is due 60 s after the close; the sample waits until it has run.
sleep 75
report "$closed, after the trim" "$pid"
activity "$pid" 20
$drive trigger:tray_connect "$connected" >/dev/null || fail "the connect failed"
sleep 15
report "connected" "$pid"
activity "$pid" 20
$drive quit >/dev/null
await_exit
