#!/usr/bin/env bash
# Installs what is needed, builds, and starts the program from build/bin.
# Extra arguments go to the program (e.g. --morvex_setup=true).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
exec "${MORVEX_BUILD_DIR:-$root/build}/bin/morvex_recomp" "$@"
