#!/usr/bin/env bash
# Sets up and starts the client against the local demo service.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target ZelvoVPN
exec build/default/bundle/ZelvoVPN "$@"
