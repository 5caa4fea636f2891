#!/usr/bin/env bash
# stop_failure_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# A disconnect whose core stop fails, against devservice and devcore (proxy-only): the core's
# control file makes zyn_end answer 1 without stopping, so both local listeners keep accepting.
# The client must stay truthful (never "Disconnected" while the core runs) and keep the retry
# on the connect button after its own retries are spent; once the core can stop again, one
# press of that button ends the connection and closes both listeners.
. "$(dirname "$0")/connect_session.sh"

control="$state/core-control.json"
echo '{}' >"$control"
export ZYNCORE_CONTROL_FILE="$control"

listening() { python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 2).close()' "$1" 2>/dev/null; }
# Fails unless the screen says the teardown is unfinished and offers the retry.
expect_retry_offered() {
  local title
  title=$($drive print:home_status_title)
  case "$title" in Disconnected* | Connected*) fail "$1: the status reads \"$title\" while the core still runs" ;; esac
  $drive text:connection_toggle_label:Retry:5 wait:cleanup_retry_icon:5 || fail "$1: the connect button offers no retry"
  listening "$socks_port" || fail "$1: the SOCKS listener closed although the stop failed"
  listening "$http_port" || fail "$1: the HTTP listener closed although the stop failed"
}

set_prefs proxy_only
start_client
sign_in_and_connect || fail "the shadowsocks node never connected"

echo '{"exports": {"zyn_end": {"rc": 1}}}' >"$control"
$drive $toggle || fail "the disconnect press was refused"
$drive text:connection_toggle_label:Retry:30 || fail "the failed stop never offered the retry"
expect_retry_offered "after the failed stop"
# The automatic retries run after 2, 5 and 10 s; each fails the same way.
sleep 22
expect_retry_offered "after the automatic retries"
echo "failed stop: the status stayed truthful, both listeners open, the retry offered"

echo '{}' >"$control"
$drive $toggle "text:home_status_title:Disconnected:30" || fail "the retry press did not end the teardown"
for _ in $(seq 50); do listening "$socks_port" || listening "$http_port" || break; sleep 0.1; done
if listening "$socks_port" || listening "$http_port"; then fail "a listener still accepts after the retried stop"; fi
expect_no_page fetch_socks
echo "retry: one press stopped the core and closed both listeners"
$drive quit
await_exit
