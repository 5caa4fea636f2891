#!/usr/bin/env bash
# chat_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The support chat under Xvfb against devservice: signs in and opens the chat from the title
# bar; sends a text (devservice holds it); devservice's agent answers and the answer shows
# within the 3 s poll; a PNG with EXIF, location and text data is pasted, waits in the
# composer and is sent (devservice receives a 1920 x 1440 JPEG without any of it); the client
# restarts and shows the cached conversation while devservice still holds the chat's requests;
# devservice ends the session and the page shows the ended state.
set -euo pipefail
. "$(dirname "$0")/e2e_setup.sh"
src=$1 devservice=$2 velmora=$3 state=$4
rm -rf "$state"
mkdir -p "$state"
home=$(mktemp -d)
chmod 700 "$home"
client=
cleanup() {
  [ -n "$client" ] && kill "$client" 2>/dev/null || true
  stop_devservice "$state"
  rm -rf "$home"
}
trap cleanup EXIT

start_devservice "$state" "$state/client.env"
drive="python3 $src/tests/e2e/ui_drive.py"
tools="python3 $src/tests/e2e/chat_e2e_tools.py"
ports="$state/ports.json"
$tools make-png "$state/exif.png"

start_client() {
  rm -f "$home/ui.sock"
  unset QT_QPA_PLATFORM
  HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" VELMORA_DEV_UI_DRIVER="$home/ui.sock" \
    timeout 200 xvfb-run -a -s "-screen 0 1600x900x24" "$velmora" 2>>"$state/client.log" &
  client=$!
}
fail() {
  echo "$1" >&2
  [ -n "$client" ] && kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  client=
  cat "$state/client.log" >&2
  exit 1
}
stop_client() {
  wait "$client" || fail "the client did not end cleanly"
  client=
}

start_client
$drive "$home/ui.sock" wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:sidebar_customer_service:30 click:sidebar_customer_service \
  wait:cs_chat_page:10 wait:cs_chat_greeting:30 type:cs_chat_composer:Hello_support_from_e2e click:cs_chat_send_button \
  rows:cs_chat_messages:Hello_support_from_e2e:15 || fail "the text was not sent"
$tools wait-message "$ports" Hello_support_from_e2e 15 || fail "devservice did not receive the text"
$tools control "$ports" POST /control/cs/reply '{"text": "Agent_answer_42"}' >/dev/null
# The answer within one poll period (3 s) and a little for the reply to travel.
$drive "$home/ui.sock" rows:cs_chat_messages:Agent_answer_42:5 || fail "the agent's answer did not show within the poll"

$drive "$home/ui.sock" "clipimage:$state/exif.png" key:cs_chat_composer:Ctrl+V wait:cs_chat_pending_picture:10 || fail "no pasted picture"
# A pasted picture waits for the user's send.
sleep 1
if $tools control "$ports" GET /control/cs | python3 -c 'import json,sys; sys.exit(0 if json.load(sys.stdin)["uploads"] else 1)'; then
  fail "the pasted picture left before the user sent it"
fi
$drive "$home/ui.sock" click:cs_chat_send_button absent:cs_chat_pending_picture:1 || fail "the picture was not sent"
$tools check-jpeg "$ports" 60 || fail "the picture devservice received is wrong"
$drive "$home/ui.sock" quit || fail "the client did not quit"
stop_client

# The restart: devservice holds "cs.open" and "cs.history" for 8 s; the cached conversation
# must show before that.
$tools control "$ports" POST /control/cs '{"delay_ms": 8000}' >/dev/null
start_client
$drive "$home/ui.sock" wait:root_shell:60 wait:sidebar_customer_service:30 click:sidebar_customer_service wait:cs_chat_page:10 \
  rows:cs_chat_messages:Agent_answer_42:4 rows:cs_chat_messages:Hello_support_from_e2e:1 \
  || fail "the cached conversation did not show before the network answered"
$tools control "$ports" POST /control/cs '{"delay_ms": 0}' >/dev/null
# The held open has been answered (it found the session still open) before the session ends.
$tools wait-opens "$ports" 2 30 || fail "the restarted client never opened its session"
$tools control "$ports" POST /control/cs/end '{"status": "resolved"}' >/dev/null
$drive "$home/ui.sock" "text:cs_chat_status_banner:Conversation ended:30" || fail "the page never showed the ended state"
$drive "$home/ui.sock" quit || fail "the client did not quit"
stop_client
echo "sent a text and a picture, saw the agent's answer, the cached conversation after a restart and the ended session"
