#!/usr/bin/env bash
# The program's own figures, each beside the least Allegro program that
# shows a window (bench_app_minimal), on a private Xvfb and a private server
# on loopback, everything pinned to two cores (QV_BENCH_CPUS, by default the
# machine's last two):
#  - start to first frame: `quorvane --screenshot` (start, the login form,
#    its first frames saved as PNG, exit) and `bench_app_minimal --shot`
#    (start, one cleared frame saved, exit), run in pairs whose order
#    alternates, so that a drift of the machine's load falls on both alike;
#    medians, since one slow start moves a mean by more than the difference;
#  - idle CPU over SECONDS, from /proc/PID/stat, and resident memory at its
#    end: the minimal program, the login form with its caret blinking, and
#    the program signed in with 4,096 conversations (made through the
#    worker's own calls by bench_app_seed) and a direct chat of 2,000
#    messages open (the chat the last session left open is opened again at
#    sign-in, as a user finds it). ROUNDS rounds, every other one in the
#    reverse order; each round's figures and their medians.
# The screen signed in is kept as bench_app_signed_in.png in the build dir:
# look at it to see that the chat was open when memory was read.
# Usage: scripts/bench_app.sh [build dir] [idle seconds] [rounds]. Everything
# it starts is stopped by pid.
set -euo pipefail
cpus=${QV_BENCH_CPUS:-$(($(nproc) - 2)),$(($(nproc) - 1))}
if [ -z "${QV_BENCH_PINNED:-}" ]; then
    command -v taskset >/dev/null || { echo "taskset is missing (util-linux)" >&2; exit 1; }
    QV_BENCH_PINNED=$cpus exec taskset -c "$cpus" "$(readlink -f "$0")" "$@"
fi
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-60}
rounds=${3:-3}
app=$build/src/app/quorvane
minimal=$build/bench/bench_app_minimal
seed=$build/bench/bench_app_seed
server=$build/src/server/quorvane-server
for b in "$app" "$minimal" "$seed" "$server"; do
    [ -x "$b" ] || { echo "missing $b (ninja -C $build quorvane quorvane-server bench_app_minimal bench_app_seed quorvane_packs)" >&2; exit 1; }
done
command -v xdotool >/dev/null || { echo "xdotool is missing (scripts/deps.sh lists it)" >&2; exit 1; }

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

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "Xvfb on $DISPLAY, server on 127.0.0.1:$port, pinned to cores $QV_BENCH_PINNED; load: $(load)"

# ---- the accounts: a peer, and ours with 4,096 conversations (as many as the
# store holds): 4,095 groups and a direct chat of 2,000 messages ----
pass="a long benchmark password"
acct=(--data "$work/acct" --host "127.0.0.1:$port" --user benchuser --pass "$pass" --autoconnect)
"$app" --data "$work/peer" --host "127.0.0.1:$port" --user benchpeer --pass "$pass" --register --autoconnect \
    --screenshot "$work/peer.png" 2>>"$work/client.log"
"$app" "${acct[@]}" --register --screenshot "$work/registered.png" 2>>"$work/client.log"
echo "groups in the store: $("$seed" "$work/acct" 127.0.0.1 "$port" benchuser "$pass" 4095)"
# the program's own way to a direct chat; the session it leaves names the chat open
"$app" "${acct[@]}" --chat benchpeer --say "hello" --screenshot "$work/chat.png" 2>>"$work/client.log"
echo "conversations, then messages in the direct chat: $("$seed" "$work/acct" 127.0.0.1 "$port" benchuser "$pass" 0 1999 | tr '\n' ' ')"

# ---- start to first frame ----
python3 - "$app --data $work/start --screenshot $work/start.png" "$minimal --shot $work/minimal.png" <<'EOF'
import shlex, statistics, subprocess, sys, time
cmds = {"quorvane": shlex.split(sys.argv[1]), "minimal": shlex.split(sys.argv[2])}
def run(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0
for _ in range(3):
    for c in cmds.values(): run(c)
times = {k: [] for k in cmds}
for i in range(30):
    for k in (("quorvane", "minimal") if i % 2 == 0 else ("minimal", "quorvane")):
        times[k].append(run(cmds[k]))
def desc(k):
    q = statistics.quantiles(times[k], n=4)
    return f"{k} median {statistics.median(times[k])*1000:.1f} ms (quartiles {q[0]*1000:.1f}-{q[2]*1000:.1f})"
ratio = statistics.median(times["quorvane"]) / statistics.median(times["minimal"])
print(f"start to first frame, 30 alternating pairs: {desc('quorvane')}, {desc('minimal')}: ratio of medians {ratio:.2f}")
EOF

# ---- idle CPU and memory ----
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
window_up() {  # TITLE: waits for the window to be mapped
    for _ in $(seq 600); do xdotool search --name "^$1\$" >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "no window $1" >&2
    return 1
}
# NAME: the CPU of run_pid over $secs, after a settling pause, and its
# resident memory at the end; one line of "NAME cpu% rss_kb anon_kb" to $work/figures
idle_measure() {
    sleep 5
    local c0 t0 c1 t1 rss anon
    c0=$(ticks "$run_pid"); t0=$(date +%s.%N)
    sleep "$secs"
    c1=$(ticks "$run_pid"); t1=$(date +%s.%N)
    rss=$(status_kb "$run_pid" VmRSS); anon=$(status_kb "$run_pid" RssAnon)
    awk -v c="$((c1 - c0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v what="$1" -v rss="$rss" -v anon="$anon" -v ld="$(load)" \
        'BEGIN { printf "  %s: idle %.2f %% of one core over %.1f s (%d ticks); resident %.1f MB (anonymous %.1f MB); load %s\n", what, 100 * c / hz / (t1 - t0), t1 - t0, c, rss / 1024, anon / 1024, ld }'
    awk -v c="$((c1 - c0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v what="$1" -v rss="$rss" -v anon="$anon" \
        'BEGIN { printf "%s %.4f %d %d\n", what, 100 * c / hz / (t1 - t0), rss, anon }' >>"$work/figures"
}
stop_run() {
    kill "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
    run_pid=
}
measure_minimal() {
    "$minimal" --idle >"$work/minimal.out" &
    run_pid=$!
    window_up Minimal
    idle_measure minimal
    stop_run
}
measure_login() {
    "$app" --data "$work/login" 2>>"$work/client.log" &
    run_pid=$!
    window_up Quorvane
    idle_measure login
    stop_run
}
shot_kept=
measure_signed_in() {
    "$app" "${acct[@]}" 2>>"$work/client.log" &
    run_pid=$!
    window_up Quorvane
    sleep 10  # signing in, opening the store of 4,096 and the chat
    idle_measure signed_in
    if [ -z "$shot_kept" ] && import -window root "$build/bench_app_signed_in.png" 2>/dev/null; then
        shot_kept=1
        echo "  the screen signed in: $build/bench_app_signed_in.png"
    fi
    stop_run
}

: >"$work/figures"
for r in $(seq "$rounds"); do
    echo "round $r (load $(load)):"
    if [ $((r % 2)) -eq 1 ]; then
        measure_minimal; measure_login; measure_signed_in
    else
        measure_signed_in; measure_login; measure_minimal
    fi
done
echo "messages in the direct chat afterwards: $("$seed" "$work/acct" 127.0.0.1 "$port" benchuser "$pass" 0 0 | tail -n1)"
python3 - "$work/figures" "$rounds" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
fig = {}
for name, cpu, rss, anon in rows:
    fig.setdefault(name, []).append((float(cpu), int(rss) / 1024, int(anon) / 1024))
med = {k: [statistics.median(x[i] for x in v) for i in range(3)] for k, v in fig.items()}
print(f"medians of {sys.argv[2]} rounds:")
labels = {"minimal": "minimal Allegro program", "login": "login form (caret blinking)",
          "signed_in": "signed in, 4,096 conversations, chat of 2,000 open"}
for k in ("minimal", "login", "signed_in"):
    c, r, a = med[k]
    print(f"  {labels[k]}: idle {c:.2f} % of one core; resident {r:.1f} MB (anonymous {a:.1f} MB)")
diffs = [s[1] - m[1] for s, m in zip(fig["signed_in"], fig["minimal"])]
print(f"resident memory signed in over the minimal program: median {statistics.median(diffs):.1f} MB "
      f"(rounds: {', '.join(f'{d:.1f}' for d in diffs)})")
EOF
echo "load: $(load)"
