#!/usr/bin/env bash
# settings_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The settings page of the running client, against devservice and devcore, with real gsettings
# on a private session bus:
#  1. proxy only, chosen on the page before connecting: GNOME keeps the user's own settings
#     and the local ports carry a fetch; system proxy, chosen while connected, reconnects and
#     points GNOME at the ports;
#  2. new local ports through the ports dialog while connected: the connection restarts on
#     them, the old ones are closed, and the tools page's speed test runs through the new
#     HTTP listener;
#  3. a setting changed in the moment before the quit is on the disk once the client has ended.
. "$(dirname "$0")/connect_session.sh"

# The speed test's download source (tests/e2e/download_source.py).
python3 "$src/tests/e2e/download_source.py" "$state/speed.port" "$state/speed.log" &
speed_server=$!
trap 'kill $speed_server 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 100); do [ -f "$state/speed.port" ] && break; sleep 0.1; done
read -r speed_port _ <"$state/speed.port"
: >"$state/speed.log"

open_settings="click:sidebar_settings wait:settings_page:10"
go_home="click:sidebar_nav_connect wait:home_connect_button:10"

# --- 1. tunnel mode -----------------------------------------------------------------------
user_settings
set_prefs system_proxy
python3 - "$prefs" "$speed_port" <<'PY'
import json, sys
path, port = sys.argv[1], sys.argv[2]
prefs = json.load(open(path))
prefs["tools_speed_test_sources"] = [f"http://127.0.0.1:{port}/down?bytes={{bytes}}"]
json.dump(prefs, open(path, "w"))
PY
start_client
$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:home_connect_button:30 text:home_selected_route_name:Shadowsocks:30 \
  || fail "the demo account did not sign in"
$drive $open_settings click:settings_tunnel_mode_proxyOnly || fail "the tunnel mode cards are missing"
for _ in $(seq 50); do
  grep -q '"settings_tunnel_mode": *"proxy_only"' "$prefs" && break
  sleep 0.1
done
grep -q '"settings_tunnel_mode": *"proxy_only"' "$prefs" || fail "choosing proxy only did not store it"
$drive $go_home $toggle "$connected" || fail "the proxy-only connect failed"
expect_page fetch_socks
expect_page fetch_http
sleep 1
expect_user_settings
echo "proxy only, chosen on the settings page: the ports carry the page and GNOME stayed the user's"

$drive $open_settings click:settings_tunnel_mode_systemProxy || fail "the system proxy card is missing"
await_gnome_mode "'manual'"
expect_client_settings
$drive $go_home "$connected" || fail "the reconnect in system-proxy mode did not connect"
expect_page fetch_http
echo "system proxy, chosen while connected: the shell reconnected and GNOME points at the ports"

# --- 2. local ports -----------------------------------------------------------------------
old_socks=$socks_port old_http=$http_port
read -r socks_port http_port < <(python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in held])')
$drive $open_settings click:settings_configure_ports wait:local_ports_dialog:10 \
  clear:local_ports_socks "type:local_ports_socks:$socks_port" clear:local_ports_http "type:local_ports_http:$http_port" \
  click:local_ports_save gone:local_ports_dialog:10 "text:settings_status_socks:SOCKS:$socks_port:60" \
  "text:settings_status_http:HTTP:$http_port:60" || fail "the new ports did not reach the running connection"
$drive $go_home "$connected" || fail "the restart on the new ports did not connect"
expect_page fetch_socks
expect_page fetch_http
new_socks=$socks_port new_http=$http_port
socks_port=$old_socks http_port=$old_http
expect_no_page fetch_socks
expect_no_page fetch_http
echo "new ports through the dialog: the connection restarted on them and the old ones are closed"
socks_port=$new_socks http_port=$new_http
$drive "click:sidebar_settings" wait:settings_tools_row:10 click:settings_tools_row wait:tools_page:10 \
  click:tools_speed_mode_quick click:tools_run_speed "text:tools_result_speed:Mode: Quick (5s):60" \
  "text:tools_result_speed:Target: http://127.0.0.1:$speed_port/down?bytes=8000000:5" || fail "the speed test did not finish on the new ports"
[ "$(tail -n 1 "$state/speed.log")" = "down 8000000 close" ] \
  || fail "the speed test on the new ports did not go through the core's listener: $(cat "$state/speed.log")"
echo "the speed test went through the HTTP listener on the new port"
$drive click:subpage_back_button $go_home

# --- 3. a change just before the quit ----------------------------------------------------
# Written on a worker: the quit that follows at once still finds it on the disk.
$drive $toggle "nottext:home_status_title:Connected:30" $open_settings click:settings_tunnel_mode_proxyOnly quit
await_exit
grep -q '"settings_tunnel_mode": *"proxy_only"' "$prefs" || fail "the tunnel mode chosen just before the quit was not stored"
echo "a setting changed just before the quit is on the disk after it"
