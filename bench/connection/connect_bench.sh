#!/usr/bin/env bash
# connect_bench.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR [TRIALS]
# The connection's figures through the running client (Xvfb, devservice, devcore, ss-server,
# real gsettings on a private bus), each against a direct fetch of the same loopback page:
#  - connect to first byte: from the connect click to the first page through the SOCKS port,
#    in proxy-only and in system-proxy mode (median of 5);
#  - disconnect to restored: from the disconnect click until GNOME is the user's own again;
#  - kill -9 restore: TRIALS times (20 by default) connected in system-proxy mode, kill -9 the
#    client, start it again and count the runs whose settings the start-up restored.
trials=${5:-20}
. "$1/tests/e2e/connect_session.sh"

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
direct_ms() {
  for _ in 1 2 3 4 5; do
    curl -sS -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$web_port/"
  done | awk '{print $1 * 1000}' | median
}
# Milliseconds from the connect click to the first page through the SOCKS port.
connect_to_first_byte() {
  local start
  start=$(now_ms)
  $drive $toggle >/dev/null
  until [ "$(curl -s --max-time 1 --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.1:$web_port/")" = "$page" ]; do
    [ $(($(now_ms) - start)) -lt 60000 ] || fail "no page through the SOCKS port within 60 s"
    sleep 0.01
  done
  echo $(($(now_ms) - start))
  $drive "$connected" >/dev/null || fail "the client never showed the connection"
}
disconnect() {
  $drive $toggle "nottext:home_status_title:Connected:30" >/dev/null || fail "the disconnect failed"
}
round() {
  local mode=$1 samples=()
  for _ in 1 2 3 4 5; do
    samples+=("$(connect_to_first_byte)")
    disconnect
    [ "$mode" = system_proxy ] && await_gnome_mode "'none'"
  done
  printf '%s\n' "${samples[@]}" | median
}

set_prefs proxy_only
start_client
$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:home_connect_button:30 >/dev/null || fail "the sign-in failed"
proxy_only=$(round proxy_only)
$drive quit >/dev/null
await_exit

user_settings
set_prefs system_proxy
start_client
$drive wait:home_connect_button:60 >/dev/null || fail "the saved session did not reach the home page"
system_proxy=$(round system_proxy)
restored=()
for _ in 1 2 3 4 5; do
  $drive $toggle "$connected" >/dev/null || fail "the connect failed"
  await_gnome_mode "'manual'"
  start=$(now_ms)
  $drive $toggle >/dev/null
  await_gnome_mode "'none'"
  restored+=($(($(now_ms) - start)))
  $drive "nottext:home_status_title:Connected:30" >/dev/null
done
disconnect_ms=$(printf '%s\n' "${restored[@]}" | median)

count=0
for _ in $(seq "$trials"); do
  $drive wait:home_connect_button:60 $toggle "$connected" >/dev/null || fail "the connect before a kill failed"
  await_gnome_mode "'manual'"
  kill_client
  start_client
  for _ in $(seq 100); do
    [ "$(gnome "" mode)" = "'none'" ] && break
    sleep 0.1
  done
  [ "$(gnome "" mode)" = "'none'" ] && [ "$(gnome .http host)" = "'corp-proxy.example'" ] && count=$((count + 1))
done
$drive quit >/dev/null || true
await_exit

direct=$(direct_ms)
echo "direct fetch of the loopback page:            ${direct} ms (median of 5)"
echo "connect to first byte, proxy-only:            ${proxy_only} ms (median of 5)"
echo "connect to first byte, system proxy:          ${system_proxy} ms (median of 5)"
echo "disconnect to restored GNOME settings:        ${disconnect_ms} ms (median of 5)"
echo "kill -9 while connected, restored at restart: ${count} of ${trials}"
