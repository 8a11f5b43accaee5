#!/usr/bin/env bash
# Installs what is missing, builds, starts a local server when none listens on
# 127.0.0.1:7420 and then the client against it; the server it started is
# stopped when the client exits. Arguments go to the client (they may name
# another server with --host, and then no local server is started), except
# these, which may stand anywhere among them:
#   --build-only       install and build, run nothing (a stage of test.sh:
#                      CI builds exactly what this script builds)
#   --virtual-display  run the client on a private Xvfb, with its own number
#                      and its own authorization cookie, stopped with the
#                      client: for a machine without a display
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_only=0 virtual=0 own_host=0
client_args=()
for arg in "$@"; do
    case $arg in
        --build-only) build_only=1 ;;
        --virtual-display) virtual=1 ;;
        --host|--host=*) own_host=1; client_args+=("$arg") ;;
        *) client_args+=("$arg") ;;
    esac
done

# The packages come first, the X server among them, so that what the message
# below advises works on a machine that has never run this script.
. scripts/deps.sh
qv_install_missing "${QV_BUILD_PKGS[@]}" "${QV_GUI_PKGS[@]}"
qv_ccache_env

# The client draws in an X window: without a display say so, and how to go
# on, instead of Allegro's own message (and before a build it could not use).
if [ "$build_only" -eq 0 ] && [ "$virtual" -eq 0 ] && [ -z "${DISPLAY:-}" ]; then
    echo "No X display (DISPLAY is not set): run scripts/run.sh --virtual-display to use a private virtual one" >&2
    exit 1
fi

# The libraries, the server and the client; no tests, no benchmarks.
qv_tree_lock "$root/build-app"
cmake -S "$root" -B "$root/build-app" -G Ninja "${QV_CCACHE_CMAKE[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build "$root/build-app" -j "$(nproc)"
qv_tree_unlock

server="$root/build-app/src/server/quorvane-server"
client="$root/build-app/src/app/quorvane"
if [ "$build_only" -eq 1 ]; then
    echo "Built $client and $server"
    exit 0
fi
data="${XDG_DATA_HOME:-$HOME/.local/share}/quorvane-server"
# Asks the kernel for a listening socket instead of connecting: a connection
# that closes before its handshake would be a fault in the server's log.
listening() { [ -n "$(ss -Hltn 'sport = :7420' 2>/dev/null)" ]; }

server_pid= xvfb_pid= xwork=
cleanup() {
    if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    if [ -n "$xvfb_pid" ]; then kill -TERM "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    if [ -n "$xwork" ]; then rm -rf "$xwork"; fi
}
trap cleanup EXIT

if [ "$virtual" -eq 1 ]; then
    . scripts/private_x.sh
    xwork=$(mktemp -d)
    qv_private_xvfb "$xwork"
    echo "The client runs on the virtual display $DISPLAY (XAUTHORITY=$XAUTHORITY), which ends with it" >&2
fi

if [ "$own_host" -eq 1 ]; then
    "$client" "${client_args[@]}"
    exit $?
fi
if ! listening; then
    # the stickers of a new account's sticker tab, made with the program
    . scripts/packs.sh
    qv_publish_stickers "$(dirname "$client")/../share/quorvane" "$data"
    "$server" --data "$data" --listen 127.0.0.1:7420 &
    server_pid=$!
    for _ in $(seq 100); do listening && break; sleep 0.1; done
fi
"$client" --host 127.0.0.1:7420 "${client_args[@]}"
