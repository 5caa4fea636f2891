#!/usr/bin/env bash
# notices_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The announcements and the invite page of the running client under Xvfb against devservice:
# sign in; the announcements list devservice's notices, the first with its "NEW" badge, which
# goes once the card has been on screen; its image from a host off the operator's list shows as
# "[image: host-not-allowed]"; its https link opens through the desktop's URL handler (a fake
# browser set as the handler of every scheme in the test's own XDG folders) and its javascript
# link reaches no handler; the invite page shows the code, and its share dialog a QR code that
# decodes (zbarimg) to the registration link, which its copy button puts on the clipboard.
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
  if [ -f "$home/velmora.pid" ]; then kill "$(cat "$home/velmora.pid")" 2>/dev/null || true; fi
  stop_devservice "$state"
  rm -rf "$home"
}
trap cleanup EXIT
fail() {
  echo "$1" >&2
  cat "$state/client.log" >&2
  exit 1
}

start_devservice "$state" "$state/client.env"
drive="python3 $src/tests/e2e/ui_drive.py $home/ui.sock"

# The desktop's handler for every scheme a notice may link to: it only writes down what it got.
mkdir -p "$home/data/applications" "$home/config"
cat >"$home/fake-browser.sh" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >>"$home/opened-urls.txt"
SCRIPT
chmod 700 "$home/fake-browser.sh"
cat >"$home/data/applications/velmora-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$home/fake-browser.sh %u
MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;x-scheme-handler/javascript;
NoDisplay=true
DESKTOP
{
  echo '[Default Applications]'
  for scheme in https http mailto javascript; do echo "x-scheme-handler/$scheme=velmora-test-browser.desktop"; done
} >"$home/config/mimeapps.list"

rm -f "$home/ui.sock"
unset QT_QPA_PLATFORM
env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" XDG_DATA_DIRS="$home/data:/usr/share" VELMORA_DEV_UI_DRIVER="$home/ui.sock" \
  timeout 200 xvfb-run -a -s "-screen 0 1600x900x24" \
  sh -c 'echo "$DISPLAY" >"$1/display"; echo "$XAUTHORITY" >"$1/xauthority"; echo $$ >"$1/velmora.pid"; exec "$2"' sh "$home" "$velmora" 2>>"$state/client.log" &
client=$!

$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:page_content_connect:10 || fail "the demo account did not reach the root shell"

# The announcements: the badge on first display, gone once the card has stayed on screen. A
# card is a row of the list; a tap on it puts the reader (its selectable body) over it.
$drive click:sidebar_nav_announcement wait:announcement_notice_1:30 data:announcement_notice_1:new:true:1 \
  || fail "the first notice did not show with its NEW badge"
$drive wait:announcement_notice_4:10 click:announcement_notice_2 "text:announcement_notice_reader:[image: host-not-allowed]:10" \
  click:announcement_notice_1 "text:announcement_notice_reader:[image: host-not-allowed]:10" \
  data:announcement_notice_1:new:false:20 \
  || fail "the notices, their refused images or the clearing of the NEW badge did not show"
echo "listed devservice's notices with the NEW badge, which went once the card had been seen; refused images show as such"

# Its links through the keyboard: the https one reaches the handler; the javascript one is no link.
$drive key:announcement_notice_reader:Tab key:announcement_notice_reader:Return || fail "the notice body took no keys"
for _ in $(seq 50); do [ -s "$home/opened-urls.txt" ] && break; sleep 0.2; done
$drive key:announcement_notice_reader:Tab key:announcement_notice_reader:Return || fail "the notice body took no keys"
sleep 2
[ "$(head -n 1 "$home/opened-urls.txt" 2>/dev/null)" = "https://status.velmora.app/maintenance" ] \
  || fail "the URL handler did not get the notice's https link: $(cat "$home/opened-urls.txt" 2>/dev/null)"
if grep -qv '^https://status.velmora.app/maintenance$' "$home/opened-urls.txt"; then
  fail "the URL handler got more than the https link: $(cat "$home/opened-urls.txt")"
fi
echo "the https link opened through the desktop's URL handler; nothing else reached it"

# The invite page: the code, then the share dialog's QR code read back from the screen.
$drive click:sidebar_nav_invite wait:invite_code_card:30 text:invite_code:DEMO:10 wait:invite_qr_button:10 \
  click:invite_share_button wait:invite_share_qr:10 || fail "the invite page or its share dialog did not show"
sleep 1
XAUTHORITY="$(cat "$home/xauthority")" xwd -root -silent -display "$(cat "$home/display")" >"$state/invite.xwd"
decoded=$(zbarimg -q --raw "$state/invite.xwd" || true)
echo "$decoded" | grep -qx 'https://www.velmora.app/#/auth/register?code=DEMO[A-Za-z0-9]*' \
  || fail "the QR codes on screen read '$decoded', not the registration link"
$drive click:invite_copy_link_button 'clipboard:https://www.velmora.app/#/auth/register?code=DEMO' quit \
  || fail "the share dialog's copy button did not put the link on the clipboard"
wait "$client" || fail "the client did not end cleanly"
client=
echo "the invite page showed the code and a QR code of the registration link ($(echo "$decoded" | head -n 1))"
