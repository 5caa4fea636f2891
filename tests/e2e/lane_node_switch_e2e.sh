#!/usr/bin/env bash
# lane_node_switch_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# A node switch inside one split entry pool while a download runs, against devservice, devcore
# and Debian's ss-server (lane_switch_session.sh sets up the pool):
#  - connect "Loopback Shadowsocks": the page goes through its own server (dedicated lane),
#    localhost:80 through the public entry;
#  - while a paced download of 4 MiB from localhost:80 runs through the SOCKS port, choose the
#    sibling node on the home screen: the client switches through the lanes, devcore's engine
#    is not started again, the download arrives whole (its digest) and the next page goes
#    through the sibling's server, not the first node's.
. "$(dirname "$0")/lane_switch_session.sh"

size=$((4 * 1048576)) rate=$((512 * 1024))
set_prefs proxy_only global
start_client
sign_in_and_connect || fail "the shadowsocks node never connected"
expect_page fetch_socks ss-server
[ "$(carried origin "localhost:$web_port")" -ge 1 ] || fail "the page did not go through the first node's server"
[ "$(core_starts)" = 1 ] || fail "devcore's engine started $(core_starts) times for one connect"
echo "connected: the page through the first node's server"

curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$socks_port" -o "$state/download.bin" "http://localhost/stream/$size/$rate" \
  2>"$state/download.err" &
download=$!
for _ in $(seq 50); do [ "$(stat -c %s "$state/download.bin" 2>/dev/null || echo 0)" -gt 0 ] && break; sleep 0.1; done
[ "$(carried public localhost:80)" -ge 1 ] || fail "the download did not go through the public entry"
[ "$(stat -c %s "$state/download.bin")" -lt "$size" ] || fail "the download ended before the switch"

before=$(carried origin "localhost:$web_port")
path=$(switch_to 3 Sibling) || exit 1
[ "$path" = lanes ] || fail "the switch inside the pool took the $path path"
[ "$(core_starts)" = 1 ] || fail "devcore's engine was started again by the switch"
[ "$(stat -c %s "$state/download.bin")" -lt "$size" ] || fail "the download ended before the switch was done"
expect_page fetch_socks ss-server
[ "$(carried sibling "localhost:$web_port")" -ge 1 ] || fail "the page after the switch did not go through the sibling's server"
[ "$(carried origin "localhost:$web_port")" = "$before" ] || fail "the first node's server still carried the page"
echo "switched in place: no engine start, the page through the sibling's server"

wait "$download" || fail "the download broke during the switch: $(cat "$state/download.err")"
[ "$(sha256sum <"$state/download.bin" | cut -d' ' -f1)" = "$(python3 "$src/tests/e2e/caller_page.py" --digest "$size")" ] \
  || fail "the download arrived changed ($(stat -c %s "$state/download.bin") bytes)"
[ "$(carried public localhost:80)" = 1 ] || fail "the download was dialled again"
echo "the download begun before the switch arrived whole"

$drive "$connected" || fail "the client is no longer connected"
$drive quit
await_exit
