#!/usr/bin/env bash
# lan_share_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# LAN sharing in the running client, against devservice and devcore: turned on in the LAN
# exposure dialog with its generated account, the next connect opens both listeners on all
# addresses with that account. A client that comes from the machine's own network address
# (not loopback) is refused without the account and carried with it, over SOCKS5 and HTTP; a
# loopback client still needs none. Exits 77 (skipped) on a machine without a non-loopback
# IPv4 address.
. "$(dirname "$0")/connect_session.sh"

lan_ip=$(ip -4 -o addr show scope global 2>/dev/null | awk '{ split($4, a, "/"); print a[1]; exit }')
if [ -z "$lan_ip" ]; then
  echo "no non-loopback IPv4 address on this machine: nothing to share the proxy on"
  exit 77
fi

set_prefs proxy_only
start_client
$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:home_connect_button:30 text:home_selected_route_name:Shadowsocks:30 \
  || fail "the demo account did not sign in"

# The dialog generates the account; the password shows once asked for.
credentials=$($drive click:sidebar_settings wait:settings_page:10 click:settings_lan_share wait:lan_dialog:10 \
  click:lan_dialog_switch click:lan_dialog_password_toggle print:lan_dialog_user print:lan_dialog_password) \
  || fail "the LAN exposure dialog did not open"
credentials=$(grep -v '^ok ' <<<"$credentials") # the printed values, without the steps' reports
user=$(sed -n 1p <<<"$credentials")
pass=$(sed -n 2p <<<"$credentials")
[ -n "$user" ] && [ -n "$pass" ] || fail "the dialog showed no account (user '$user')"
[[ "$pass" =~ ^[A-Z2-7]+$ ]] || fail "the generated password is not base32: $pass"
$drive click:lan_dialog_save gone:lan_dialog:10 || fail "the LAN settings were not saved"
grep -q '"settings_lan_proxy_enabled": *true' "$prefs" || fail "the LAN switch was not stored"
! grep -q "$pass" "$prefs" || fail "the LAN password is stored in the clear in the preferences file"

$drive click:sidebar_nav_connect wait:home_connect_button:10 $toggle "$connected" || fail "the connect with LAN sharing failed"

via_socks() { curl -sS --max-time 10 --socks5-hostname "$1" "http://localhost:$web_port/"; }
# --fail: an HTTP proxy refuses with a 407 status, which curl otherwise reports as a success.
via_http() { curl -sS --fail --max-time 10 --proxy "$1" "http://localhost:$web_port/"; }
refused() {
  if out=$("$@" 2>&1); then fail "a client without the account was carried ($*): $out"; fi
}
carried() {
  local got
  got=$("$@") || fail "a client with the account was refused ($*)"
  [[ "$got" == "$page "* ]] || fail "the fetch ($*) brought back: $got"
}
refused via_socks "$lan_ip:$socks_port"
refused via_socks "wrong:$pass@$lan_ip:$socks_port"
carried via_socks "$user:$pass@$lan_ip:$socks_port"
refused via_http "http://$lan_ip:$http_port"
carried via_http "http://$user:$pass@$lan_ip:$http_port"
echo "LAN sharing: a client from $lan_ip needs the generated account on both listeners"
carried via_socks "127.0.0.2:$socks_port"
carried via_http "http://127.0.0.1:$http_port"
echo "LAN sharing: loopback clients still need no account"

$drive $toggle "nottext:home_status_title:Connected:30" quit
await_exit
