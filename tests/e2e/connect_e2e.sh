#!/usr/bin/env bash
# connect_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# A user's connection through the home screen, against devservice, devcore and Debian's
# ss-server and trojan, with real gsettings on a private session bus:
#  1. proxy-only: sign in, connect the shadowsocks node, fetch a loopback page through the local
#     SOCKS and HTTP ports, watch the traffic figures move, switch to the trojan node while
#     connected and fetch again, disconnect;
#  2. system proxy: GNOME points at the local ports while connected and is back to the user's
#     own settings after the disconnect;
#  3. kill -9 while connected leaves GNOME pointing at the dead port; the next start restores it;
#  4. quit from the tray while connected: the settings are restored before the process ends.
set -euo pipefail
src=$1 devservice=$2 velmora=$3 state=$4
if [ -z "${VELMORA_CONNECT_HOME:-}" ]; then
  rm -rf "$state"
  mkdir -p "$state"
  home=$(mktemp -d)
  chmod 700 "$home"
  trap 'rm -rf "$home"' EXIT
  status=0
  # The dconf service the private bus starts keeps its settings inside the temporary home.
  VELMORA_CONNECT_HOME="$home" HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" GSETTINGS_BACKEND=dconf \
    dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi
home=$VELMORA_CONNECT_HOME
unset PKEXEC_UID SUDO_UID QT_QPA_PLATFORM
client=
web=
# The client's own process, under timeout and xvfb-run.
client_pid() {
  local wrapper
  wrapper=$(pgrep -P "$client" -x xvfb-run) && pgrep -P "$wrapper" -x velmora
}
cleanup() {
  if [ -n "$client" ]; then
    pid=$(client_pid) && kill "$pid" 2>/dev/null
    kill "$client" 2>/dev/null || true
  fi
  [ -n "$web" ] && kill "$web" 2>/dev/null || true
  DEVSERVICE_BIN="$devservice" "$src/devservice/start-demo.sh" stop "$state"
}
trap cleanup EXIT
fail() {
  echo "$*" >&2
  [ -f "$state/client.log" ] && cat "$state/client.log" >&2
  exit 1
}

DEVSERVICE_BIN="$devservice" "$src/devservice/start-demo.sh" start "$state" >"$state/client.env"
set -a
. "$state/client.env"
set +a
drive="python3 $src/tests/e2e/ui_drive.py $home/ui.sock"

# The page the proxied fetches must bring back, from a server on a port of its own choosing.
page="velmora connect check $$"
python3 - "$state/web.port" "$page" <<'PY' &
import http.server, sys
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = sys.argv[2].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Page)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_port))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
web=$!
for _ in $(seq 100); do [ -f "$state/web.port" ] && break; sleep 0.1; done
web_port=$(cat "$state/web.port")

# Two free local ports for the client's listeners.
read -r socks_port http_port < <(python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in held])')

prefs="$XDG_DATA_HOME/velmora/preferences.json"
set_prefs() {
  mkdir -p "$(dirname "$prefs")"
  python3 - "$prefs" "$1" "$socks_port" "$http_port" <<'PY'
import json, os, sys
path, mode, socks, http = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
prefs = json.load(open(path)) if os.path.exists(path) else {}
prefs.update({"settings_tunnel_mode": mode, "settings_local_socks_port": socks, "settings_local_http_port": http})
json.dump(prefs, open(path, "w"))
PY
}

start_client() {
  rm -f "$home/ui.sock"
  VELMORA_DEV_UI_DRIVER="$home/ui.sock" timeout 200 xvfb-run -a -s "-screen 0 1600x900x24" "$velmora" 2>>"$state/client.log" &
  client=$!
}
# Waits for the client to end by itself; fails when it does not end cleanly in time.
await_exit() {
  local rc=0
  wait "$client" || rc=$?
  client=
  [ "$rc" = 0 ] || fail "the client ended with status $rc"
}

fetch_socks() { curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.1:$web_port/"; }
fetch_http() { curl -sS --max-time 10 --proxy "http://127.0.0.1:$http_port" "http://127.0.0.1:$web_port/"; }
expect_page() {
  local got
  got=$("$@") || fail "the fetch through $1 failed"
  [ "$got" = "$page" ] || fail "the fetch through $1 brought back: $got"
}

connected="text:home_status_title:Connected:60"

expect_no_page() {
  if "$@" >/dev/null 2>&1; then fail "a fetch through $1 still worked after the disconnect"; fi
}
gnome() { gsettings get "org.gnome.system.proxy$1" "$2"; }
expect_gnome() {
  local got
  got=$(gnome "$1" "$2")
  [ "$got" = "$3" ] || fail "org.gnome.system.proxy$1 $2 is $got, expected $3"
}
# Waits until GNOME's proxy mode reads $1 (the client sets it after its own waits).
await_gnome_mode() {
  for _ in $(seq 150); do
    [ "$(gnome "" mode)" = "$1" ] && return 0
    sleep 0.2
  done
  fail "GNOME's proxy mode stayed $(gnome "" mode), expected $1"
}
user_settings() {
  gsettings set org.gnome.system.proxy mode "'none'"
  gsettings set org.gnome.system.proxy.http host "'corp-proxy.example'"
  gsettings set org.gnome.system.proxy.http port 3128
}
expect_user_settings() {
  expect_gnome "" mode "'none'"
  expect_gnome .http host "'corp-proxy.example'"
  expect_gnome .http port 3128
}
expect_client_settings() {
  expect_gnome "" mode "'manual'"
  expect_gnome .http host "'127.0.0.1'"
  expect_gnome .http port "$http_port"
}

connected="text:home_status_title:Connected:60"
toggle=click:node_action_toggle_connection

# --- 1. proxy-only ------------------------------------------------------------------------
set_prefs proxy_only
start_client
$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:home_connect_button:30 \
  text:home_selected_route_name:Shadowsocks:30 $toggle "$connected" \
  || fail "the shadowsocks node never connected"
before=$($drive print:home_metric_download)
expect_page fetch_socks
expect_page fetch_http
# The figure is a rate, sampled once a second: fetch until a sample has seen the bytes.
moved=
for _ in $(seq 15); do
  fetch_socks >/dev/null || true
  if $drive "nottext:home_metric_download:$before:1" >/dev/null 2>&1; then moved=1; break; fi
done
[ -n "$moved" ] || fail "the download figure stayed at $before"
echo "proxy-only: the page came through the SOCKS and HTTP ports and the figures moved"

# The trojan node, chosen while connected, carries the next fetches.
$drive click:home_selected_route_surface wait:node_card_2:10 click:node_card_2 text:home_selected_route_name:Trojan:30 "$connected" \
  || fail "the switch to the trojan node did not connect"
expect_page fetch_socks
echo "switched to the trojan node while connected; the page still came through"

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
expect_page fetch_http
$drive $toggle "nottext:home_status_title:Connected:30" || fail "the system-proxy disconnect failed"
await_gnome_mode "'none'"
expect_user_settings
echo "system proxy: GNOME pointed at the local ports while connected and is the user's own again"

# --- 3. kill -9 while connected -----------------------------------------------------------
$drive $toggle "$connected" || fail "the second system-proxy connect failed"
await_gnome_mode "'manual'"
pid=$(client_pid) || fail "the client's process is not found"
kill -9 "$pid"
wait "$client" 2>/dev/null || true
client=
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
