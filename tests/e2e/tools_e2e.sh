#!/usr/bin/env bash
# tools_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The tools page of the running client, against devservice and devcore, with loopback stand-ins
# for the public endpoints (a download source and an IP echo service, set through the tools
# settings): sign in, connect, and open the tools page from the profile; the speed test runs
# through the core's HTTP listener; after the disconnect it runs direct; TCP ping reaches a
# port that listens and reports a closed one with its exact lines; ping 127.0.0.1 with the
# system's ping; a DNS lookup of localhost; the network diagnosis; every card's copy button
# puts its result on the clipboard.
. "$(dirname "$0")/connect_session.sh"

# The download source (tests/e2e/download_source.py) and a port that refuses connections.
python3 "$src/tests/e2e/download_source.py" "$state/tools.port" "$state/tools.log" &
tools_server=$!
trap 'kill $tools_server 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 100); do [ -f "$state/tools.port" ] && break; sleep 0.1; done
read -r tools_port closed_port <"$state/tools.port"
: >"$state/tools.log"

set_prefs proxy_only
python3 - "$prefs" "$tools_port" <<'PY'
import json, sys
path, port = sys.argv[1], sys.argv[2]
prefs = json.load(open(path))
prefs.update({"tools_test_host": "localhost",
              "tools_speed_test_sources": [f"http://127.0.0.1:{port}/down?bytes={{bytes}}"],
              "tools_public_ip_service": f"http://127.0.0.1:{port}/ip"})
json.dump(prefs, open(path, "w"))
PY
start_client
sign_in_and_connect || fail "the shadowsocks node never connected"

open_tools="click:sidebar_settings wait:settings_tools_row:10 click:settings_tools_row wait:tools_page:10"
$drive $open_tools wait:tools_card_speed:10 click:tools_speed_mode_quick click:tools_run_speed \
  "text:tools_result_speed:Mode: Quick (5s):60" "text:tools_result_speed:Target: http://127.0.0.1:$tools_port/down?bytes=8000000:5" \
  || fail "the speed test did not finish while connected"
[ "$(tail -n 1 "$state/tools.log")" = "down 8000000 close" ] \
  || fail "the connected speed test did not go through the core's listener: $(cat "$state/tools.log")"
echo "connected: the speed test went through the core's HTTP listener"

$drive click:subpage_back_button click:sidebar_nav_connect wait:home_connect_button:10 $toggle "nottext:home_status_title:Connected:30" \
  || fail "the disconnect did not end the connection"
$drive $open_tools click:tools_speed_mode_quick click:tools_run_speed "text:tools_result_speed:Downloaded data: 7.63 MB:60" || fail "the direct speed test failed"
[ "$(tail -n 1 "$state/tools.log")" = "down 8000000 Keep-Alive" ] || fail "the disconnected speed test did not go direct: $(cat "$state/tools.log")"
echo "disconnected: the speed test went direct"

$drive clear:tools_tcping_host type:tools_tcping_host:127.0.0.1 clear:tools_tcping_port "type:tools_tcping_port:$web_port" \
  click:tools_run_tcping "text:tools_result_tcping:Target: 127.0.0.1:$web_port Success: 3/3 Min: :20" \
  || fail "TCP ping of a listening port"
$drive clear:tools_tcping_port "type:tools_tcping_port:$closed_port" click:tools_run_tcping \
  "text:tools_result_tcping:TCPing failed: Connection refused | Connection refused | Connection refused:20" \
  || fail "TCP ping of a closed port"
echo "TCP ping: a listening port answered three times, a closed one was refused three times"

$drive clear:tools_ping_target type:tools_ping_target:127.0.0.1 click:tools_run_ping \
  "text:tools_result_ping:Ping 127.0.0.1 succeeded, latency: :30" || fail "ping 127.0.0.1"
$drive clear:tools_dns_domain type:tools_dns_domain:localhost click:tools_run_dns_lookup \
  "text:tools_result_dns_lookup:Domain: localhost Result: :20" "text:tools_result_dns_lookup:127.0.0.1:5" || fail "the lookup of localhost"
$drive click:tools_run_diagnosis "text:tools_result_diagnosis:Public IP: 203.0.113.7:30" \
  "text:tools_result_diagnosis:DNS test (localhost): :5" "text:tools_result_diagnosis:Diagnosis time: :5" || fail "the network diagnosis"
echo "ping, the lookup of localhost and the diagnosis answered"

$drive "click:tools_copy_TCPing" "clipboard:TCPing failed: Connection refused" \
  "click:tools_copy_Ping" "clipboard:Ping 127.0.0.1 succeeded" \
  "click:tools_copy_DNS Lookup" "clipboard:Domain: localhost" \
  "click:tools_copy_Network Diagnosis" "clipboard:Public IP: 203.0.113.7" \
  "click:tools_copy_Speed Test" "clipboard:Downloaded data: 7.63 MB" || fail "a copy button did not copy its result"
echo "each card's copy button copied its result"
$drive quit
await_exit
