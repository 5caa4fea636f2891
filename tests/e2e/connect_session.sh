# connect_session.sh: sourced by the connection end-to-end test and benchmark, with the
# caller's arguments SOURCE_DIR DEVSERVICE VELMORA STATE_DIR. It re-runs the caller inside a
# private session bus and a temporary home, starts devservice with its demo nodes and a
# loopback page, picks two free ports for the client's listeners, and defines the helpers
# both drive the client with.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/e2e_setup.sh"
src=$1 devservice=$2 velmora=$3 state=$4
if [ -z "${VELMORA_CONNECT_HOME:-}" ]; then
  rm -rf "$state"
  mkdir -p "$state"
fi
. "$src/tests/e2e/private_desktop.sh"
private_desktop VELMORA_CONNECT_HOME "$0" "$@"
unset QT_QPA_PLATFORM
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
  stop_devservice "$state"
}
trap cleanup EXIT
fail() {
  echo "$*" >&2
  [ -f "$state/client.log" ] && cat "$state/client.log" >&2
  exit 1
}

start_devservice "$state" "$state/client.env"
drive="python3 $src/tests/e2e/ui_drive.py $home/ui.sock"

# The page the proxied fetches must bring back, from a server on a port of its own choosing;
# it adds the name of the program that dialled it, so a fetch shows whether the node carried it.
page="velmora connect check $$"
python3 "$src/tests/e2e/caller_page.py" "$state/web.port" "$page" &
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
# set_prefs TUNNEL_MODE [ROUTE_MODE]: the stored settings the next start reads.
set_prefs() {
  mkdir -p "$(dirname "$prefs")"
  python3 - "$prefs" "$1" "$socks_port" "$http_port" "${2:-}" <<'PY'
import json, os, sys
path, mode, socks, http, route = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
prefs = json.load(open(path)) if os.path.exists(path) else {}
prefs.update({"settings_tunnel_mode": mode, "settings_local_socks_port": socks, "settings_local_http_port": http})
if route:
    prefs["settings_route_mode"] = route
json.dump(prefs, open(path, "w"))
PY
}

start_client() {
  rm -f "$home/ui.sock"
  VELMORA_DEV_UI_DRIVER="$home/ui.sock" timeout "${client_limit:-280}" xvfb-run -a -s "-screen 0 1600x900x24" "$velmora" 2>>"$state/client.log" &
  client=$!
}
# Waits for the client to end by itself; fails when it does not end cleanly in time.
# kill -9 of the client, as a crash would end it.
kill_client() {
  local pid
  pid=$(client_pid) || fail "the client's process is not found"
  kill -9 "$pid"
  wait "$client" 2>/dev/null || true
  client=
}
await_exit() {
  local rc=0
  wait "$client" || rc=$?
  client=
  [ "$rc" = 0 ] || fail "the client ended with status $rc"
}

# The page by name: the core hands a name to the node in global mode, while an address in a
# private range (127.0.0.1 included) always goes direct.
fetch_socks() { curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$socks_port" "http://localhost:$web_port/"; }
fetch_http() { curl -sS --max-time 10 --proxy "http://127.0.0.1:$http_port" "http://localhost:$web_port/"; }
# expect_page FETCH [CALLER]: the fetch brings the page back, dialled by the program CALLER
# (by any program when none is named).
expect_page() {
  local got
  got=$("$1") || fail "the fetch through $1 failed"
  if [ -n "${2:-}" ]; then
    [ "$got" = "$page $2" ] || fail "the fetch through $1 brought back: $got (expected the page dialled by $2)"
  else
    [ "${got%% *}" = "${page%% *}" ] && [[ "$got" == "$page "* ]] || fail "the fetch through $1 brought back: $got"
  fi
}

connected="text:home_status_title:Connected:60"

# A home page rate figure ("0 B/s", "992 KB/s", "1.0 MB/s") in MiB/s.
rate_of() {
  python3 -c '
import sys
value, unit = sys.argv[1].split()
print(float(value) / {"B/s": 1048576, "KB/s": 1024, "MB/s": 1}[unit])' "$1"
}
# expect_rate download|upload URL: while a transfer of 1 MiB/s runs through the SOCKS port
# (the page's paced download, or curl's paced upload of 40 MiB), the figure reads between
# 0.5 and 1.5 MiB/s for three samples in a row within 30 samples; fails with what it read.
expect_rate() {
  local direction=$1 url=$2 transfer seen= inRow=0 figure rate
  if [ "$direction" = upload ]; then
    truncate -s $((40 * 1048576)) "$state/upload.bin"
    curl -sS --max-time 60 --limit-rate 1048576 --socks5-hostname "127.0.0.1:$socks_port" -T "$state/upload.bin" -o /dev/null "$url" &
  else
    curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$socks_port" -o /dev/null "$url" &
  fi
  transfer=$!
  for _ in $(seq 30); do
    sleep 1
    figure=$($drive "print:home_metric_$direction")
    seen="$seen [$figure]"
    rate=$(rate_of "$figure")
    if python3 -c 'import sys; sys.exit(not 0.5 <= float(sys.argv[1]) <= 1.5)' "$rate"; then
      inRow=$((inRow + 1))
      [ "$inRow" -ge 3 ] && break
    else
      inRow=0
    fi
  done
  kill "$transfer" 2>/dev/null || true
  wait "$transfer" 2>/dev/null || true
  [ "$inRow" -ge 3 ] || fail "the $direction figure did not read 0.5 to 1.5 MiB/s three times in a row during a 1 MiB/s $direction:$seen"
}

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

# Signs the demo account in through the sign-in screen and connects the shadowsocks node from
# the home screen until it says "Connected".
sign_in_and_connect() {
  $drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
    click:auth_submit_button wait:root_shell:60 wait:home_connect_button:30 \
    text:home_selected_route_name:Shadowsocks:120 $toggle "$connected"
}
