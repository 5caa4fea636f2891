#!/usr/bin/env bash
# connect_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# A user's connection through the home screen, against devservice, devcore and Debian's
# ss-server and trojan, with real gsettings on a private session bus:
#  1. proxy-only: sign in, connect the shadowsocks node in rule mode, where a fetch of a loopback
#     page through the local SOCKS port goes direct; switch to global mode, which reconnects,
#     and fetch through the SOCKS and HTTP ports: ss-server dials the page; a download and an
#     upload at 1 MiB/s read as such on the home page; switch to the trojan node while connected:
#     trojan dials the page; disconnect;
#  2. system proxy: GNOME points at the local ports while connected and is back to the user's
#     own settings after the disconnect;
#  3. kill -9 while connected leaves GNOME pointing at the dead port; the next start restores it;
#  4. quit from the tray while connected: the settings are restored before the process ends.
. "$(dirname "$0")/connect_session.sh"

# --- 1. proxy-only ------------------------------------------------------------------------
set_prefs proxy_only
start_client
sign_in_and_connect || fail "the shadowsocks node never connected"
# The connected client runs on the allocator it was linked with, and that allocator's purging
# thread runs (a sanitizer build links none).
if readelf -d "$velmora" | grep -q 'NEEDED.*libjemalloc'; then
  pid=$(client_pid) || fail "the client's process is not found"
  grep -q libjemalloc "/proc/$pid/maps" || fail "the client does not run on jemalloc"
  grep -qx jemalloc_bg_thd /proc/"$pid"/task/*/comm || fail "the allocator's background thread does not run"
  echo "the client runs on jemalloc with its background thread"
fi
# Rule mode: a name that resolves to a private address stays on this machine.
expect_page fetch_socks velmora
echo "rule mode: the loopback page was fetched directly"

# The global switch reconnects the running tunnel; now the node dials every name.
$drive click:route_mode_global "text:home_status_title:Connected:60" || fail "the switch to global mode did not reconnect"
expect_page fetch_socks ss-server
expect_page fetch_http ss-server
echo "global mode: ss-server dialled the page for the SOCKS and the HTTP port"

# The home page's rates show what the node carries: a download sent at 1 MiB/s by the page
# and an upload sent at 1 MiB/s by curl each read between 0.5 and 1.5 MiB/s for three samples
# in a row (the figures follow the core's counters once a second). The pace is the sender's:
# a reader that limits itself stalls the transfer for seconds once the loopback buffers filled.
expect_rate download "http://localhost:$web_port/paced/$((40 * 1048576))/1048576"
expect_rate upload "http://localhost:$web_port/sink"
echo "the home page's download and upload figures read the rates that were sent"

# The trojan node, chosen while connected, carries the next fetches.
$drive click:home_selected_route_surface wait:node_card_2:10 click:node_card_2 text:home_selected_route_name:Trojan:30 "$connected" \
  || fail "the switch to the trojan node did not connect"
expect_page fetch_socks trojan
echo "switched to the trojan node while connected; trojan dialled the page"

$drive $toggle "nottext:home_status_title:Connected:30" || fail "the disconnect did not end the connection"
expect_no_page fetch_socks
echo "disconnected: the local ports no longer carry the fetch"
$drive quit
await_exit

# --- 2. system proxy ----------------------------------------------------------------------
user_settings
set_prefs system_proxy
start_client
# The saved session signs in by itself.
$drive wait:root_shell:60 wait:home_connect_button:30 $toggle "$connected" || fail "the system-proxy connect failed"
await_gnome_mode "'manual'"
expect_client_settings
# The start connects the node used last, the trojan node, in the stored global mode.
expect_page fetch_http trojan
$drive $toggle "nottext:home_status_title:Connected:30" || fail "the system-proxy disconnect failed"
await_gnome_mode "'none'"
expect_user_settings
echo "system proxy: GNOME pointed at the local ports while connected and is the user's own again"

# --- 3. kill -9 while connected -----------------------------------------------------------
$drive $toggle "$connected" || fail "the second system-proxy connect failed"
await_gnome_mode "'manual'"
kill_client
expect_client_settings
start_client
await_gnome_mode "'none'"
expect_user_settings
echo "kill -9: the next start put the user's own settings back"

# --- 4. quit from the tray while connected ------------------------------------------------
$drive wait:home_connect_button:60 $toggle "$connected" || fail "the connect before the tray quit failed"
await_gnome_mode "'manual'"
$drive trigger:tray_quit || fail "the tray has no quit action"
await_exit
expect_user_settings
echo "tray quit: the teardown restored the user's settings before the process ended"
