#!/usr/bin/env bash
# connect_tun_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# TUN mode through the home screen, against devservice and devcore's simulated adapter: the
# stored tunnel mode is TUN and the route mode global; sign in, connect the shadowsocks node
# until the home screen says "Connected"; devcore's adapter is up with the bypass routes the
# client handed it (its route marker in the core's data directory), a fetch through the local
# port is dialled by ss-server and GNOME's proxy is left alone; the trojan node picked while
# connected takes over with the adapter up and trojan dialling the page; the
# disconnect takes the adapter down.
. "$(dirname "$0")/connect_session.sh"

# devcore keeps this marker of its bypass routes while its adapter is up.
tun_marker() { find "$home" -name tun-bypass-routes.json -print -quit 2>/dev/null; }
await_tun() {
  local marker
  for _ in $(seq 150); do
    marker=$(tun_marker)
    if [ "$1" = up ] && [ -n "$marker" ]; then echo "$marker"; return 0; fi
    if [ "$1" = down ] && [ -z "$marker" ]; then return 0; fi
    sleep 0.2
  done
  fail "devcore's TUN adapter did not go $1"
}

set_prefs tun global
start_client
sign_in_and_connect || fail "the TUN connect never showed Connected"
marker=$(await_tun up)
grep -q '"1.1.1.1"' "$marker" || fail "the adapter's bypass routes lack the DNS resolvers: $(cat "$marker")"
expect_page fetch_socks ss-server
expect_gnome "" mode "'none'"
echo "TUN: devcore's adapter is up with $(cat "$marker"), the local ports carry the fetch, GNOME is untouched"

# The trojan node, chosen while connected, takes over; the adapter stays up.
$drive click:home_selected_route_surface wait:node_card_2:10 click:node_card_2 text:home_selected_route_name:Trojan:30 "$connected" \
  || fail "the switch to the trojan node did not connect in TUN mode"
await_tun up >/dev/null
expect_page fetch_socks trojan
echo "switched to the trojan node while connected in TUN mode; the adapter is up and the page still came through"

$drive $toggle "nottext:home_status_title:Connected:30" || fail "the TUN disconnect did not end the connection"
await_tun down
expect_no_page fetch_socks
echo "disconnected: devcore's adapter is down"
$drive quit
await_exit
