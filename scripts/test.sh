#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. Usage: scripts/test.sh [default|asan]
# Installs missing Debian packages, configures with Ninja, builds, and runs CTest offscreen inside a
# private D-Bus session with an unlocked gnome-keyring. Exits non-zero on any failure.
set -euo pipefail

preset="${1:-default}"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh

cmake --preset "$preset"
cmake --build --preset "$preset"

export QT_QPA_PLATFORM=offscreen
if [ "$preset" = asan ]; then
    # Leak checking is off: the process-wide singletons (facade, supervisor, network manager) live
    # until exit by design, and LeakSanitizer cannot run where ptrace is restricted.
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
fi
test_home="$(mktemp -d)"
trap 'rm -rf "$test_home"' EXIT

HOME="$test_home" dbus-run-session -- sh -c '
    echo zelvo-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec ctest --preset "$0" --no-tests=error
' "$preset"
