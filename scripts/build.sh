#!/usr/bin/env bash
# Configures and builds everything into build/ (Release, assertions kept).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MORVEX_BUILD_DIR:-$root/build}"
jobs="${MORVEX_JOBS:-$(nproc)}"
# Paths relative to the checkout, so other checkouts share the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEX_ASSERTIONS=ON "$@"
cmake --build "$build" -j "$jobs"
