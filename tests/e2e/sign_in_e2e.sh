#!/usr/bin/env bash
# sign_in_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The client under Xvfb against devservice: signs in with the demo account through the real
# sign-in screen (typing into the fields found by key) and reaches the signed-in view; quits;
# starts again and is restored from the saved session without the sign-in screen, and offers an
# update seeded in devservice. Then, on a
# fresh installation, a desktop QR login confirmed through test control signs in too.
set -euo pipefail
. "$(dirname "$0")/e2e_setup.sh"
src=$1 devservice=$2 velmora=$3 state=$4
rm -rf "$state"
mkdir -p "$state"
home=$(mktemp -d)
qrhome=$(mktemp -d)
chmod 700 "$home" "$qrhome"
client=
cleanup() {
  [ -n "$client" ] && kill "$client" 2>/dev/null || true
  stop_devservice "$state"
  rm -rf "$home" "$qrhome"
}
trap cleanup EXIT

start_devservice "$state" "$state/client.env"
email=demo@velmora.test
password=velmora-demo
drive="python3 $src/tests/e2e/ui_drive.py"

# run HOME LOG STEP... : starts the client, drives it through the steps, waits for it to end.
run() {
  local dir=$1 log=$2
  shift 2
  rm -f "$dir/ui.sock"
  unset QT_QPA_PLATFORM
  HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" VELMORA_DEV_UI_DRIVER="$dir/ui.sock" \
    timeout 120 xvfb-run -a -s "-screen 0 1600x900x24" "$velmora" 2>"$log" &
  client=$!
  if ! $drive "$dir/ui.sock" "$@"; then
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    client=
    cat "$log" >&2
    return 1
  fi
  wait "$client" || { cat "$log" >&2; echo "the client did not end cleanly" >&2; return 1; }
  client=
}

# no_quarantine HOME WHEN: a sign-in on a fresh home moves none of its own records aside.
no_quarantine() {
  python3 - "$1/data/velmora/preferences.json" "$2" <<'PY'
import json, sys
path, when = sys.argv[1], sys.argv[2]
moved = [k for k in json.load(open(path)) if k.startswith(("identity_quarantine_v1_", "storage_unreadable_v1_"))]
if moved:
    sys.exit(f"{when}: the fresh home quarantined its own records: {', '.join(moved)}")
PY
}

run "$home" "$state/first.log" wait:auth_email_field:60 type:auth_email_field:$email type:auth_password_field:$password \
  click:auth_submit_button wait:root_shell:60 quit
no_quarantine "$home" "after the password sign-in"
echo "signed in through the sign-in screen"

run "$home" "$state/second.log" wait:root_shell:60 absent:auth_email_field:2 quit
no_quarantine "$home" "after the restart"
echo "restored from the saved session without the sign-in screen"

# An optional update seeded in devservice: the signed-in client offers it, and "Later" closes it.
seed_update() {
  python3 -c 'import json, sys, urllib.request
port = json.load(open(sys.argv[1]))["control"]
body = json.dumps({"mode": sys.argv[2]}).encode()
urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/control/update", data=body, method="POST",
                                              headers={"Content-Type": "application/json"}), timeout=10).read()' \
    "$state/ports.json" "$1"
}
seed_update optional
run "$home" "$state/update.log" wait:root_shell:60 wait:update_dialog_surface:30 text:update_dialog_version:1.2.41:10 \
  click:update_later quit
seed_update none
echo "offered the seeded update after sign-in"

run "$qrhome" "$state/qr.log" wait:auth_email_field:60 click:auth_desktop_qr_button wait:auth_qr_code:60 \
  "qrconfirm:$state/ports.json" wait:root_shell:60 quit
no_quarantine "$qrhome" "after the desktop QR login"
echo "signed in by a confirmed desktop QR login"
