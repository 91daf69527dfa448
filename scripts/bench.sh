#!/usr/bin/env bash
# Builds and runs every benchmark (the list the build writes to
# build/benchmarks.txt), then repeats their goal lines:
#   ratio <name>: <value> (goal <op> <number>)
#   goal <name>: <value> <unit> (goal <op> <number>)
# each marked met or MISSED. The present benchmark runs under Xvfb once per
# software Vulkan driver. Exits non-zero when a benchmark fails to run;
# a missed goal is reported, not an error. Extra arguments go to every
# Google Benchmark program (e.g. --benchmark_min_time=0.1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MORVEX_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
"$root/scripts/build.sh" -DMORVEX_BUILD_BENCH=ON

# shellcheck source=xvfb.sh
. "$root/scripts/xvfb.sh"
morvex_start_xvfb

icd_lavapipe=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
icd_swiftshader=/usr/lib/chromium/vk_swiftshader_icd.json

log="$(mktemp)"
trap 'rm -f "$log"; kill "${MORVEX_XVFB_PID:-0}" 2>/dev/null || true' EXIT
status=0

run() {
  echo "== $*"
  if ! "$@" 2>&1 | tee -a "$log"; then
    echo "bench: failed: $*" >&2
    status=1
  fi
}

while IFS= read -r bench; do
  [ -n "$bench" ] || continue
  name="$(basename "$bench")"
  case "$name" in
    morvex_import_bench)
      run "$bench" --memory "$@" ;;
    norvi_present_bench|norvi_pipelines_bench)
      for drv in lavapipe swiftshader; do
        icd="icd_$drv"
        VK_ICD_FILENAMES="${!icd}" VK_DRIVER_FILES="${!icd}" MORVEX_BENCH_DRIVER="$drv" run "$bench" "$@"
      done ;;
    norvi_chain_draw_bench)
      # Recording on lavapipe, as its goals are meant.
      VK_ICD_FILENAMES="$icd_lavapipe" VK_DRIVER_FILES="$icd_lavapipe" run "$bench" "$@" ;;
    norvi_queue_bench)
      # Pinned to two cores, as its figures are meant.
      if command -v taskset >/dev/null 2>&1; then
        run taskset -c 0,1 "$bench" --benchmark_repetitions=5 "$@"
      else
        run "$bench" --benchmark_repetitions=5 "$@"
      fi ;;
    *)
      run "$bench" "$@" ;;
  esac
done < "$build/benchmarks.txt"

echo
echo "== goals"
grep -E '^(ratio|goal) [^:]+: ' "$log" | awk '{
  line = $0
  match(line, /: -?[0-9.e+-]+/); value = substr(line, RSTART + 2, RLENGTH - 2) + 0
  match(line, /\(goal [<>=]+ [0-9.e+-]+\)$/); g = substr(line, RSTART + 6, RLENGTH - 7)
  split(g, parts, " "); op = parts[1]; bound = parts[2] + 0
  met = (op == "<" && value < bound) || (op == "<=" && value <= bound) ||
        (op == ">" && value > bound) || (op == ">=" && value >= bound)
  print line (met ? "  met" : "  MISSED")
}'
exit $status
