#!/usr/bin/env bash
# Sourced: starts a private Xvfb display unless one is usable, exports
# DISPLAY, and stops it when the calling shell exits.
morvex_start_xvfb() {
  if [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null 2>&1 && xdpyinfo >/dev/null 2>&1; then
    return 0
  fi
  local n
  for n in $(seq 90 130); do
    [ -e "/tmp/.X${n}-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/tmp/morvex-xvfb-$n.log 2>&1 &
    MORVEX_XVFB_PID=$!
    for _ in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      sleep 0.1
    done
    if kill -0 "$MORVEX_XVFB_PID" 2>/dev/null; then
      export DISPLAY=":$n"
      trap 'kill "$MORVEX_XVFB_PID" 2>/dev/null || true' EXIT
      return 0
    fi
  done
  echo "xvfb: no free display" >&2
  return 1
}
