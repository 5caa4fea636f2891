#!/usr/bin/env bash
# leak_soak.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR [ROUNDS]
# What a running client leaves allocated, with the asan preset's programs (Xvfb, devservice and
# its demo nodes, devcore, a private bus): signed in, ROUNDS (SOAK_ROUNDS, else 10) rounds of a
# connect, a fetch through the SOCKS port and a disconnect, a refresh of the node list and a chat
# message sent and shown; then the client quits and LeakSanitizer counts what is still allocated
# and unreachable. Run it with two round counts: what the rounds pile up is the difference.
#   build/asan: bench/connection/leak_soak.sh . build/asan/devservice/devservice \
#     build/asan/runner/velmora build/asan/leak-soak 10
rounds=${5:-${SOAK_ROUNDS:-10}}
client_limit=$((rounds * 60 + 300))
export ASAN_OPTIONS="intercept_tls_get_addr=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$symbolizer}"
export LSAN_OPTIONS="suppressions=$1/tests/e2e/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
. "$1/tests/e2e/connect_session.sh"

set_prefs proxy_only global
start_client
sign_in_and_connect >/dev/null || fail "the shadowsocks node never connected"
$drive $toggle "nottext:home_status_title:Connected:30" >/dev/null || fail "the first disconnect failed"
for round in $(seq "$rounds"); do
  $drive $toggle "$connected" >/dev/null || fail "round $round: the connect failed"
  expect_page fetch_socks ss-server
  $drive $toggle "nottext:home_status_title:Connected:30" >/dev/null || fail "round $round: the disconnect failed"
  $drive click:home_selected_route_surface wait:node_picker_sheet:10 click:node_picker_action_refresh_nodes \
    click:node_picker_close gone:node_picker_sheet:10 >/dev/null || fail "round $round: the node refresh failed"
  $drive click:sidebar_customer_service wait:cs_chat_page:10 gone:cs_chat_loading:30 "type:cs_chat_composer:soak_round_$round" \
    click:cs_chat_send_button "rows:cs_chat_messages:soak_round_$round:15" click:sidebar_nav_connect \
    wait:home_connect_button:10 >/dev/null || fail "round $round: the chat message failed"
done
$drive quit >/dev/null || true
rc=0
wait "$client" || rc=$?
client=
echo "rounds: $rounds, the client's exit status: $rc"
grep -E '^(Direct|Indirect) leak of' "$state/client.log" | awk '
  { kind[$1] += $4; count[$1] += $7 }
  END { for (k in kind) printf "%s leaks: %d bytes in %d objects\n", k, kind[k], count[k] }'
grep -E '^SUMMARY: AddressSanitizer' "$state/client.log" || echo "no leak reported"
