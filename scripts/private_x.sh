# Sourced by the scripts that run the program (shots.sh, bench_app.sh): a
# private X server and a private server of ours on loopback. Each function
# sets the pid the caller stops at its exit (xvfb_pid, server_pid).

# qv_private_xvfb WORK: an Xvfb of its own number, told back through a file
# in WORK, that admits only the holders of a fresh cookie (WORK/xauth);
# exports DISPLAY and XAUTHORITY. The server takes every cookie of its file
# whatever display an entry names, and a client looks its own up by
# number: the entry the clients use is added once the number is known.
qv_private_xvfb() {
    local work=$1 cookie
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    [ "${#cookie}" -eq 32 ] || { echo "no cookie for Xvfb" >&2; return 1; }
    export XAUTHORITY=$work/xauth
    : > "$XAUTHORITY"
    xauth -q add :0 MIT-MAGIC-COOKIE-1 "$cookie" || return 1
    exec 3>"$work/display"
    # -noreset: an X server resets when its last client leaves, and a
    # client that connects meanwhile was refused or, once, left waiting for
    # the server's greeting for good (shots.sh starts one client after
    # another; the test bench found the same).
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset -auth "$XAUTHORITY" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    for _ in $(seq 600); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; tail -n 5 "$work/xvfb.log" >&2; return 1; }
    export DISPLAY=":$(head -n1 "$work/display")"
    xauth -q add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"
}

# qv_private_server SERVER_BIN WORK FIRST_PORT: the server on the first free
# loopback port of the hundred from FIRST_PORT; sets port.
qv_private_server() {
    local bin=$1 work=$2 first=$3 p
    port=
    for p in $(seq "$first" $((first + 100))); do
        if [ -z "$(ss -Hltn "sport = :$p" 2>/dev/null)" ]; then port=$p; break; fi
    done
    [ -n "$port" ] || { echo "no free loopback port from $first" >&2; return 1; }
    "$bin" --data "$work/server" --listen "127.0.0.1:$port" --registrations-per-address 0 >"$work/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 600); do [ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ] && return 0; sleep 0.1; done
    echo "the server did not listen on $port" >&2
    return 1
}
