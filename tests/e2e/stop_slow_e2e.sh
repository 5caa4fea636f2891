#!/usr/bin/env bash
# stop_slow_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# Disconnects whose core stop is slow or hangs, against devservice and devcore (proxy-only),
# with the core's control file scripting zyn_end. The status and both local listeners are
# sampled throughout: the screen may never say "Disconnected" while a listener still accepts,
# nor "Connected" once the disconnect was pressed, and the user always keeps a control.
#  1. a stop that takes 4 s: the disconnect waits for it (its limit is 5 s) and ends on its own;
#  2. a stop that hangs: after the 5 s the screen keeps the teardown unfinished with the retry
#     on the connect button, a press of it waits and changes nothing, a quit from the tray
#     refuses to end the process; once the core returns the teardown ends without another
#     press, and the next connect works.
. "$(dirname "$0")/connect_session.sh"

control="$state/core-control.json"
echo '{}' >"$control"
export ZYNCORE_CONTROL_FILE="$control"

listening() { python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 2).close()' "$1" 2>/dev/null; }
# sample SECONDS UNTIL: reads the status title and both listeners until the title starts with
# UNTIL (answers 0) or the time is up (answers 1); fails on a state the teardown may not show.
sample() {
  local end=$((SECONDS + $1)) title socks http
  while [ $SECONDS -lt $end ]; do
    title=$($drive print:home_status_title) || fail "the status could not be read"
    socks=closed http=closed
    listening "$socks_port" && socks=open
    listening "$http_port" && http=open
    case "$title" in
      Connected*) fail "the status reads \"$title\" after the disconnect was pressed" ;;
      Disconnected*)
        [ $socks = closed ] && [ $http = closed ] || fail "the status reads \"$title\" while a listener accepts (SOCKS $socks, HTTP $http)"
        ;;
    esac
    [ -n "$2" ] && [[ "$title" == "$2"* ]] && return 0
    sleep 0.2
  done
  return 1
}
expect_retry_offered() {
  $drive text:connection_toggle_label:Retry:5 wait:cleanup_retry_icon:5 || fail "$1: the connect button offers no retry"
  listening "$socks_port" || fail "$1: the SOCKS listener closed although the stop has not returned"
}

set_prefs proxy_only
start_client
sign_in_and_connect || fail "the shadowsocks node never connected"

# --- 1. a stop that takes 4 s --------------------------------------------------------------
echo '{"exports": {"zyn_end": {"delay_ms": 4000}}}' >"$control"
started=$SECONDS
$drive $toggle || fail "the disconnect press was refused"
sample 20 Disconnected || fail "a 4 s stop did not end the disconnect within 20 s"
[ $((SECONDS - started)) -ge 3 ] || fail "the disconnect ended before the scripted 4 s stop could return"
expect_no_page fetch_socks
echo "slow stop: the screen said disconnecting until the core stopped, then Disconnected"

# --- 2. a stop that hangs ------------------------------------------------------------------
echo '{}' >"$control"
$drive $toggle "$connected" || fail "the reconnect after the slow stop failed"
echo '{"exports": {"zyn_end": {"hang": true}}}' >"$control"
$drive $toggle || fail "the disconnect press was refused"
if sample 8 Disconnected; then fail "the screen said Disconnected while the stop hangs"; fi
expect_retry_offered "while the stop hangs"
# The press waits for the hanging teardown (at most 15 s) and starts nothing else.
$drive $toggle || fail "the retry press was refused"
if sample 18 Disconnected; then fail "the screen said Disconnected while the stop still hangs"; fi
expect_retry_offered "after a retry press while the stop hangs"
# A quit from the tray waits for the teardown (its 5 s, then 30 s more) and refuses to end the
# process while it stays unconfirmed: the window stays, with the retry.
$drive trigger:tray_quit || fail "the tray has no quit action"
if sample 40 Disconnected; then fail "the screen said Disconnected while the stop still hangs"; fi
client_pid >/dev/null || fail "the tray quit ended the client while the stop hangs"
expect_retry_offered "after a tray quit while the stop hangs"
echo "hanging stop: the teardown stayed unfinished on screen with the retry offered"

# The core returns: the teardown ends without another press.
echo '{}' >"$control"
sample 20 Disconnected || fail "the teardown did not end once the stop returned"
for _ in $(seq 50); do listening "$socks_port" || listening "$http_port" || break; sleep 0.1; done
if listening "$socks_port" || listening "$http_port"; then fail "a listener still accepts after the stop returned"; fi
$drive $toggle "$connected" || fail "the connect after the hanging stop failed"
expect_page fetch_socks
$drive $toggle "text:home_status_title:Disconnected:30" || fail "the last disconnect failed"
echo "hanging stop: once the core returned the teardown ended by itself and the next connect worked"
$drive quit
await_exit
