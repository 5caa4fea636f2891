#!/usr/bin/env bash
# soak_bench.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR [MINUTES] [INTERVAL_S]
# The client's memory over a long connected run (Xvfb, devservice and its demo nodes, devcore,
# a private bus): signed in, the demo shadowsocks node connected in global mode, and a bounded
# request loop through the SOCKS port for MINUTES (SOAK_MINUTES, else 30): 5 requests a second, each a
# new SOCKS connection by name to the loopback page (1 KiB), so each one is a flow through the
# node. Every INTERVAL_S (30 by default) one row: the client's RSS, its anonymous part and PSS
# (KiB, from smaps_rollup), open file descriptors and threads.
# At the end: the RSS growth from the row at the end of the warm-up (the first 5 minutes, or a
# fifth of a shorter run) to the last row, against the goal of at most 5 %, and the slope over
# the same rows in bytes per request; and, as the rows can catch a passing peak (the flow
# upload's run every 90 to 210 s), the median of the last 5 rows against the median of the 5
# rows from the warm-up's end.
# SOAK_TRIM=1: after the last row, glibc's malloc_trim(0) is called in the client (gdb) and RSS
# read again, which tells freed-but-kept heap from memory still held.
# The client's pid is in STATE_DIR/client.pid while it runs, for a profiler to attach to.
minutes=${5:-${SOAK_MINUTES:-30}}
interval=${6:-30}
rate=5
client_limit=$((minutes * 60 + 600))
. "$1/tests/e2e/connect_session.sh"

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$2/smaps_rollup"; }
row() {
  local pid=$1 at=$2
  printf '%8s %9s %9s %9s %5s %7s\n' "$at" "$(kib Rss "$pid")" "$(kib Anonymous "$pid")" "$(kib Pss "$pid")" \
    "$(ls "/proc/$pid/fd" | wc -l)" "$(awk '$1 == "Threads:" {print $2}' "/proc/$pid/status")"
}

stop=$state/soak.stop
rm -f "$stop"
# The request loop ends with the script, however it ends.
trap 'touch "$stop"; cleanup' EXIT

set_prefs proxy_only global
start_client
sign_in_and_connect >/dev/null || fail "the shadowsocks node never connected"
expect_page fetch_socks ss-server
pid=$(client_pid) || fail "the client's process is not found"
echo "$pid" >"$state/client.pid"

python3 "$src/bench/connection/request_stream.py" "$socks_port" localhost "$web_port" /bulk/1024 "$stop" "$rate" \
  >"$state/stream.out" 2>"$state/stream.err" &
stream=$!
table=$state/soak.table
printf '%8s %9s %9s %9s %5s %7s\n' elapsed_s rss_kib anon_kib pss_kib fds threads | tee "$table"
started=$(date +%s)
end=$((started + minutes * 60))
next=$started
while :; do
  kill -0 "$pid" 2>/dev/null || fail "the client ended during the soak"
  row "$pid" $((next - started)) | tee -a "$table"
  [ "$next" -lt "$end" ] || break
  next=$((next + interval))
  [ "$next" -le "$end" ] || next=$end
  sleep $((next - $(date +%s)))
done
touch "$stop"
wait "$stream"
requests=$(cat "$state/stream.out")
$drive "text:home_status_title:Connected:5" >/dev/null || fail "the client is no longer connected after the soak"
trimmed=
if [ "${SOAK_TRIM:-}" = 1 ]; then
  gdb -p "$pid" -batch -ex 'call (int) malloc_trim(0)' >/dev/null 2>&1 || fail "gdb could not call malloc_trim"
  trimmed=$(kib Rss "$pid")
fi
$drive quit >/dev/null || true
await_exit

echo "requests: $requests ($rate a second, $minutes min)"
python3 - "$table" "$minutes" "$interval" "$rate" "$trimmed" <<'PY'
import sys
table, minutes, interval, rate, trimmed = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
rows = [list(map(int, line.split())) for line in open(table).read().splitlines()[1:]]
warm = min(300, minutes * 60 / 5)
after = [r for r in rows if r[0] >= warm]
base, last = after[0], rows[-1]
growth = (last[1] - base[1]) / base[1] * 100
n = len(after)
mx = sum(r[0] for r in after) / n
my = sum(r[1] for r in after) / n
den = sum((r[0] - mx) ** 2 for r in after)
slope = sum((r[0] - mx) * (r[1] - my) for r in after) / den if den else 0.0  # KiB per second
print("start of the soak:   RSS %d KiB, anon %d KiB, PSS %d KiB, %d fds, %d threads" % tuple(rows[0][1:]))
print("end of the warm-up:  RSS %d KiB at %d s" % (base[1], base[0]))
print("end of the soak:     RSS %d KiB, anon %d KiB, PSS %d KiB, %d fds, %d threads" % tuple(last[1:]))
print("fds %d..%d, threads %d..%d over the run" % (min(r[4] for r in rows), max(r[4] for r in rows),
                                                   min(r[5] for r in rows), max(r[5] for r in rows)))
print("RSS growth after the warm-up: %+.1f %% (%+d KiB); slope %.1f KiB/min, %.0f bytes per request" % (
    growth, last[1] - base[1], slope * 60, slope * 1024 / rate))
def median(values):
    values = sorted(values)
    return values[len(values) // 2] if len(values) % 2 else (values[len(values) // 2 - 1] + values[len(values) // 2]) / 2
early, late = median([r[1] for r in after[:5]]), median([r[1] for r in rows[-5:]])
print("RSS median of the last 5 rows against the 5 from the warm-up's end: %d against %d KiB, %+.1f %%" % (
    late, early, (late - early) / early * 100))
if trimmed:
    print("RSS after malloc_trim(0): %s KiB (%+d KiB)" % (trimmed, int(trimmed) - last[1]))
print("goal RSS within 5 %% after the warm-up: %s" % ("met" if abs(growth) <= 5 else "NOT met"))
PY
