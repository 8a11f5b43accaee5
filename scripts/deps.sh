# Sourced by the other scripts: installs, with apt-get, the Debian packages
# that are missing, and nothing when all are present; and points the builds
# at the compiler cache.

# Packages every build needs.
QV_BUILD_PKGS=(g++ cmake ninja-build pkg-config ccache lld libssl-dev zlib1g-dev liblz4-dev libsqlite3-dev iproute2)
# What the tests, the sanitizer build, the fuzz targets and the benchmarks need
# beyond that: the test framework, clang's libFuzzer and sanitizer runtimes,
# and the real peers the tests start (a syslog receiver, Python for the
# independent cross-checks, Go and Perl with Debian's MurmurHash3 packages for
# the hash differential; the Go checker is built from the package's source
# directory, nothing is downloaded).
QV_TEST_PKGS=(libgtest-dev libbenchmark-dev clang libclang-rt-14-dev busybox python3 python3-nacl openssl gnutls-bin socat strace libsqlite3-dev golang-go golang-github-twmb-murmur3-dev libdigest-murmurhash3-pureperl-perl faketime python3-cryptography nginx-light curl iproute2 python3-lz4 lz4 coreutils sox libsox-fmt-base adwaita-icon-theme cmark-gfm libcmark-gfm-dev libcmark-gfm-extensions-dev iperf3)
# The sanitizers' symbolizer: without it a report names no function, and a
# leak suppression by function name (libX11's own keysym cache) matches
# nothing, so a minimal system failed a suite the full one passes.
QV_TEST_PKGS+=(llvm)
# The HTTP and URL tests' independent peers (request heads, URL resolution) and gzip for their bodies.
QV_TEST_PKGS+=(libhttp-parser-dev liburiparser-dev gzip)
# The WebSocket client's real server (and Python's own client beside ours in its benchmark).
QV_TEST_PKGS+=(python3-websockets)
# A real JavaScript library as Debian ships it, for the syntax view's tokenizer tests.
QV_TEST_PKGS+=(libjs-jquery)
# The proxies the proxy tests tunnel through: squid for CONNECT with Basic
# authentication and, over its https_port, CONNECT inside TLS (Debian 12's
# squid, built with GnuTLS, serves https_port); tinyproxy; dante-server for
# SOCKS5 with and without a user name.
QV_TEST_PKGS+=(squid tinyproxy dante-server)
# A test binary that hangs prints every thread's stack before it ends itself
# (the X suites' watchdog), so that a hang seen once, in CI, can be read.
QV_TEST_PKGS+=(gdb)
# The program's start-up benchmark times whole runs of it.
QV_TEST_PKGS+=(hyperfine)
# The voice notes' tests: a sound server started by the test, with a null
# sink and a pipe source that sox feeds a tone, and its control client.
QV_TEST_PKGS+=(pulseaudio pulseaudio-utils)
# Mail leaves the server through a sendmail-compatible command: msmtp hands
# it over SMTP to a receiver the tests start on loopback (aiosmtpd).
QV_TEST_PKGS+=(msmtp python3-aiosmtpd)
# Packages that install a system service: the tests start their own
# instances, so the machine's copy must not run.
# (Names of their services: dante-server's is danted.)
QV_SERVICE_PKGS=(nginx iperf3 squid tinyproxy danted)

# What the GUI toolkit builds against and what its tests drive: Allegro and
# its add-ons, cJSON, the QR encoder, Xlib, a private X server with a window
# manager, X clients for input, clipboard, windows and QR codes, ImageMagick
# for screenshots, giflib and the DejaVu fonts; pango only as the yardstick
# of the markdown benchmark.
QV_GUI_PKGS=(liballegro5-dev liballegro-ttf5-dev liballegro-image5-dev liballegro-audio5-dev liballegro-acodec5-dev liballegro-dialog5-dev libcjson-dev libqrcodegen-dev libqrcodegencpp-dev libx11-dev xvfb xauth xdotool xclip xsel openbox x11-utils wmctrl zbar-tools imagemagick libgif-dev fonts-dejavu-core fonts-dejavu-extra libpango1.0-dev libpng-dev libxcb1-dev)
# The packs the program ships and the server publishes, built with the
# program from these (tools/packs): Unicode's emoji list, the maintained
# shortcode list, the Noto colour font and its reader (fontTools, with
# munkres in place of scipy for its optional solver), and the EmojiOne
# pictures of the program's own set (which bring Ruby along, unused).
QV_PACK_PKGS=(python3 unicode-data python3-emoji python3-fonttools python3-munkres fonts-noto-color-emoji ruby-gemojione)
# Every script that builds the program builds its packs too.
QV_GUI_PKGS+=("${QV_PACK_PKGS[@]}")

qv_install_missing() {
    local missing=() p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}"
        if [ "$(id -u)" -ne 0 ]; then
            echo "error: missing packages (${missing[*]}) and not running as root" >&2
            return 1
        fi
        apt-get update -qq || return 1
        # No service starts during the install (invoke-rc.d asks policy-rc.d;
        # 101 means "not allowed"); one we brought in stays stopped and
        # disabled afterwards, also on a machine with systemd.
        local policy=/usr/sbin/policy-rc.d own_policy=0 rc=0
        if [ ! -e "$policy" ]; then
            printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && own_policy=1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" || rc=1
        if [ "$own_policy" -eq 1 ]; then rm -f "$policy"; fi
        qv_quiet_services
        return $rc
    fi
}

qv_quiet_services() {
    local s
    for s in "${QV_SERVICE_PKGS[@]}"; do
        if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
            systemctl disable --now "$s" >/dev/null 2>&1 || true
        elif [ -x "/etc/init.d/$s" ]; then
            "/etc/init.d/$s" stop >/dev/null 2>&1 || true
            update-rc.d "$s" disable >/dev/null 2>&1 || true
        fi
    done
}

# The compiler cache: outside the clone, capped, shared by every clone of
# this user. Paths under the clone are hashed relative to it, so a clone in
# another folder hits what this one filled.
qv_ccache_env() {
    export CCACHE_DIR=${QV_CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane-ccache}
    # Sourced by hand from a clone, $root is not set: the clone's top then,
    # or every object's absolute path would miss what another clone filled.
    local top=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
    export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${QV_CCACHE_SIZE:-8G}
    # Files written just before a build (a fresh clone's, generated ones)
    # have new time stamps: the cache hashes their content instead of
    # refusing them.
    # The tests' precompiled header hides its macros and time stamps from the
    # cache (pch_defines, time_macros), and the cache hashes the sum made
    # beside it instead of its bytes, which name the clone's folder
    # (cmake/qv_pch_sum.sh).
    export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime,pch_defines
    export CCACHE_PCH_EXTSUM=true
    QV_CCACHE_CMAKE=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
}

# qv_tree_lock DIR: waits until no other of these scripts configures or
# builds in the build tree DIR, then keeps it until qv_tree_unlock (or this
# shell's exit). test.sh and fuzz.sh share build-asan/, and two ninja
# processes in one tree that both compile an object race for its dependency
# file: the first reads and deletes it, the second finds none and records
# that the object depends on no header at all, so every later change of
# those headers leaves the old object in place (a struct that gained a field
# was then read at its old offsets, by the sanitized suites only). A build
# run by hand beside a script is not covered.
#
# It also drops the objects of DIR that such a race left with no recorded
# dependencies (a compile always depends at least on its source), so a tree
# damaged before this lock existed compiles them again.
qv_tree_lock() {
    local dir=$1
    mkdir -p "$dir"
    exec {QV_TREE_LOCK_FD}>"$dir/.qv-build.lock"
    if ! flock -n "$QV_TREE_LOCK_FD"; then
        echo "waiting for another build in $dir" >&2
        flock "$QV_TREE_LOCK_FD"
    fi
    if [ -f "$dir/.ninja_deps" ] && [ -f "$dir/build.ninja" ]; then
        local out
        while read -r out; do
            case $out in
                /*) rm -f "$out" ;;
                *) rm -f "$dir/$out" ;;
            esac
        done < <(ninja -C "$dir" -t deps 2>/dev/null | sed -n 's/^\(.*\): #deps 0, .*/\1/p')
    fi
}

# The lock's descriptor is closed before the tests or a fuzz campaign run, so
# that they do not hold the tree from the next build.
qv_tree_unlock() {
    if [ -n "${QV_TREE_LOCK_FD:-}" ]; then
        exec {QV_TREE_LOCK_FD}>&-
        unset QV_TREE_LOCK_FD
    fi
}

# The sanitizer trees (test.sh's asan+ubsan and tsan stages, fuzz.sh's
# campaigns): clang, the libraries at -O1 so that the suites run at a
# fraction of the unoptimised time, and line tables for the reports.
QV_SAN_FLAGS=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only"
              -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_BENCH=OFF)
