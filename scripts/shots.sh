#!/usr/bin/env bash
# The gallery: a picture of every screen the program has, in the light and
# the dark theme (the login form, the screens reached before sign-in and the
# signed-in list in every theme), into build/shots/, and its contact sheet,
# build/shots/sheet.png: the light and the dark picture of each screen side
# by side, in the order of the screen table. The screens and their --goto
# words are the program's own table, printed by the build's quorvane-screens:
# a screen added there is photographed without a change here, unless no
# --goto word opens it. Everything runs on a private X server and a private
# server on loopback, both stopped by pid at the end; every picture is a
# scripted run whose last frame must be of its screen, and a run that cannot
# reach its screen stops the script with its reason (instance management,
# which needs an instance no option makes, is the X suite's picture).
# With --readme the README's pictures (docs/login.png, docs/signed-in.png and
# the sheet, docs/gallery.png) are refreshed from them too: look at them
# before committing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${QV_BUILD:-$root/build}
. scripts/deps.sh
qv_install_missing "${QV_BUILD_PKGS[@]}" "${QV_GUI_PKGS[@]}"
qv_ccache_env
qv_tree_lock "$build"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja "${QV_CCACHE_CMAKE[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
nice cmake --build "$build" --target quorvane quorvane-screens quorvane-server quorvane_packs -j 3 >/dev/null
qv_tree_unlock

out="$build/shots"
mkdir -p "$out"
work=$(mktemp -d)
xvfb_pid= server_pid= silent_pid=
cleanup() {
    [ -n "$silent_pid" ] && kill -TERM "$silent_pid" 2>/dev/null && wait "$silent_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A private X server, and a private server on a loopback port nobody uses.
. scripts/private_x.sh
qv_private_xvfb "$work"
. scripts/packs.sh
qv_publish_stickers "$build/src/share/quorvane" "$work/server"
qv_private_server "$build/src/server/quorvane-server" "$work" 17420

app="$build/src/app/quorvane"
pass="a long shots password"
started=$(date +%s)
marks="$work/marks"
# pic NAME SCREEN ARGS...: one scripted run that ends with the picture
# NAME.png, which must show SCREEN (its row's name, as the marks of the last
# frame name it); 2, and no picture, when the run ended on another screen
pic() {
    local name=$1 screen=$2 drew
    shift 2
    rm -f "$out/$name.png" "$marks"
    if ! QV_MARKS_FILE="$marks" "$app" --screenshot "$out/$name.png" "$@" 2>>"$work/client.log" || [ ! -s "$out/$name.png" ]; then
        echo "no picture $name.png; the program said:" >&2
        tail -n 5 "$work/client.log" >&2
        exit 1
    fi
    drew=$(awk '$5 ~ /^screen:/ { print substr($5, 8); exit }' "$marks" 2>/dev/null || true)
    if [ "$drew" != "$screen" ]; then
        echo "$name.png: the run ended on the screen ${drew:-(none)}, not on $screen" >>"$work/client.log"
        rm -f "$out/$name.png"
        return 2
    fi
    echo "$out/$name.png"
}
# must NAME SCREEN ARGS...: pic, stopping the script when the run ended elsewhere
must() {
    pic "$@" || { echo "no picture $1.png: $(tail -n 1 "$work/client.log")" >&2; exit 1; }
}
shot() {  # NAME SCREEN ARGS...: a run with a data folder of its own
    local name=$1 screen=$2
    shift 2
    must "$name" "$screen" --data "$work/client-$name" "$@"
}

# The screen table, one row a line: number, name, kind, words (see
# src/app/screens/screen_list.cpp).
mapfile -t rows < <("$build/src/app/quorvane-screens")
[ "${#rows[@]}" -gt 0 ] || { echo "quorvane-screens printed no screen" >&2; exit 1; }

# The accounts, one per theme: each registration is the signed-in list's
# picture in that theme. Shots0 comes first, so it is the server's owner and
# admin, whom every screen opens for; the screens after sign-in are its.
for theme in 0 1 2 3 4 5 6; do
    shot "roster-theme$theme" roster --theme "$theme" --host "127.0.0.1:$port" --user "Shots$theme" --pass "$pass" \
        --register --autoconnect
done
host=(--data "$work/client-roster-theme0" --host "127.0.0.1:$port" --user Shots0 --pass "$pass" --autoconnect)
# The query the search screen opens with: it finds the conversation's text.
query=(--search "the build")

# Shots0's conversation with Shots4: a picture (for the viewer), then text
# with emoji and a sticker of the packs the build made.
chat=("${host[@]}" --chat shots4)
convert -size 900x600 gradient:'#2060c0'-'#c04020' -fill white -draw 'circle 450,300 450,160' "png:$work/shot-picture.png"
must chat-picture chat "${chat[@]}" --attach "$work/shot-picture.png" --shot-frames 200 >/dev/null
must chat-emoji chat "${chat[@]}" --say "Morning :wave: the build is green :thumbsup: :grin: :heart: :party: :fire:" \
    --sticker grin --shot-frames 200

# reach SCREEN: the pictures of a screen that no --goto word opens, reached
# by the options that lead to it; 1 for a screen none leads to here.
reach() {
    local theme
    case $1 in
    login)
        for theme in 0 1 2 3 4 5 6; do shot "login-theme$theme" login --theme "$theme"; done ;;
    connecting)
        # held there by a listener that takes the connection and never answers
        local silent=$((port + 1))
        while [ -n "$(ss -Hltn "sport = :$silent" 2>/dev/null)" ]; do silent=$((silent + 1)); done
        python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8); time.sleep(600)' "$silent" &
        silent_pid=$!
        for _ in $(seq 600); do [ -n "$(ss -Hltn "sport = :$silent" 2>/dev/null)" ] && break; sleep 0.1; done
        for theme in 1 0; do
            shot "connecting-theme$theme" connecting --theme "$theme" --host "127.0.0.1:$silent" --user Shots --pass "$pass" \
                --autoconnect --shot-frames 120
        done
        kill -TERM "$silent_pid" && wait "$silent_pid" 2>/dev/null || true
        silent_pid= ;;
    roster) ;;  # the registrations above
    chat)
        for theme in 1 0; do must "chat-theme$theme" chat "${chat[@]}" --theme "$theme" --shot-frames 120; done ;;
    verify)
        for theme in 1 0; do must "verify-theme$theme" verify "${chat[@]}" --theme "$theme" --verify --shot-frames 120; done ;;
    groupinfo)
        # a group of three made for it, each time
        for theme in 1 0; do
            must "groupinfo-theme$theme" groupinfo "${host[@]}" --theme "$theme" --makegroup shots4,shots1 \
                --say "Welcome, both of you" --groupinfo --shot-frames 200
        done ;;
    *) return 1 ;;
    esac
}

# from_x_suite NAME SCREEN: the pictures of a screen that a scripted run
# cannot reach (managing an instance: no option makes one), from the X suite
# that makes an instance on a server of its own and reaches its screens by
# clicks, in a light and a dark theme.
x_ran=
from_x_suite() {
    local name=$1 screen=$2 pair f
    if [ -z "$x_ran" ]; then
        qv_tree_lock "$build"
        nice cmake --build "$build" --target test_screen_community_x11 -j 3 >/dev/null
        qv_tree_unlock
        touch "$work/x-stamp"
        "$build/tests/app/test_screen_community_x11" >>"$work/client.log" 2>&1 ||
            echo "the community X suite failed (its log: client.log)" >&2
        x_ran=1
    fi
    for pair in light:1 dark:0; do
        f="$build/tests/app/shots/$screen-${pair%:*}.png"
        if [ ! "$f" -nt "$work/x-stamp" ]; then
            echo "no picture of $screen: no scripted run reaches it (see client.log), and the X suite made none" >&2
            exit 1
        fi
        cp "$f" "$out/$name-theme${pair#*:}.png"
        echo "$out/$name-theme${pair#*:}.png (the X suite's)"
    done
}

# Every screen of the table, in its order: the pictures of the screen itself
# when options other than --goto lead to it, then one pair per --goto word.
# A word that acts before sign-in runs without an account in every theme;
# one that acts in an open chat, in Shots0's conversation; the others on
# Shots0's list. The sheet takes each picture's light and dark theme.
sheet=()
add_to_sheet() {  # STEM LABEL
    local theme f
    for theme in 1 0; do
        f="$out/$1-theme$theme.png"
        [ -s "$f" ] || { echo "the sheet misses $f; the last run said:" >&2; tail -n 3 "$work/client.log" >&2; exit 1; }
        sheet+=(-label "$2 ($([ "$theme" = 1 ] && echo light || echo dark))" "$f")
    done
}
for row in "${rows[@]}"; do
    read -r number name kind words <<<"$row"
    [ "${kind%%,*}" = drawn ] || continue
    if reach "$name"; then
        add_to_sheet "$name" "$name"
    elif [ -z "$words" ]; then
        echo "screen $number ($name) has no --goto word, and nothing here leads to it: give it a word" >&2
        exit 1
    fi
    for word in $words; do
        rm -f "$out/$word"-theme?.png
        if [[ ,$kind, == *,pre-signin,* ]]; then
            for theme in 0 1 2 3 4 5 6; do
                pic "$word-theme$theme" "$name" --data "$work/client-$word-theme$theme" --theme "$theme" --goto "$word" ||
                    break
            done
        else
            for theme in 1 0; do
                if [[ ,$kind, == *,in-chat,* ]]; then
                    pic "$word-theme$theme" "$name" "${chat[@]}" --theme "$theme" --goto "$word" --shot-frames 120 || break
                else
                    pic "$word-theme$theme" "$name" "${host[@]}" "${query[@]}" --theme "$theme" --goto "$word" \
                        --shot-frames 120 || break
                fi
            done
        fi
        [ -s "$out/$word-theme0.png" ] || from_x_suite "$word" "$name"
        add_to_sheet "$word" "$([ "$word" = "$name" ] && echo "$name" || echo "$name: $word")"
    done
done
montage "${sheet[@]}" -tile 8x -geometry 215x155+6+6 -background '#d8d8d8' -pointsize 11 "$out/sheet.png"
echo "$out/sheet.png"
echo "gallery made in $(($(date +%s) - started)) s"

if [ "${1:-}" = "--readme" ]; then
    mkdir -p "$root/docs"
    cp "$out/login-theme4.png" "$root/docs/login.png"
    cp "$out/roster-theme4.png" "$root/docs/signed-in.png"
    cp "$out/sheet.png" "$root/docs/gallery.png"
    echo "docs/login.png, docs/signed-in.png and docs/gallery.png refreshed: look at them before committing"
fi
