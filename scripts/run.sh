#!/usr/bin/env bash
# Installs what is missing, builds, starts a local server when none listens on
# 127.0.0.1:7420 and then the client against it; the server it started is
# stopped when the client exits. Arguments go to the client (they may name
# another server with --host).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# The client draws in an X window: without a display say so, and how to
# run it on a virtual one, instead of Allegro's own message
# (and before a build it could not use).
if [ -z "${DISPLAY:-}" ]; then
    echo "No X display (DISPLAY is not set): run it inside one, e.g. xvfb-run -a scripts/run.sh" >&2
    exit 1
fi

. scripts/deps.sh
qv_install_missing "${QV_BUILD_PKGS[@]}" "${QV_GUI_PKGS[@]}"
qv_ccache_env

# The libraries, the server and the client; no tests, no benchmarks.
cmake -S "$root" -B "$root/build-app" -G Ninja "${QV_CCACHE_CMAKE[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build "$root/build-app" -j "$(nproc)"

server="$root/build-app/src/server/quorvane-server"
client="$root/build-app/src/app/quorvane"
data="${XDG_DATA_HOME:-$HOME/.local/share}/quorvane-server"
# Asks the kernel for a listening socket instead of connecting: a connection
# that closes before its handshake would be a fault in the server's log.
listening() { [ -n "$(ss -Hltn 'sport = :7420' 2>/dev/null)" ]; }

server_pid=
if ! listening; then
    # the stickers of a new account's sticker tab, made with the program
    . scripts/packs.sh
    qv_publish_stickers "$(dirname "$client")/../share/quorvane" "$data"
    "$server" --data "$data" --listen 127.0.0.1:7420 &
    server_pid=$!
    trap 'kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 100); do listening && break; sleep 0.1; done
fi
"$client" --host 127.0.0.1:7420 "$@"
