#!/usr/bin/env bash
# orders_e2e.sh SOURCE_DIR DEVSERVICE VELMORA STATE_DIR
# Plans, orders and payment under Xvfb against devservice, as a subscriber renews:
# 1. with a balance: the subscription tab, a plan from the store, a period, a coupon, payment
#    from the balance; the order is paid in the order history and the home page's plan row and
#    the subscription card follow the new plan;
# 2. with a payment method: the payment page reaches the desktop's https handler (a fake one
#    set as the MIME default in the test's own XDG folders), devservice's control marks the order
#    paid, and the checkout's verification shows it paid;
# 3. two quick submits place one order, and a client killed between "plan.order" and the payment
#    finds its order again at the next checkout of that plan, without a second order;
# 4. a pending order cancelled from the order history;
# 5. an order placed while the balance was short, paid from the balance after a top-up.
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

start_devservice "$state" "$state/client.env"
drive="python3 $src/tests/e2e/ui_drive.py $home/ui.sock"

# ctl METHOD PATH [JSON]: devservice's test control; prints the answer.
ctl() {
  python3 -c 'import json, sys, urllib.request
port = json.load(open(sys.argv[1]))["control"]
data = sys.argv[4].encode() if len(sys.argv) > 4 else None
request = urllib.request.Request(f"http://127.0.0.1:{port}{sys.argv[3]}", data=data, method=sys.argv[2],
                                 headers={"Content-Type": "application/json"})
print(urllib.request.urlopen(request, timeout=10).read().decode())' "$state/ports.json" "$@"
}
# orders FILTER: the trade numbers of devservice's orders that FILTER (a Python expression on o) keeps.
orders() {
  ctl GET /control/orders | python3 -c 'import json, sys
for o in json.load(sys.stdin)["orders"]:
    if eval(sys.argv[1]):
        print(o["trade_no"])' "$1"
}

# last_seq [ACTION]: the sequence number of devservice's newest logged request (of ACTION
# alone when named), 0 when there is none; the log drops its oldest entries, numbers stay.
last_seq() {
  ctl GET /control/requests | python3 -c 'import json, sys
print(max([r["seq"] for r in json.load(sys.stdin) if len(sys.argv) < 2 or (r.get("decrypted") or {}).get("a") == sys.argv[1]] or [0]))' "$@"
}

# The desktop's handler for https addresses: a fake browser that only writes down what it got.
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
MimeType=x-scheme-handler/https;
NoDisplay=true
DESKTOP
printf '[Default Applications]\nx-scheme-handler/https=velmora-test-browser.desktop\n' >"$home/config/mimeapps.list"

start_client() {
  rm -f "$home/ui.sock" "$home/velmora.pid"
  unset QT_QPA_PLATFORM
  env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" XDG_DATA_DIRS="$home/data:/usr/share" VELMORA_DEV_UI_DRIVER="$home/ui.sock" \
    timeout 240 xvfb-run -a -s "-screen 0 1600x900x24" sh -c 'echo $$ >"$1/velmora.pid"; exec "$2"' sh "$home" "$velmora" \
    2>>"$state/client.log" &
  client=$!
}
fail() {
  echo "$1" >&2
  cat "$state/client.log" >&2
  # What the client asked of the orders, for the log.
  ctl GET /control/requests | python3 -c 'import json, sys
for r in json.load(sys.stdin):
    d = r.get("decrypted") or {}
    if d.get("a", "").split(".")[0] in ("plan", "order", "coupon", "pay"):
        print(d["a"], json.dumps(d.get("p")), r.get("inner_code"), file=sys.stderr)' || true
  exit 1
}

# A balance of 100.00 and 90 of the plan's 100 GiB used: the home page warns about the traffic.
ctl POST /control/account '{"balance": 10000, "u": 0, "d": 96636764160}' >/dev/null
start_client
$drive wait:auth_email_field:60 type:auth_email_field:demo@velmora.test type:auth_password_field:velmora-demo \
  click:auth_submit_button wait:root_shell:60 wait:page_content_connect:10 "text:home_usage_row_text:10 GB (90%):30" \
  || fail "no signed-in home page with the plan's traffic row"

# 1. The Pro plan from the store, quarterly, with the coupon, paid from the balance.
$drive click:sidebar_nav_subscription wait:subscription_current_card:30 text:subscription_plan_name:Demo:10 \
  text:subscription_status_text:Active:10 wait:plan_store_card_2:30 text:plan_store_name_2:Pro:5 click:plan_store_card_2 \
  wait:checkout_screen:10 text:checkout_plan_name:Pro:5 nottext:checkout_submit_label:Loading...:20 click:checkout_period_quarter_price \
  "text:checkout_amount_value:¥85:5" type:checkout_coupon_field:DEMO10 click:checkout_submit wait:checkout_success_dialog:30 \
  click:checkout_success_close wait:page_content_connect:20 || fail "the balance purchase did not complete"
paid=$(orders 'o["plan_id"] == 2 and o["status"] == 3 and o["total_amount"] == 7650')
[ -n "$paid" ] || fail "devservice has no paid Pro order of 76.50"
$drive gone:home_usage_row_text:30 click:sidebar_nav_subscription wait:subscription_current_card:30 \
  text:subscription_plan_name:Pro:30 click:subscription_view_orders wait:order_history_page:10 wait:order_card_1:30 \
  text:order_status_1:Completed:10 "text:order_amount_1:¥76.50:5" "text:order_title_1:Pro · Quarterly:5" \
  || fail "the order history or the plan figures do not show the paid order"
echo "bought the Pro plan from the balance with a coupon; the order history and the home page show it"

# 2. The Demo plan yearly (150.00, more than the 23.50 left), paid with a method.
$drive click:sidebar_nav_subscription wait:plan_store_card_1:30 click:plan_store_card_1 wait:checkout_screen:10 \
  nottext:checkout_submit_label:Loading...:20 click:checkout_period_year_price click:checkout_submit wait:checkout_payment_dialog:30 \
  wait:checkout_payment_method_1:20 click:checkout_payment_method_1 wait:checkout_awaiting_dialog:30 \
  || fail "no payment page was opened"
for _ in $(seq 50); do [ -s "$home/opened-urls.txt" ] && break; sleep 0.2; done
url=$(tail -n 1 "$home/opened-urls.txt" 2>/dev/null || true)
case "$url" in
  https://127.0.0.1:*/pay/D*) ;;
  *) fail "the URL handler got '$url'" ;;
esac
trade=${url##*/pay/}
trade=${trade%%\?*}
ctl POST /control/orders/paid "{\"trade_no\": \"$trade\"}" >/dev/null
$drive click:checkout_awaiting_paid wait:checkout_success_dialog:30 click:checkout_success_close wait:page_content_connect:20 \
  || fail "the checkout's verification did not show the order paid"
echo "paid with a method through the desktop's URL handler ($url) and verified it"

# 3a. Two quick submits of the Pro plan monthly (30.00, more than the balance), the second while
# the first's "plan.order" is on its way: one order.
before=$(orders 'o["plan_id"] == 2' | wc -l)
ctl POST /control/orders/plan_order '{"delay_ms": 1500}' >/dev/null
$drive click:sidebar_nav_subscription wait:plan_store_card_2:30 click:plan_store_card_2 wait:checkout_screen:10 \
  nottext:checkout_submit_label:Loading...:20 click:checkout_submit click:checkout_submit wait:checkout_payment_dialog:30 \
  click:checkout_payment_cancel "text:checkout_submit_label:Order History:10" || fail "the double submit went wrong"
after=$(orders 'o["plan_id"] == 2' | wc -l)
[ "$after" -eq $((before + 1)) ] || fail "two quick submits placed $((after - before)) orders"

# 3b. The client killed while "plan.order" is on its way (devservice has opened the order and
# holds its answer); the next checkout of the plan finds that order again.
ctl POST /control/orders/plan_order '{"delay_ms": 10000}' >/dev/null
demo_before=$(orders 'o["plan_id"] == 1' | wc -l)
$drive click:subpage_back_button wait:plan_store_card_1:30 click:plan_store_card_1 wait:checkout_screen:10 \
  nottext:checkout_submit_label:Loading...:20 click:checkout_submit || fail "no submission to interrupt"
for _ in $(seq 100); do [ "$(orders 'o["plan_id"] == 1' | wc -l)" -gt "$demo_before" ] && break; sleep 0.1; done
[ "$(orders 'o["plan_id"] == 1' | wc -l)" -eq $((demo_before + 1)) ] || fail "devservice never opened the interrupted order"
kill -9 "$(cat "$home/velmora.pid")"
wait "$client" 2>/dev/null || true
client=
# The held answer goes out to nobody; the service has finished the operation by then, however
# slowly a loaded machine reached the kill.
sleep 10
# The recovery replays the lost "plan.order" only under the service's "plan_order_idempotency"
# flag, and the checkout reads the flags as it opens: it waits for the restarted client's
# "system.caps", which comes late in the shell's start-up.
before_restart=$(last_seq)
start_client
$drive wait:root_shell:60 || fail "the client did not start again"
for _ in $(seq 600); do [ "$(last_seq system.caps)" -gt "$before_restart" ] && break; sleep 0.1; done
[ "$(last_seq system.caps)" -gt "$before_restart" ] || fail "the restarted client never asked for the service's capabilities"
$drive click:sidebar_nav_subscription wait:plan_store_card_1:30 click:plan_store_card_1 wait:checkout_screen:10 \
  wait:checkout_coupon_field:5 "text:checkout_status:Your order was created:90" "text:checkout_submit_label:Order History:5" \
  || { $drive print:checkout_submit_label || true; fail "the interrupted submission was not found again"; }
[ "$(orders 'o["plan_id"] == 1' | wc -l)" -eq $((demo_before + 1)) ] || fail "a second order was placed after the restart"
echo "two quick submits placed one order; the interrupted submission was recovered without a second order"

# 4. Cancel the pending order from the order history (the newest, the recovered one).
$drive click:checkout_submit wait:order_history_page:10 wait:order_cancel_1:30 text:order_status_1:Pending:5 click:order_cancel_1 \
  wait:confirm_dialog_confirm:10 click:confirm_dialog_confirm text:order_status_1:Cancelled:30 \
  || fail "the pending order was not cancelled"
[ -n "$(orders 'o["plan_id"] == 1 and o["status"] == 2')" ] || fail "devservice has no cancelled order"
echo "cancelled a pending order from the order history"

# 5. The Pro order of 3a was placed while the balance was short; after a top-up the order
# history pays it from the balance.
ctl POST /control/account '{"balance": 10000}' >/dev/null
$drive text:order_status_2:Pending:10 "text:order_amount_2:¥30.00:5" click:order_pay_2 wait:payment_method_balance:30 \
  click:payment_method_balance text:order_status_2:Completed:30 quit \
  || fail "the order history did not pay the pending order from the balance"
wait "$client" || fail "the client did not end cleanly"
client=
[ "$(orders 'o["plan_id"] == 2 and o["status"] == 3' | wc -l)" -eq 2 ] || fail "devservice has no second paid Pro order"
echo "paid a pending order from the balance topped up since"
