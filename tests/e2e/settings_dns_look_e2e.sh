#!/usr/bin/env bash
# settings_dns_look_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The settings and profile pages of the running client, against devservice and devcore:
#  1. custom DNS servers set in the DNS dialog reach the configuration devcore starts with at
#     the next connect (and not before);
#  2. Arabic chosen on the settings page mirrors the shell at once, English turns it back;
#  3. a light page background chosen in the personal colour editor repaints the home page.
. "$(dirname "$0")/connect_session.sh"

# devcore writes the configuration of every accepted start here.
core_config="$state/core-begin.json"
export ZYNCORE_CONTROL_FILE="$state/core-control.json"
python3 -c 'import json, sys; json.dump({"begin_config_copy": sys.argv[2]}, open(sys.argv[1], "w"))' "$ZYNCORE_CONTROL_FILE" "$core_config"
dns_of_core() { python3 -c 'import json, sys; print(" ".join(json.load(open(sys.argv[1])).get("D", {}).get("sv", [])))' "$core_config"; }

open_settings="click:sidebar_settings wait:settings_page:10"
go_home="click:sidebar_nav_connect wait:home_connect_button:10"

# Global routing: the core's DNS list is the upstream servers followed by "localhost".
set_prefs proxy_only global
start_client
sign_in_and_connect || fail "the shadowsocks node never connected"

# --- 1. custom DNS servers ----------------------------------------------------------------
[ -f "$core_config" ] || fail "devcore wrote no copy of its configuration"
before=$(dns_of_core)
case " $before " in *" 9.9.9.9 "*) fail "the core had 9.9.9.9 before it was set: $before" ;; esac
$drive $open_settings click:settings_custom_dns_row wait:custom_dns_dialog:10 \
  clear:custom_dns_first type:custom_dns_first:9.9.9.9 clear:custom_dns_second type:custom_dns_second:2620:fe::fe \
  click:custom_dns_save gone:custom_dns_dialog:10 || fail "the DNS dialog did not save"
python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])).get("settings_custom_dns_servers") != ["9.9.9.9", "2620:fe::fe"])' "$prefs" \
  || fail "the servers were not stored: $(cat "$prefs")"
[ "$(dns_of_core)" = "$before" ] || fail "the running core changed its DNS without a connect"
# The button takes no tap while it disconnects: the second tap waits for the end of it.
$drive $go_home $toggle "text:home_status_title:Disconnected:30" $toggle "$connected" || fail "the reconnect failed"
[ "$(dns_of_core)" = "9.9.9.9 2620:fe::fe localhost" ] || fail "devcore's configuration carries DNS [$(dns_of_core)], expected the custom servers"
echo "custom DNS: the next connect handed devcore 9.9.9.9 and 2620:fe::fe (it had: $before)"

# --- 2. language ------------------------------------------------------------------------
$drive $open_settings direction:root_shell:ltr click:settings_language_ar direction:root_shell:rtl \
  direction:settings_page:rtl || fail "Arabic did not mirror the shell at once"
$drive click:settings_language_en direction:root_shell:ltr || fail "English did not turn the shell back"
echo "language: Arabic mirrored the shell at once, English turned it back"

# --- 3. personal colours ----------------------------------------------------------------
# A point of the home page's bare background in its bottom-left margin, out of reach of the page's
# glow (top right): the demo airport's light canvas (#F5F6FA) until the user picks a colour of
# their own.
look_point=20,660
$drive click:sidebar_nav_profile wait:profile_theme_light:10 click:profile_theme_light $go_home \
  pixel:root_shell:$look_point:#F5F6FA || fail "the light home page does not show the airport's background"
$drive click:sidebar_nav_profile wait:profile_personal_color_button:10 click:profile_personal_color_button \
  wait:personal_theme_colors_panel:10 clear:personal_theme_color_input_lightBackground \
  "type:personal_theme_color_input_lightBackground:#fffaf0" click:personal_theme_color_apply gone:personal_theme_colors_panel:10 \
  || fail "the colour editor did not apply"
$drive $go_home pixel:root_shell:$look_point:#FFFAF0 || fail "the home page did not repaint with the new background"
grep -q '#FFFAF0' "$prefs" || fail "the colour was not stored"
echo "personal colours: the home page repainted with the chosen light background"

$drive $toggle "nottext:home_status_title:Connected:30" quit
await_exit
