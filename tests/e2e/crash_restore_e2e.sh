#!/usr/bin/env bash
# crash_restore_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# kill -9 of the client in system-proxy mode at the moments its proxy settings change, with
# real gsettings on a private session bus; after each, the next start must give the user's own
# GNOME settings back:
#  1. during the connect, halfway through pointing GNOME at the local ports;
#  2. during a switch to another node while connected;
#  3. during the disconnect, halfway through putting the user's settings back;
#  4. during the start-up sweep that puts them back after a crash;
#  5. during a settings write (a preferences file made large, so that each write takes long
#     enough for the kill to land inside it): the next start reads either the old or the new
#     value, nothing is quarantined, the file keeps every other member, and the killed write's
#     temporary file is gone.
# A gsettings wrapper ahead on the client's PATH lingers a second after every "set" while the
# file $slow exists, so that a kill lands inside a change rather than before or after it. It
# lingers after the write, not before: a wrapper the kill leaves behind writes nothing later.
. "$(dirname "$0")/connect_session.sh"

control="$state/core-control.json"
echo '{}' >"$control"
export ZYNCORE_CONTROL_FILE="$control"
slow="$state/slow-gsettings"
mkdir -p "$state/bin"
cat >"$state/bin/gsettings" <<EOF
#!/bin/sh
$(command -v gsettings) "\$@" || exit
if [ "\$1" = set ] && [ -e "$slow" ]; then sleep 1; fi
exit 0
EOF
chmod +x "$state/bin/gsettings"
export PATH="$state/bin:$PATH"

# Waits until GNOME's KEY under SCHEMA reads VALUE.
await_gnome() {
  for _ in $(seq 150); do
    [ "$(gnome "$1" "$2")" = "$3" ] && return 0
    sleep 0.1
  done
  fail "org.gnome.system.proxy$1 $2 stayed $(gnome "$1" "$2"), expected $3"
}
# The next start restores the user's settings before anything can connect.
expect_restored_by_next_start() {
  start_client
  $drive wait:home_connect_button:60 || fail "$1: the client did not start after the kill"
  await_gnome .http host "'corp-proxy.example'"
  await_gnome "" mode "'none'"
  expect_user_settings
  echo "$1: the next start put the user's own settings back"
}

user_settings
set_prefs system_proxy
start_client
sign_in_and_connect || fail "the first system-proxy connect failed"
await_gnome_mode "'manual'"
$drive $toggle "text:home_status_title:Disconnected:30" || fail "the first disconnect failed"
await_gnome_mode "'none'"
expect_user_settings

# --- 1. during the connect ---------------------------------------------------------------
touch "$slow"
$drive $toggle || fail "the connect press was refused"
await_gnome .http host "'127.0.0.1'"
title=$($drive print:home_status_title)
[[ "$title" != Connected* ]] || fail "the connect finished before the kill (\"$title\")"
kill_client
[ "$(gnome "" mode)" = "'none'" ] && [ "$(gnome .http host)" = "'127.0.0.1'" ] || fail "the kill missed the half-applied settings"
rm -f "$slow"
expect_restored_by_next_start "kill -9 during the connect"

# --- 2. during a node switch -------------------------------------------------------------
$drive $toggle "$connected" || fail "the connect before the node switch failed"
await_gnome_mode "'manual'"
# Every way a switch can go (in place through a swap, or a full reconnect) takes 3 s per step.
python3 -c 'import json, sys
slow = {"delay_ms": 3000}
names = ["zyn_begin", "zyn_end", "zyn_set_active_outbound", "zyn_swap_outbound", "zyn_swap_outbounds"]
json.dump({"exports": {name: slow for name in names}}, open(sys.argv[1], "w"))' "$control"
$drive click:home_selected_route_surface wait:node_card_2:10 click:node_card_2 || fail "the other node could not be chosen"
sleep 1
title=$($drive print:home_status_title)
[[ "$title" != Connected* ]] || fail "the switch was not running at the kill (\"$title\")"
kill_client
echo '{}' >"$control"
expect_restored_by_next_start "kill -9 during a node switch (\"$title\")"

# --- 3. during the disconnect's restore --------------------------------------------------
$drive $toggle "$connected" || fail "the connect before the disconnect failed"
await_gnome_mode "'manual'"
touch "$slow"
$drive $toggle || fail "the disconnect press was refused"
await_gnome .http host "'corp-proxy.example'"
[ "$(gnome "" mode)" = "'manual'" ] || fail "the restore finished before the kill"
kill_client
rm -f "$slow"
expect_restored_by_next_start "kill -9 during the disconnect's restore"

# --- 4. during the start-up sweep --------------------------------------------------------
$drive $toggle "$connected" || fail "the connect before the crash failed"
await_gnome_mode "'manual'"
kill_client
touch "$slow"
start_client
await_gnome .http host "'corp-proxy.example'"
[ "$(gnome "" mode)" = "'manual'" ] || fail "the start-up sweep finished before the kill"
kill_client
rm -f "$slow"
expect_restored_by_next_start "kill -9 during the start-up sweep"

# --- 5. during a settings write ----------------------------------------------------------
$drive quit
await_exit
python3 - "$prefs" <<'PY'
import json, sys
prefs = json.load(open(sys.argv[1]))
prefs["e2e_padding"] = "p" * (32 << 20)
json.dump(prefs, open(sys.argv[1], "w"))
PY
# Reads the route mode the file holds, after checking that it is whole.
stored_route_mode() {
  python3 - "$prefs" <<'PY'
import json, sys
prefs = json.load(open(sys.argv[1]))
if prefs.get("e2e_padding") != "p" * (32 << 20):
    sys.exit("the padding member is gone or cut")
print(prefs.get("settings_route_mode", "rule"))
PY
}
in_file=0 kept=0
for delay in 0.2 0.5 0.8 1.1 1.4; do
  start_client
  $drive wait:route_mode_global:60 || fail "settings write: the client did not start"
  before=$(stored_route_mode) || fail "settings write: the file was damaged before the trial"
  if [ "$before" = global ]; then target=rule; else target=global; fi
  $drive click:route_mode_$target || fail "settings write: the route mode switch was refused"
  sleep "$delay"
  kill_client
  # Only the killed write's own temporary files: the next start may be writing one of its own.
  killed_temps=$(ls "$(dirname "$prefs")"/preferences.json.tmp-* 2>/dev/null || true)
  [ -n "$killed_temps" ] && in_file=$((in_file + 1))
  after=$(stored_route_mode) || fail "settings write: kill -9 after ${delay}s left a damaged file"
  [ "$after" = "$before" ] || [ "$after" = "$target" ] || fail "settings write: the route mode reads $after"
  [ "$after" = "$before" ] && kept=$((kept + 1))
  start_client
  $drive wait:route_mode_global:60 || fail "settings write: the client did not start after the kill"
  ls "$(dirname "$prefs")"/preferences.json.corrupt-* >/dev/null 2>&1 && fail "settings write: the next start quarantined the file"
  for temp in $killed_temps; do
    [ -e "$temp" ] && fail "settings write: the next start left the killed write's temporary file"
  done
  [ "$(stored_route_mode)" = "$after" ] || fail "settings write: the next start changed the route mode"
  $drive quit
  await_exit
  echo "kill -9 ${delay}s into a settings write: the route mode reads $after ($before before), nothing quarantined"
done
echo "settings write: $kept of 5 kills kept the old value, $in_file left a temporary file behind (removed by the next start)"
