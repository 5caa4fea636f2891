# private_desktop.sh: sourced by tests that touch desktop settings. `private_desktop VAR SCRIPT
# ARGS...` re-runs SCRIPT with ARGS in a temporary home with its own session bus and exits with
# its status, unless VAR already names that home (the re-run itself); then it sets `home`.
# The dconf service the private bus starts keeps its settings inside the temporary home, so the
# real user's are never touched.
private_desktop() {
  local var=$1 script=$2
  shift 2
  if [ -n "${!var:-}" ]; then
    home=${!var}
    unset PKEXEC_UID SUDO_UID
    return 0
  fi
  local dir status=0
  dir=$(mktemp -d)
  chmod 700 "$dir"
  env "$var=$dir" HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/.config" \
    GSETTINGS_BACKEND=dconf dbus-run-session -- "$script" "$@" || status=$?
  rm -rf "$dir"
  exit $status
}
