#!/usr/bin/env bash
# The wine session the Windows layer's tests share: a private prefix, a virtual display
# (wine needs an X server for top-level windows) and a holder process that keeps the prefix's
# server and system processes alive, so each test program starts in a fraction of a second.
#
#   wine-session.sh start STATE HOLDER   make the prefix if needed, start the display and holder
#   wine-session.sh run STATE PROGRAM... run a program in the session (starting it if needed)
#   wine-session.sh stop STATE           end the holder, the prefix's processes and the display
set -euo pipefail
command=$1
state=$(mkdir -p "$2" && cd "$2" && pwd)
shift 2

export WINEPREFIX="$state/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="

started() {
  [ -f "$state/display" ] && [ -f "$state/xvfb.pid" ] && kill -0 "$(cat "$state/xvfb.pid")" 2>/dev/null \
    && [ -f "$state/holder.pid" ] && kill -0 "$(cat "$state/holder.pid")" 2>/dev/null
}

start() {
  local holder=$1
  started && return 0
  stop_session
  # -displayfd picks a free display number and writes it once the server listens.
  exec 3> >(cat > "$state/display.tmp")
  setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$state/xvfb.log" 2>&1 &
  echo $! > "$state/xvfb.pid"
  exec 3>&-
  for _ in $(seq 100); do [ -s "$state/display.tmp" ] && break; sleep 0.05; done
  [ -s "$state/display.tmp" ] || { echo "Xvfb did not start" >&2; cat "$state/xvfb.log" >&2; return 1; }
  echo ":$(head -n1 "$state/display.tmp")" > "$state/display"
  export DISPLAY=$(cat "$state/display")
  if [ ! -f "$state/prefix-ready" ]; then
    wineboot -i </dev/null >"$state/wineboot.log" 2>&1
    # The target is Windows 10; a fresh prefix reports Windows 7.
    wine winecfg /v win10 </dev/null >>"$state/wineboot.log" 2>&1
    touch "$state/prefix-ready"
  fi
  # A Unix symbolic link to a directory, which wine shows as a reparse point (its own
  # CreateSymbolicLinkW makes none): the journal's refusals are tried on it.
  mkdir -p "$state/links/target"
  ln -sfn target "$state/links/directory-link"
  # Every wine process started before the holder's would spawn the prefix's server and
  # system processes itself, and they would keep its output open: wait until the holder is up.
  rm -f "$state/holder.ready"
  setsid wine "$holder" 'Z:'"${state//\//\\}"'\holder.ready' </dev/null >"$state/holder.log" 2>&1 &
  echo $! > "$state/holder.pid"
  for _ in $(seq 600); do [ -s "$state/holder.ready" ] && return 0; sleep 0.05; done
  echo "the wine holder did not start" >&2
  cat "$state/holder.log" >&2
  return 1
}

stop_session() {
  if [ -f "$state/holder.pid" ] || [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null || true
  fi
  for pidfile in holder.pid xvfb.pid; do
    if [ -f "$state/$pidfile" ]; then
      kill "$(cat "$state/$pidfile")" 2>/dev/null || true
      rm -f "$state/$pidfile"
    fi
  done
  rm -f "$state/display" "$state/display.tmp"
}

case "$command" in
  start) start "$1" ;;
  run)
    if ! started; then
      start "${VELMORA_WINE_HOLDER:?the holder program, when the session is not started}"
    fi
    export DISPLAY=$(cat "$state/display")
    exec wine "$@"
    ;;
  stop) stop_session ;;
  *) echo "usage: wine-session.sh start|run|stop STATE ..." >&2; exit 2 ;;
esac
