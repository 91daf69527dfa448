#!/usr/bin/env bash
# Sourced: starts a private Xvfb display unless one is usable, exports
# DISPLAY, and stops it when the calling shell exits.
morvex_start_xvfb() {
  if [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null 2>&1 && xdpyinfo >/dev/null 2>&1; then
    return 0
  fi
  # The server picks a free display itself and names it once it accepts
  # connections: two runs starting at once never share (and then lose)
  # one server.
  local file n
  file=$(mktemp /tmp/morvex-xvfb.XXXXXX)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$file" >"$file.log" 2>&1 &
  MORVEX_XVFB_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$file" ] && break
    kill -0 "$MORVEX_XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  n=$(tr -dc '0-9' <"$file")
  rm -f "$file"
  if [ -n "$n" ] && kill -0 "$MORVEX_XVFB_PID" 2>/dev/null; then
    export DISPLAY=":$n"
    trap 'kill "$MORVEX_XVFB_PID" 2>/dev/null || true' EXIT
    return 0
  fi
  kill "$MORVEX_XVFB_PID" 2>/dev/null || true
  echo "xvfb: the server did not start (see $file.log)" >&2
  return 1
}
