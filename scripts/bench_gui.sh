#!/usr/bin/env bash
# The toolkit's drawing figures on a private Xvfb: bench_gui_draw into a
# memory bitmap and a display's back buffer (toolkit beside hand-written
# Allegro), then the CPU an idle window with a focused text area takes over
# 10 s, read from /proc/PID/stat, once asking the toolkit before each frame
# and once drawing every frame. Usage: scripts/bench_gui.sh [build dir]
# Starts one Xvfb and stops it, and every program it starts, by pid.
set -euo pipefail
build=${1:-build}
bench=$build/bench
for b in bench_gui_draw bench_gui_idle; do
  [ -x "$bench/$b" ] || { echo "missing $bench/$b (ninja -C $build $b)" >&2; exit 1; }
done
tmp=$(mktemp -d)
xvfb_pid=
idle_pid=
cleanup() {
  [ -n "$idle_pid" ] && kill "$idle_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -auth /dev/null 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 600); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
echo "Xvfb on $DISPLAY (pid $xvfb_pid); load: $(cut -d' ' -f1-3 /proc/loadavg)"

"$bench/bench_gui_draw" --benchmark_min_time=1 "${@:2}"

hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
idle_cpu() {  # $1: extra argument of bench_gui_idle (or nothing)
  "$bench/bench_gui_idle" --seconds 30 $1 >"$tmp/idle.out" &
  idle_pid=$!
  for _ in $(seq 600); do grep -q ready "$tmp/idle.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$tmp/idle.out" || { echo "the idle window did not draw" >&2; exit 1; }
  sleep 2  # past start-up
  local t0 c0 t1 c1
  t0=$(date +%s.%N); c0=$(cpu_ticks "$idle_pid")
  sleep 10
  t1=$(date +%s.%N); c1=$(cpu_ticks "$idle_pid")
  kill "$idle_pid" 2>/dev/null || true
  wait "$idle_pid" 2>/dev/null || true
  idle_pid=
  awk -v c="$((c1 - c0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v what="${1:-asks before each frame}" \
    'BEGIN { printf "idle window, focused text area, %s: %.2f %% of one core over %.1f s\n", what, 100 * c / hz / (t1 - t0), t1 - t0 }'
}
idle_cpu ""
idle_cpu "--every-frame"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
