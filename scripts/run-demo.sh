#!/usr/bin/env bash
# Sets up and starts the client against the local demo service.
#
# The demo service is started with keys generated for this run; it writes a client configuration
# file (owner-only, in a private temporary folder) holding its address and the same keys, and the
# client is started with --config on that file. Accounts persist in the service's data folder
# (~/.local/share/zelvo-demo-service unless ZELVO_DEMO_DATA_DIR is set). Extra arguments go to the
# client. The service stops when the client exits.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target ZelvoVPN zelvo-demo-service

service="build/default/tools/demo-service/zelvo-demo-service"
port="${ZELVO_DEMO_PORT:-8780}"
data_dir="${ZELVO_DEMO_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/zelvo-demo-service}"
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/zelvo-demo.XXXXXX")"
chmod 700 "$run_dir"
config="$run_dir/client-config.json"

"$service" --port "$port" --data-dir "$data_dir" --write-client-config "$config" >"$run_dir/service.log" 2>&1 &
service_pid=$!
cleanup() {
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    rm -rf "$run_dir"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
    if grep -q "listening on" "$run_dir/service.log" 2>/dev/null; then
        break
    fi
    if ! kill -0 "$service_pid" 2>/dev/null; then
        cat "$run_dir/service.log" >&2
        echo "run-demo: the demo service did not start" >&2
        exit 1
    fi
    sleep 0.1
done
grep "listening on" "$run_dir/service.log"
echo "Demo voucher codes: ZELVO-7DAYS, ZELVO-30DAYS, ZELVO-1YEAR"

build/default/bundle/ZelvoVPN --config "$config" "$@"
