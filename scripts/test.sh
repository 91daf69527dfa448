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
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

"$root/scripts/build.sh"

# shellcheck source=xvfb.sh
. "$root/scripts/xvfb.sh"
morvex_start_xvfb

status=0
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 600 -LE fuzz) || status=1

# Sanitizer builds hold only the tests that ask for them.
for san in thread undefined; do
  san_build="$root/build-$san"
  cmake -S "$root" -B "$san_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMORVEX_SANITIZE=$san -DMORVEX_BUILD_BENCH=OFF >/dev/null
  cmake --build "$san_build" -j "$jobs" --target sanitize_all
  if (cd "$san_build" && ctest -N | grep -q 'Total Tests: [1-9]'); then
    (cd "$san_build" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
      ctest -j "$jobs" --output-on-failure --timeout 600) || status=1
  fi
done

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
