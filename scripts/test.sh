#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and
# integration tests (GPU and window tests on lavapipe and SwiftShader under
# Xvfb), then the fuzz targets for a bounded time in a clang build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MORVEX_BUILD_DIR:-$root/build}"
fuzz_build="${MORVEX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${MORVEX_JOBS:-$(nproc)}"

"$root/scripts/install-deps.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

"$root/scripts/build.sh"

# shellcheck source=xvfb.sh
. "$root/scripts/xvfb.sh"
morvex_start_xvfb

status=0
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 600 -LE fuzz) || status=1

if [ "${MORVEX_SKIP_FUZZ:-0}" != "1" ]; then
  cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DMORVEX_FUZZ=ON -DMORVEX_BUILD_BENCH=OFF >/dev/null
  cmake --build "$fuzz_build" -j "$jobs" --target fuzz_all
  if (cd "$fuzz_build" && ctest -N -L fuzz | grep -q 'Total Tests: [1-9]'); then
    (cd "$fuzz_build" && ctest -j "$jobs" --output-on-failure -L fuzz) || status=1
  fi
fi
exit $status
