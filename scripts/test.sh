#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the build
# scripts/run.sh makes (one case), the CTest suite in a Release build (which
# also builds the benchmarks), the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the suites whose tests start threads under
# ThreadSanitizer, and each fuzz target over its seed corpus. Every stage runs even when an earlier one failed; the end is one
# line per stage (test cases or fuzz targets passed, failed, skipped, and the
# minutes the stage took), the minutes of the whole run, then
# "total: N passed, N failed, N skipped". A skipped test is never counted as
# passed. Exits non-zero when anything failed.
#
# Build trees are kept (build-app/, build/, build-asan/, build-tsan/), so a
# second run only rebuilds what changed. Compiled objects also go to a compiler cache
# outside the clone (ccache, in $QV_CCACHE_DIR, by default
# ~/.cache/quorvane-ccache, capped at 8 GB), with paths taken relative to the
# clone: a fresh clone anywhere on the same machine compiles only what
# changed since the cache was filled.
#
# One clang tree (build-asan/) serves the sanitized suite and the fuzz
# targets: the libraries are compiled once, with the fuzzer's coverage hooks,
# and linked into both.
#
# Every stage runs each test binary in a few processes that share its cases
# out (scripts/run_suites.py), the costliest first, ordered by the seconds
# each case took in the stage's last run (case-seconds.txt in its tree; the
# main stage's where the stage has none): a process's start and exit cost
# more than most cases, and what a binary makes once per process (password
# values derived by scrypt, sealed key stores, a server's accounts) would
# otherwise be made again for each case. A case that crashes or hangs its
# process is failed by name and the rest run on in a fresh one.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
. scripts/fuzz_limits.sh

jobs=$(nproc)
# The suites' processes allocate and free large buffers by the thousand (a
# key stretch's 32 MiB, a file's blocks): over a third of their CPU was the
# kernel's, much of it page faults. The allocator asks for huge pages where
# the machine gives them on request (the plain stage's CPU, compared once on
# a busy machine: 854 s before, 738 after). Sanitized processes have an
# allocator of their own; their uninstrumented peers still gain. The
# program itself leaves the allocator as it is.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the run's test processes derive with scrypt, shared between them
# (tests/support/qv_test_support.cpp): the same people sign in, and the same
# copied key stores open, in hundreds of processes of every stage.
export QV_TEST_SCRYPT_MEMO=$work/scrypt-memo
# The sound library an X suite loads (Allegro's audio) keeps its runtime files in
# XDG_RUNTIME_DIR or, without one (a shell outside a desktop session, CI), in
# a folder under /tmp that a link in ~/.config/pulse names, which outlived
# the run. The run gives it a folder of its own, removed with the rest.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR=$work/runtime
    mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
summary=$work/summary
# The failed cases and targets by name, repeated before the last lines: a log
# cut to its end still says what failed.
failures=$work/failures
: > "$failures"
run_start=$SECONDS

minutes() { awk -v s="$1" 'BEGIN { printf "%.1f", s / 60 }'; }

echo "=== packages"
pkg_start=$SECONDS
if ! qv_install_missing "${QV_BUILD_PKGS[@]}" "${QV_TEST_PKGS[@]}" "${QV_GUI_PKGS[@]}"; then
    echo "setup: the packages could not be installed"
    echo "total: 0 passed, 1 failed, 0 skipped"
    exit 1
fi
pkg_minutes=$(minutes $((SECONDS - pkg_start)))
qv_ccache_env

# Test binaries whose tests start threads: ThreadSanitizer runs all their
# cases. A new suite with threads adds its binary here.
tsan_suites=(test_n_hash test_n_log test_n_network test_n_str test_n_network_tls test_n_network_blocking test_n_common test_client_net test_client_session test_client_authed test_n_network_engine test_n_reactor test_n_network_scale)
tsan_suites+=(test_client_account test_client_transfer test_worker test_worker_cmd test_worker_e2e test_worker_poison test_server_load)
# The pool broadcast queues on members whose engine threads run meanwhile.
tsan_suites+=(test_n_network_exchange)
# A silent server or link: the worker gives it up while the test's thread watches.
tsan_suites+=(test_worker_link)
# The backup machine lets the worker's mutex go for its seals while the screens read.
tsan_suites+=(test_worker_backup test_worker_backup_hostile test_worker_email)
# An SSE reading loop stopped from another thread.
tsan_suites+=(test_n_sse)
# The screens' readers against the worker's writes behind its locks, and the
# queue those writes leave on a failing disk: about 30 CPU seconds under
# ThreadSanitizer. Its cases are scenarios, with no volume to cut.
tsan_suites+=(test_worker_disk_wait)
# The unread answers the store keeps are written by the screens' readers
# while the worker's thread changes the store.
tsan_suites+=(test_worker_unread)
# The worker's transfers: the slot armed from the screens' thread, a blob
# opened, cached and written without the worker's mutex, a download served
# from the cache on the caller's thread (about 6 CPU seconds).
tsan_suites+=(test_worker_xfer)
tsan_suites+=(test_worker_xfer_file)
# The maintenance scans between workers and the server: the test moves the
# engine's clock from its own thread while the workers read it (about 20 s).
tsan_suites+=(test_worker_scan_e2e)
# Three workers joining an instance (the screens' readers against the run's
# copies), and the link fetcher beside the scripted peers' thread.
tsan_suites+=(test_worker_inst_e2e test_linkfetch)
# Workers waiting for approval, then signing in again with a new server role.
tsan_suites+=(test_worker_admin_e2e)
# The chat view and the conversation list read the worker's copies while its
# thread writes them; test_app_conv also has the link-preview thread, whose
# job the pump reads while the thread that filled it lets go of it; the X
# suite (one CTest test for its whole binary, so among the cases below)
# runs the program's threads beside its window. About 105-120, 125, 25 and
# 45 CPU seconds, a third of it the accounts' key stretching.
# test_ui_chat starts no thread.
tsan_suites+=(test_screen_chat test_screen_chat_steady test_app_conv test_screen_roster)
# The chat view and the list read the worker's status while its thread
# loses the server and signs in again, and fails under an open chat
# (about 70 s under ThreadSanitizer on a loaded machine).
tsan_suites+=(test_chat_offline test_chat_offline_net)
# The search screen's own thread searches through the worker while the frame
# hands it queries and takes its hits, and stops it at sign-out (about 20 CPU s).
tsan_suites+=(test_screen_search)
# The store's checkpoint thread beside the loop's connection, in process and in the server.
tsan_suites+=(test_server_store_log)
# A blob stream of several chunks is hashed on a thread of its own while
# the caller's thread opens the chunks into the same buffer (about 9 s).
tsan_suites+=(test_quorvane_blob)
# Single cases of suites that are too slow to run whole here: two workers
# and the server moving files and serving one from the cache with the server
# stopped, and the voice note and avatars (about 20 CPU seconds). The rest of
# test_blob_e2e (a server killed mid-upload, a refused poster: 25 more) goes
# through paths the cases above and test_worker_xfer already take on the
# same threads; test_server_blobs and test_client_blobcache start no threads
# of ours.
tsan_cases=(test_blob_e2e.BlobEndToEnd.FilesArriveByteIdenticalAndTheCacheServesWithoutServer
            test_blob_e2e.BlobEndToEnd.VoiceNoteAndAvatarsArrive)
tsan_cases+=(test_screen_chat_x11)
# The window suite: the worker loses the server and signs in again beside
# the window, which a test thread's listener stands in for meanwhile.
tsan_cases+=(test_app_window_x11)

# One line per stage: NAME: P passed, F failed, S skipped (WHAT; TIMES)
stage_line() { echo "$1: $3 passed, $4 failed, $5 skipped ($2; $6)" >> "$summary"; }

# offline COMMAND...: runs COMMAND in a network namespace of its own with
# only loopback up, where the machine allows one: the tests and benchmarks
# talk only to the servers and peers they start themselves, so whatever
# tried to reach further (a download) fails here as it would on a machine
# without a network.
offline() {
    if unshare --net sh -c 'ip link set lo up' 2>/dev/null; then
        unshare --net sh -c 'ip link set lo up && exec "$@"' offline "$@"
    else
        "$@"
    fi
}

# run_suites NAME BUILD_DIR BUILD_MINUTES PER_CORE [-R REGEX]: runs the tests,
# a few processes per test binary, PER_CORE processes per core at once, and
# adds the stage line. Many cases wait on peers, servers and the disk, and
# none may depend on the machine being idle.
run_suites() {
    local name=$1 dir=$2 build_minutes=$3 per_core=$4
    shift 4
    echo "=== $name: tests"
    local counts=$work/$name.counts start=$SECONDS p=0 f=0 s=0
    # What the stage's cases make once and copy (people registered on a
    # server: tests/support/qv_test_support.h), each stage through its own
    # build, so that each sanitizer also watches the making.
    local shared=$work/$name-shared
    mkdir -p "$shared"
    QV_TEST_SHARED_DIR=$shared offline /usr/bin/python3 "$root/scripts/run_suites.py" "$dir" "$((per_core * jobs))" "$counts" \
        --cost "$dir/case-seconds.txt" --cost "$root/build/case-seconds.txt" \
        --cost "$root/build/Testing/Temporary/CTestCostData.txt" --save-cost "$dir/case-seconds.txt" \
        --save-cpu "$dir/cpu-seconds.txt" "$@"
    if ! read -r p f s < "$counts"; then
        f=1
        echo "$name: failed: the runner left no counts" >> "$failures"
    fi
    tail -n +2 "$counts" 2>/dev/null | sed "s/^/$name: failed: /" >> "$failures"
    if [ "$((p + f + s))" -eq 0 ]; then  # no test ran: that is a failure
        f=1
        echo "$name: failed: no test ran" >> "$failures"
    fi
    stage_line "$name" "test cases" "$p" "$f" "$s" "build $build_minutes min, tests $(minutes $((SECONDS - start))) min"
}

# configure_build NAME BUILD_DIR TARGETS CMAKE_OPTIONS...: 0 when built; the
# build's minutes in $built_minutes.
configure_build() {
    local name=$1 dir=$2 targets=$3 start=$SECONDS rc=0
    shift 3
    echo "=== $name: configure and build ($dir)"
    # The build lists each test binary's cases for CTest by running it; the
    # leak check at a listing's exit (a fifth of an ASan binary's start and
    # exit) is left to the runs of its cases, which check the same start.
    local -x ASAN_OPTIONS=detect_leaks=0
    qv_tree_lock "$dir"
    if ! cmake -S "$root" -B "$dir" -G Ninja "${QV_CCACHE_CMAKE[@]}" "$@" >/dev/null; then
        rc=1
    elif [ -n "$targets" ]; then
        # shellcheck disable=SC2086  # a list of target names
        cmake --build "$dir" -j "$jobs" --target $targets || rc=1
    else
        cmake --build "$dir" -j "$jobs" || rc=1
    fi
    qv_tree_unlock
    built_minutes=$(minutes $((SECONDS - start)))
    return $rc
}

# A stage whose build failed runs nothing and counts as one failure.
build_failed() {
    echo "$1: build FAILED" >&2
    echo "$1: failed: the build" >> "$failures"
    stage_line "$1" "$2" 0 1 0 "build $built_minutes min"
}

# The build scripts/run.sh makes, the README's first command, with its own
# flags and tree (build-app/, RelWithDebInfo, no tests): GCC at -O2 warns
# where the stages below, at -O3, -Og and with clang, do not, and a warning
# there stops a new user's first build. It counts as one case.
echo "=== app: scripts/run.sh --build-only (build-app)"
app_start=$SECONDS
if "$root/scripts/run.sh" --build-only; then
    stage_line app "scripts/run.sh's build" 1 0 0 "build $(minutes $((SECONDS - app_start))) min"
else
    built_minutes=$(minutes $((SECONDS - app_start)))
    build_failed app "scripts/run.sh's build"
fi

# The main stage is a Release build: the tests run at full size, the
# benchmarks are built (and only here), and GCC's warnings at -O3 (the
# libraries, the program, the benchmarks) and -Og (the tests) are errors.
# Its cases wait more than the sanitizers' do: with two processes per core,
# a fifth of two cores' time went idle (a warm run on two cores: 18 % of the
# stage's 213 s), with three 2 % (side by side on two cores each: 234 s
# against 255 s). The sanitizer stages keep two: their cases keep a core
# busier and their processes are larger, and side by side with three
# ThreadSanitizer's stage took as long, AddressSanitizer's 4 % less on a
# loaded machine (within its drift).
if configure_build main "$root/build" "" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=ON -DQV_BENCH=ON; then
    run_suites main "$root/build" "$built_minutes" 3
else
    build_failed main "test cases"
fi

asan_built=0
if configure_build asan+ubsan "$root/build-asan" "" "${QV_SAN_FLAGS[@]}" -DQV_FUZZ=ON -DQV_TESTS=ON; then
    asan_built=1
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suites asan+ubsan "$root/build-asan" "$built_minutes" 2
else
    build_failed asan+ubsan "test cases"
fi

tsan_binaries=("${tsan_suites[@]}")
for c in "${tsan_cases[@]}"; do tsan_binaries+=("${c%%.*}"); done
if configure_build tsan "$root/build-tsan" "${tsan_binaries[*]}" "${QV_SAN_FLAGS[@]}" -DQV_TSAN=ON -DQV_TESTS=ON; then
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp \
        run_suites tsan "$root/build-tsan" "$built_minutes" 2 \
        -R "^($(IFS='|'; echo "${tsan_suites[*]}"))\\.|^($(IFS='|'; echo "${tsan_cases[*]}"))\$"
else
    build_failed tsan "test cases"
fi

# Fuzz targets, built in the sanitizer tree: every directory under
# fuzz/corpus is a target. One target per core at a time runs briefly from a
# copy of its corpus (every seed first) with a fixed seed (so that CI stays
# repeatable), its own length limit and its own number of runs. Their
# scratch files go to memory where the machine has it: a target that opens a
# database per input would otherwise wait on the disk's syncs.
fuzz_tmp=$work
if [ -d /dev/shm ] && [ -w /dev/shm ]; then fuzz_tmp=$(mktemp -d /dev/shm/qv-fuzz.XXXXXX); fi
trap 'rm -rf "$work" "$fuzz_tmp"' EXIT
fuzz_one() {
    local target=$1 bin="$root/build-asan/fuzz/$1" corpus="$root/fuzz/corpus/$1"
    local out=$work/fuzz-$target scratch=$fuzz_tmp/$target start=$SECONDS
    mkdir -p "$out" "$scratch/corpus" "$scratch/tmp"
    if [ ! -x "$bin" ]; then
        echo "fuzz: $target has a corpus but no binary" > "$out/result"
    else
        cp "$corpus"/* "$scratch/corpus"/
        # The short run executes every seed of its corpus before it mutates
        # any, each cut to the target's length limit: a seed longer than that
        # would never be run whole, so it fails the target until
        # scripts/fuzz_limits.sh gives the target a limit that holds it.
        local max_len long
        max_len=$(qv_fuzz_max_len "$target")
        long=$(find "$corpus" -type f -size +"${max_len}"c -printf ' %f (%s bytes)')
        if [ -n "$long" ]; then
            echo "fuzz: $target FAILED: seeds longer than its limit of $max_len bytes in scripts/fuzz_limits.sh:$long" > "$out/result"
        elif TMPDIR=$scratch/tmp "$bin" -seed=1 -runs="$(qv_fuzz_runs "$target")" -max_len="$max_len" \
               "$scratch/corpus" >/dev/null 2>"$out/run.log"; then
            echo ok > "$out/result"
        else
            { echo "fuzz: $target FAILED"; tail -n 40 "$out/run.log"; } > "$out/result"
        fi
    fi
    echo "$((SECONDS - start)) $target" > "$out/seconds"
    rm -rf "$scratch"
}
if [ "$asan_built" -eq 1 ]; then
    echo "=== fuzz: every target over its corpus, $jobs at a time"
    fuzz_start=$SECONDS
    export -f fuzz_one qv_fuzz_max_len qv_fuzz_runs
    export root work fuzz_tmp
    targets=$(cd "$root/fuzz/corpus" && ls -d -- */ | tr -d /)
    echo "$targets" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
    fuzz_ok=0
    fuzz_failed=0
    for target in $targets; do
        result=$work/fuzz-$target/result
        if [ "$(cat "$result" 2>/dev/null)" = ok ]; then
            fuzz_ok=$((fuzz_ok + 1))
        else
            cat "$result" >&2 2>/dev/null || echo "fuzz: $target left no result" >&2
            echo "fuzz: failed: $target" >> "$failures"
            fuzz_failed=$((fuzz_failed + 1))
        fi
    done
    echo "fuzz: the slowest targets (seconds):" $(cat "$work"/fuzz-*/seconds 2>/dev/null | sort -rn | head -n 5)
    stage_line fuzz "fuzz targets" "$fuzz_ok" "$fuzz_failed" 0 "$(minutes $((SECONDS - fuzz_start))) min, built with asan+ubsan"
else
    stage_line fuzz "fuzz targets" 0 1 0 "not run: the asan+ubsan tree did not build"
    echo "fuzz: failed: not run, the asan+ubsan tree did not build" >> "$failures"
fi

echo "=== summary"
cat "$summary" "$failures"
echo "minutes: packages $pkg_minutes, whole run $(minutes $((SECONDS - run_start))) on $jobs cores"
# One closing line over every stage: test cases of each suite plus fuzz targets.
read -r total_passed total_failed total_skipped < <(awk '
    { p += $2; f += $4; s += $6 }
    END { print p + 0, f + 0, s + 0 }' "$summary")
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
