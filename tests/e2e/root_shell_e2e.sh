#!/usr/bin/env bash
# root_shell_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# The client under Xvfb against devservice: signs in with the demo account and lands in the
# root shell on the Home tab; opens the routing rules from the home page (the rule
# subscriptions page with the account's seeded rule set, the quota and the default groups)
# and goes back; opens the devices sub-page from the profile's devices row (the devices page
# embedded, with this device marked) and goes back; moves through the title bar (a tab, the
# connection history sub-page, back to the tab), then logs out from the profile view and is
# back at sign-in.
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

rm -f "$home/ui.sock"
unset QT_QPA_PLATFORM
HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" VELMORA_DEV_UI_DRIVER="$home/ui.sock" \
  timeout 150 xvfb-run -a -s "-screen 0 1600x900x24" "$velmora" 2>"$state/client.log" &
client=$!
if ! $drive "$home/ui.sock" wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:page_content_connect:10 wait:sidebar_nav_connect:10 \
  wait:home_manage_routing_rules:30 click:home_manage_routing_rules wait:rule_sub_list:10 wait:sub-sub_seed_streaming:30 \
  text:sub-sub_seed_streaming-title:Streaming:10 "text:rule_quota_text:1/5 subscriptions enabled:10" wait:airport_default_rules_card:10 \
  wait:rule_subscription_file_import:10 wait:rule_subscription_add:10 click:subpage_back_button absent:rule_sub_list:2 \
  wait:home_manage_routing_rules:10 \
  click:sidebar_nav_profile wait:page_content_profile:10 wait:profile_devices:30 click:profile_devices \
  wait:subpage_device_management:10 wait:device_management_summary:30 wait:device_card_current_badge:10 \
  absent:device_management_header:2 click:subpage_back_button wait:page_content_profile:10 \
  click:sidebar_connection_history wait:page_content_subpage:10 \
  wait:connection_history_view:10 wait:connection_history_empty:10 \
  wait:shell_subpage_header:10 click:sidebar_nav_profile wait:page_content_profile:10 wait:profile_logout:10 \
  click:profile_logout wait:auth_email_field:60 absent:root_shell:2 quit; then
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  client=
  cat "$state/client.log" >&2
  exit 1
fi
wait "$client" || { cat "$state/client.log" >&2; echo "the client did not end cleanly" >&2; exit 1; }
client=
echo "signed in to the root shell, saw the rule subscriptions page, moved through its navigation and logged out from it"
