# e2e_setup.sh: sourced first by every end-to-end script, with the script's own arguments.
# - With VELMORA_E2E_OWN_NETWORK=1 (ctest sets it where `unshare -n` works) the script runs
#   again in a network namespace of its own with loopback up: its fixed and chosen ports and
#   its display's socket are its own, and end-to-end tests run side by side.
# - `xvfb-run` is the wrapper in bin/ beside this file: Xvfb picks each display (-displayfd).
# - start_devservice STATE ENV_FILE starts devservice with its demo nodes in STATE and exports
#   the developer configuration it prints (kept in ENV_FILE); stop_devservice STATE ends it.
#   Both need $src and $devservice.
if [ "${VELMORA_E2E_OWN_NETWORK:-}" = 1 ] && [ -z "${VELMORA_E2E_NETWORK_READY:-}" ]; then
  export VELMORA_E2E_NETWORK_READY=1
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' _ "$0" "$@"
fi
PATH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bin:$PATH"

start_devservice() {
  DEVSERVICE_BIN="$devservice" "$src/devservice/start-demo.sh" start "$1" >"$2"
  set -a
  . "$2"
  set +a
}
stop_devservice() {
  DEVSERVICE_BIN="$devservice" "$src/devservice/start-demo.sh" stop "$1"
}
