#!/usr/bin/env bash
# The program's own figures, each beside the least Allegro program that
# shows a window (bench_app_minimal), on a private Xvfb and a private server
# on loopback:
#  - start to first frame: hyperfine over `quorvane --screenshot` (start,
#    the login form, its first frames saved as PNG, exit) and
#    `bench_app_minimal --shot` (start, one cleared frame saved, exit);
#  - idle CPU over 60 s, from /proc/PID/stat: the login form with its caret
#    blinking, the signed-in screen, and the minimal program;
#  - resident memory signed in with 4,096 conversations (made through the
#    worker's own calls by bench_app_seed), beside the minimal program's.
# Usage: scripts/bench_app.sh [build dir] [idle seconds]. Everything it
# starts is stopped by pid.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-60}
app=$build/src/app/quorvane
minimal=$build/bench/bench_app_minimal
seed=$build/bench/bench_app_seed
server=$build/src/server/quorvane-server
for b in "$app" "$minimal" "$seed" "$server"; do
    [ -x "$b" ] || { echo "missing $b (ninja -C $build quorvane quorvane-server bench_app_minimal bench_app_seed)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/deps.sh lists it)" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid= server_pid= run_pid=
cleanup() {
    [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null && wait "$run_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

. scripts/private_x.sh
qv_private_xvfb "$work"
qv_private_server "$server" "$work" 17620

echo "Xvfb on $DISPLAY, server on 127.0.0.1:$port; load: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- start to first frame ----
hyperfine --warmup 3 --runs 30 -N --export-json "$work/start.json" \
    -n quorvane "$app --data $work/start --screenshot $work/start.png" \
    -n minimal "$minimal --shot $work/minimal.png"
python3 - "$work/start.json" <<'EOF'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
q, m = r["quorvane"], r["minimal"]
print(f"start to first frame: quorvane {q['mean']*1000:.1f} ms (sd {q['stddev']*1000:.1f}), "
      f"minimal {m['mean']*1000:.1f} ms (sd {m['stddev']*1000:.1f}): ratio {q['mean']/m['mean']:.2f}")
EOF

# ---- idle CPU and memory ----
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
window_up() {  # TITLE: waits for the window to be mapped
    for _ in $(seq 600); do xdotool search --name "^$1\$" >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "no window $1" >&2
    return 1
}
idle_cpu() {  # NAME: the CPU of run_pid over $secs, after a settling pause
    sleep 5
    local c0 t0 c1 t1
    c0=$(ticks "$run_pid"); t0=$(date +%s.%N)
    sleep "$secs"
    c1=$(ticks "$run_pid"); t1=$(date +%s.%N)
    awk -v c="$((c1 - c0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v what="$1" -v rss="$(rss_kb "$run_pid")" \
        'BEGIN { printf "idle %s: %.2f %% of one core over %.1f s (%d ticks); resident %.1f MB\n", what, 100 * c / hz / (t1 - t0), t1 - t0, c, rss / 1024 }'
}
stop_run() {
    kill "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
    run_pid=
}

"$minimal" --idle >"$work/minimal.out" &
run_pid=$!
window_up Minimal
idle_cpu "minimal Allegro program"
minimal_rss=$(rss_kb "$run_pid")
stop_run

"$app" --data "$work/login" 2>>"$work/client.log" &
run_pid=$!
window_up Quorvane
idle_cpu "login form (caret blinking)"
stop_run

# an account of its own, registered by a scripted run, then given 4,096
# named groups through the worker's own calls (the server knows them too)
pass="a long benchmark password"
"$app" --data "$work/acct" --host "127.0.0.1:$port" --user benchuser --pass "$pass" --register --autoconnect \
    --screenshot "$work/registered.png" 2>>"$work/client.log"
echo "conversations in the store: $("$seed" "$work/acct" 127.0.0.1 "$port" benchuser "$pass" 4096)"

"$app" --data "$work/acct" --host "127.0.0.1:$port" --user benchuser --pass "$pass" --autoconnect 2>>"$work/client.log" &
run_pid=$!
window_up Quorvane
sleep 10  # signing in and opening the store of 4,096
idle_cpu "signed in, 4,096 conversations"
app_rss=$(rss_kb "$run_pid")
stop_run
echo "conversations in the store afterwards: $("$seed" "$work/acct" 127.0.0.1 "$port" benchuser "$pass" 0)"
awk -v a="$app_rss" -v m="$minimal_rss" \
    'BEGIN { printf "resident memory signed in with 4,096 conversations: %.1f MB, minimal Allegro program %.1f MB, difference %.1f MB\n", a / 1024, m / 1024, (a - m) / 1024 }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
