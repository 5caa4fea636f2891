#!/usr/bin/env bash
# system_proxy_watchdog_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The system proxy watchdog of a running client, against devservice, devcore and ss-server,
# with real gsettings on a private session bus: connected in system-proxy mode, another program
# points GNOME's proxy elsewhere. The watchdog checks every 30 s and reports a mismatch only the
# second time in a row, so the manual-proxy notice stays away past the first check and then
# names the mismatch; the core and its connections keep running. Once GNOME points at the
# client again the next check clears the notice, and the disconnect restores the user's own
# settings.
. "$(dirname "$0")/connect_session.sh"

user_settings
set_prefs system_proxy global
start_client
sign_in_and_connect || fail "the system-proxy connect failed"
await_gnome_mode "'manual'"
expect_client_settings

# Another program takes the proxy over right after the connect.
gsettings set org.gnome.system.proxy.http host "'other-proxy.example'"
# The first check, 30 s after the connect, sees the mismatch once and reports nothing.
$drive absent:manual_proxy_notice:40 || fail "the notice came up before a second check saw the mismatch"
echo "the first check's mismatch was not reported"
# The second, 30 s later, reports it.
$drive "text:manual_proxy_notice_reason:system proxy observation=mismatch:45" \
  || fail "the watchdog never reported the changed proxy"
echo "the second check reported the mismatch"
$drive "text:home_status_title:Connected:5" || fail "the session did not stay connected"
expect_page fetch_socks ss-server
echo "the core and its connections kept running"

# Pointing at the client again, the next check clears the notice.
gsettings set org.gnome.system.proxy.http host "'127.0.0.1'"
$drive gone:manual_proxy_notice:45 || fail "the notice stayed after the proxy pointed at the client again"
echo "a healthy check cleared the notice"

$drive $toggle "nottext:home_status_title:Connected:30" || fail "the disconnect failed"
await_gnome_mode "'none'"
expect_user_settings
echo "the disconnect restored the user's own settings"
$drive quit
await_exit
