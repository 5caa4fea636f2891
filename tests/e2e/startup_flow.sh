#!/usr/bin/env bash
# startup_flow.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The client's start-up against devservice under Xvfb, read through its debug log (a local
# diagnostic session under a key of the test's own) and its UI control:
#  1. a fresh data directory: every prerequisite stage, then past the start-up gate;
#  2. a damaged preferences file: quarantined, and the start goes on;
#  3. devservice refusing the bootstrap: the issue screen with its retry button; once
#     devservice answers again, the retry gets past it.
set -euo pipefail
. "$(dirname "$0")/e2e_setup.sh"
src=$1 devservice=$2 velmora=$3 state=$4
here=$(cd "$(dirname "$0")" && pwd)
probe="$here/startup_probe.py"
rm -rf "$state"
mkdir -p "$state"
key=$(openssl rand -hex 32)
client=
runner=
stop_client() {
  [ -n "$client" ] && kill "$client" 2>/dev/null || true
  [ -n "$runner" ] && wait "$runner" 2>/dev/null || true
  client= runner=
}
trap 'stop_client; stop_devservice "$state/service"' EXIT

start_devservice "$state/service" "$state/client.env"
control_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["control"])' "$state/service/ports.json")

# start_client NAME: a client over the home NAME (kept between calls with the same name).
start_client() {
  home="$state/$1"
  mkdir -p "$home"
  chmod 700 "$home"
  rm -f "$home/ui.sock" "$home/client.pid"
  unset QT_QPA_PLATFORM
  HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    VELMORA_DEV_DEBUG_LOG_KEY="$key" VELMORA_DEV_UI_CONTROL="$home/ui.sock" \
    timeout 120 xvfb-run -a -s "-screen 0 1600x900x24" \
    sh -c 'echo $$ >"$1"; exec "$2"' sh "$home/client.pid" "$velmora" 2>"$home/client.log" &
  runner=$!
  # Xvfb can take many seconds to come up while the whole suite runs beside it.
  for _ in $(seq 600); do
    [ -s "$home/client.pid" ] && break
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$home/client.pid" ] || fail "the client under xvfb-run never started"
  client=$(cat "$home/client.pid")
}
timeline() { python3 "$probe" log "$home/data/Tarnwell/logs/debug.local.log.enc" "$key" 2>/dev/null || true; }
ui() { python3 "$probe" ui "$home/ui.sock" "$@" 2>/dev/null || echo "unreachable"; }
fail() {
  echo "$1" >&2
  echo "--- timeline" >&2
  timeline | grep '\[Startup\]' >&2 || true
  echo "--- client log" >&2
  cat "$home/client.log" >&2 || true
  exit 1
}
# wait_for SECONDS TEST...: until the test command succeeds.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 5))); do
    "$@" && return 0
    kill -0 "$client" 2>/dev/null || fail "the client ended early"
    sleep 0.2
  done
  return 1
}
has_phase() { timeline | grep -qF "$1"; }
retry_shown() { [ "$(ui visible startup_issue_retry)" = "yes" ]; }
sign_in_shown() { [ "$(ui visible auth_screen)" = "yes" ]; }
screen_gone() { [ "$(ui visible startup_issue_screen)" = "no" ] && has_phase "security.initialize.success"; }

# 1. A fresh data directory.
start_client fresh
wait_for 60 has_phase "| startup.unauthenticated" || fail "the fresh start never got past the start-up gate"
for phase in startup.begin main.enter startup.error_handlers.ready prefs.recovery.clean post_update_cleanup.first_launch \
  settings.init.ready secure_storage.init.ready system_route.stale_sweep.clean startup.prerequisites.data_ready \
  startup.prerequisites.ready bundle_runtime.connection_safety.ready security.v3_bootstrap.ready security.initialize.success desktop_window.init.ready; do
  has_phase "| $phase" || fail "the fresh start's timeline lacks $phase"
done
# After the first frame: the user's own subscriptions, the entry pool, the bundle runtime's
# hooks and poll, then the idle policies and the trim.
wait_for 30 has_phase "| memory_trim.ready" || fail "the post-first-frame work never finished"
for phase in user_subscription.init.ready entry_pool.init.ready bundle_runtime.kill_switch_hook.ready \
  bundle_runtime.session_key_provider.ready bundle_runtime.poll.ready; do
  has_phase "| $phase" || fail "the fresh start's timeline lacks $phase"
done
[ "$(ui visible startup_issue_screen)" = "no" ] || fail "the fresh start shows the issue screen"
wait_for 30 sign_in_shown || fail "the fresh start never showed the sign-in screen"
stop_client
echo "fresh start: every prerequisite stage, then the sign-in screen"

# 2. A damaged preferences file.
mkdir -p "$state/damaged/data/velmora"
printf '{"settings_language": "en", ' >"$state/damaged/data/velmora/preferences.json"
start_client damaged
wait_for 60 has_phase "| startup.unauthenticated" || fail "the start with damaged preferences never got past the gate"
has_phase "prefs.recovery.recovered | quarantined=" || fail "the damaged preferences file was not quarantined"
has_phase "startup.report | startup_prefs_corruption_recovered" || fail "the quarantine was not reported"
ls "$home/data/velmora/" | grep -q 'preferences.json.corrupt-' || fail "no quarantined copy beside the preferences file"
stop_client
echo "damaged preferences: quarantined, and the client still started"

# 3. devservice refusing the bootstrap, then recovering.
python3 "$probe" control "$control_port" POST /control/faults '{"route": "/api/v3/client/bootstrap", "status": 503}' >/dev/null
start_client refused
wait_for 90 retry_shown || fail "no issue screen with a retry button while the bootstrap is refused"
has_phase "| security.v3_bootstrap.error" || fail "the refused bootstrap was not marked"
echo "refused bootstrap: $(ui text startup_issue_title) / retry: $(ui text startup_issue_retry)"
# While the bootstrap is refused the issue screen stays, whatever the gate's own 30 s retry does.
[ "$(ui click startup_issue_retry)" = "ok" ] || fail "the retry button could not be pressed while the bootstrap is refused"
wait_for 30 retry_shown || fail "a retry while the bootstrap is refused did not come back to the issue screen"
has_phase "| startup.unauthenticated" && fail "the start completed while the bootstrap was refused"
python3 "$probe" control "$control_port" DELETE /control/faults >/dev/null
# Now either a press or the gate's own retry may get past first: press whenever the button is
# there, until the screen is gone.
press_retry_until_past() {
  screen_gone && return 0
  [ "$(ui visible startup_issue_retry)" = "yes" ] && ui click startup_issue_retry >/dev/null
  return 1
}
wait_for 90 press_retry_until_past || fail "the retry after devservice recovered did not get past the issue screen"
has_phase "| startup.unauthenticated" || fail "the start was not completed after the retry"
wait_for 30 sign_in_shown || fail "the retry never reached the sign-in screen"
stop_client
echo "refused bootstrap: the issue screen, and a retry after recovery reached the sign-in screen"
