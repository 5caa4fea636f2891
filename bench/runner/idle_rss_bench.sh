#!/usr/bin/env bash
# idle_rss_bench.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR BARE_WINDOW
# The client's resident memory at rest (Xvfb, devservice and its demo nodes, devcore, a private
# bus) in three states, against a Qt hello-world window in the same run:
#  - signed in: the home page shown, 15 s after the sign-in;
#  - hidden: the window closed to the background, 65 s later (after the trim);
#  - connected: the demo shadowsocks node connected while hidden, 15 s later.
# Each line gives RSS and PSS (MiB, from smaps_rollup) and the resident part of the program's
# own code (the mappings of libvelmora_main.so, libapp*.so and the program).
. "$1/tests/e2e/connect_session.sh"
bare=$5

mib() { awk -v k="$1" '$1 == k":" {printf "%.1f", $2 / 1024}' "/proc/$2/smaps_rollup"; }
own_mib() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {own = ($6 ~ /(libvelmora_main|libapp[a-z_]*)\.so$|\/velmora$/)}
       own && $1 == "Rss:" {sum += $2} END {printf "%.1f", sum / 1024}' "/proc/$1/smaps"
}
report() { echo "$1: RSS $(mib Rss "$2") MiB, PSS $(mib Pss "$2") MiB, own code resident $(own_mib "$2") MiB"; }

xvfb-run -a -s "-screen 0 1600x900x24" "$bare" --stay 2>/dev/null &
wrapper=$!
sleep 8
pid=$(pgrep -P "$wrapper" -f "$bare") || fail "the hello-world window is not running"
report "hello-world window" "$pid"
kill "$pid"
wait "$wrapper" 2>/dev/null || true

set_prefs proxy_only
start_client
$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:home_connect_button:30 \
  text:home_selected_route_name:Shadowsocks:120 >/dev/null || fail "the sign-in failed"
pid=$(client_pid) || fail "the client's process is not found"
sleep 15
report "signed in" "$pid"
$drive click:caption_close >/dev/null || fail "the window has no close button"
# Without a tray to come back from, the close minimizes instead of hiding; say which it was.
if $drive gone:root_shell:5 >/dev/null 2>&1; then echo "the close hid the window"; else echo "the close left the window shown (minimized)"; fi
sleep 60
report "hidden, after the trim" "$pid"
$drive trigger:tray_connect "$connected" >/dev/null || fail "the connect failed"
sleep 15
report "connected" "$pid"
$drive quit >/dev/null
await_exit
