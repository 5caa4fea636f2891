#!/usr/bin/env bash
# startup_proxy_sweep.sh VELMORA
# A run that ended while the client's proxy was set left GNOME pointing at the client and the
# user's own settings as a backup in the preferences file. The next start must put those
# settings back and remove the backup.
set -euo pipefail
. "$(dirname "$0")/e2e_setup.sh"
velmora=$1
. "$(dirname "$0")/private_desktop.sh"
private_desktop VELMORA_SWEEP_HOME "$0" "$@"

# What the crashed run left: the client's proxy in force ...
gsettings set org.gnome.system.proxy mode "'manual'"
gsettings set org.gnome.system.proxy.http host "'127.0.0.1'"
gsettings set org.gnome.system.proxy.http port 21081
gsettings set org.gnome.system.proxy ignore-hosts "['localhost']"
# ... and the user's own settings as the backup.
mkdir -p "$XDG_DATA_HOME/velmora"
cat >"$XDG_DATA_HOME/velmora/preferences.json" <<'JSON'
{
  "secure_linux_gnome_proxy_backup_http_host": "'corp-proxy.example'",
  "secure_linux_gnome_proxy_backup_http_port": "3128",
  "secure_linux_gnome_proxy_backup_https_host": "''",
  "secure_linux_gnome_proxy_backup_https_port": "0",
  "secure_linux_gnome_proxy_backup_socks_host": "''",
  "secure_linux_gnome_proxy_backup_socks_port": "0",
  "secure_linux_gnome_proxy_backup_ignore_hosts": "['intranet', 'localhost']",
  "secure_linux_gnome_proxy_backup_mode": "'none'",
  "secure_linux_gnome_proxy_backup_marker": "1"
}
JSON

# The window may show before the prerequisites end, so the client runs until the backup is
# gone (or 60 s have passed), then is stopped.
QT_QPA_PLATFORM=offscreen "$velmora" 2>"$home/client.log" &
client=$!
for _ in $(seq 600); do
  grep -q "linux_gnome_proxy_backup" "$XDG_DATA_HOME/velmora/preferences.json" || break
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
kill "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true

fail=0
expect() {
  local got
  got=$(gsettings get "$1" "$2")
  if [ "$got" != "$3" ]; then
    echo "$1 $2 is $got, expected $3" >&2
    fail=1
  fi
}
expect org.gnome.system.proxy mode "'none'"
expect org.gnome.system.proxy.http host "'corp-proxy.example'"
expect org.gnome.system.proxy.http port 3128
expect org.gnome.system.proxy ignore-hosts "['intranet', 'localhost']"
if grep -q "linux_gnome_proxy_backup" "$XDG_DATA_HOME/velmora/preferences.json"; then
  echo "the backup is still in the preferences file" >&2
  fail=1
fi
[ "$fail" = 0 ] || { cat "$home/client.log" >&2; exit 1; }
echo "the start-up restored the user's proxy settings and removed the backup"
