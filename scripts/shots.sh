#!/usr/bin/env bash
# The gallery: a picture of every screen the program has, in the light and
# the dark theme (the login form, the screens reached before sign-in and the
# signed-in list in every theme), into build/shots/, and its contact sheet,
# build/shots/sheet.png: the light and the dark picture of each screen side
# by side. Everything runs on a private X server and a private server on
# loopback, both stopped by pid at the end; every picture is a scripted run,
# and a run that cannot reach its screen stops the script with its reason.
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
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja "${QV_CCACHE_CMAKE[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
nice cmake --build "$build" --target quorvane quorvane-screens quorvane-server quorvane_packs -j 3 >/dev/null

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
started=$(date +%s)
# pic NAME ARGS...: one scripted run that ends with the picture NAME.png
pic() {
    local name=$1
    shift
    rm -f "$out/$name.png"
    if ! "$app" --screenshot "$out/$name.png" "$@" 2>>"$work/client.log" || [ ! -s "$out/$name.png" ]; then
        echo "no picture $name.png; the program said:" >&2
        tail -n 5 "$work/client.log" >&2
        exit 1
    fi
    echo "$out/$name.png"
}
shot() {  # NAME ARGS...: a run with a data folder of its own
    local name=$1
    shift
    pic "$name" --data "$work/client-$name" "$@"
}

# "number name kind words" per screen: the drawn ones that a word opens before sign-in
mapfile -t presignin < <("$build/src/app/quorvane-screens" | awk '$3 ~ /^drawn,pre-signin/ { print $2 " " $4 }')
for theme in 0 1 2 3 4 5 6; do
    shot "login-theme$theme" --theme "$theme"
    for entry in "${presignin[@]}"; do
        shot "${entry% *}-theme$theme" --theme "$theme" --goto "${entry#* }"
    done
    shot "signed-in-theme$theme" --theme "$theme" --host "127.0.0.1:$port" --user "Shots$theme" \
        --pass "a long shots password" --register --autoconnect
done

# The signed-in account's own screens and forms, in the light and the dark
# theme, on the accounts registered above, each on the device that
# registered it (which holds the account's recovery key).
for theme in 1 0; do
    for word in settings devices delacct profile chpass backup rkshow email; do
        pic "$word-theme$theme" --data "$work/client-signed-in-theme$theme" --theme "$theme" --host "127.0.0.1:$port" \
            --user "Shots$theme" --pass "a long shots password" --autoconnect --goto "$word" --shot-frames 120
    done
done

# The signing-in screen, held there by a listener that takes the connection
# and never answers.
silent=$((port + 1))
while [ -n "$(ss -Hltn "sport = :$silent" 2>/dev/null)" ]; do silent=$((silent + 1)); done
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8); time.sleep(600)' "$silent" &
silent_pid=$!
for _ in $(seq 600); do [ -n "$(ss -Hltn "sport = :$silent" 2>/dev/null)" ] && break; sleep 0.1; done
for theme in 1 0; do
    shot "connecting-theme$theme" --theme "$theme" --host "127.0.0.1:$silent" --user Shots --pass "a long shots password" \
        --autoconnect --shot-frames 120
done
kill -TERM "$silent_pid" && wait "$silent_pid" 2>/dev/null || true
silent_pid=

# The community screens of the server's admin (Shots0, its first account), in
# a light and a dark theme. Managing an instance needs one, which no option
# makes: see the X suite's pictures below.
for theme in 1 0; do
    for word in channels newchannel admin admin-users modscope joininstance; do
        pic "$word-theme$theme" --data "$work/client-signed-in-theme0" --theme "$theme" --host "127.0.0.1:$port" --user Shots0 \
            --pass "a long shots password" --autoconnect --goto "$word"
    done
done

# Instance management and a channel's group information: the program's X
# suite makes an instance on a server of its own, reaches both by clicks and
# photographs them in a light and a dark theme; its pictures join these.
nice cmake --build "$build" --target test_screen_community_x11 -j 3 >/dev/null
"$build/tests/app/test_screen_community_x11" >>"$work/client.log" 2>&1 || echo "the community X suite failed (its log: client.log)" >&2
for stem in instmanage groupinfo-channel; do
    for pair in light:1 dark:0; do
        [ -f "$build/tests/app/shots/$stem-${pair%:*}.png" ] && cp "$build/tests/app/shots/$stem-${pair%:*}.png" "$out/$stem-theme${pair#*:}.png" &&
            echo "$out/$stem-theme${pair#*:}.png"
    done
done

# A conversation with emoji and a sticker, then the picker's two tabs on it
# (the packs the build made, the stickers published by the server), the
# question before deleting it, and the search screen over it.
emma_in=(--data "$work/client-emma" --host "127.0.0.1:$port" --user Emma --pass "a long shots password" --autoconnect)
emma=("${emma_in[@]}" --chat shots4)
pic chat-emoji "${emma[@]}" --register --say "Morning :wave: the build is green :thumbsup: :grin: :heart: :party: :fire:" \
    --sticker grin --shot-frames 200
for theme in 1 0; do
    pic "chat-theme$theme" "${emma[@]}" --theme "$theme" --shot-frames 120
    for word in emoji stickers delete-chat; do
        pic "$word-theme$theme" "${emma[@]}" --theme "$theme" --goto "$word" --shot-frames 120
    done
    pic "search-theme$theme" "${emma_in[@]}" --theme "$theme" --goto search --search "the build" --shot-frames 120
done

# A conversation's own screens: the contact screen of the chat above, the
# new group, and the information of a group of three made for it.
for theme in 1 0; do
    pic "verify-theme$theme" "${emma[@]}" --theme "$theme" --verify --shot-frames 120
    pic "newgroup-theme$theme" "${emma_in[@]}" --theme "$theme" --goto newgroup
    pic "groupinfo-theme$theme" "${emma_in[@]}" --theme "$theme" --makegroup shots4,shots0 --say "Welcome, both of you" \
        --groupinfo --shot-frames 200
done

# The image viewer (screen 14) on a picture sent into a conversation: each
# run is a new account that attaches it and opens the newest picture.
convert -size 900x600 gradient:'#2060c0'-'#c04020' -fill white -draw 'circle 450,300 450,160' "png:$work/shot-picture.png"
for theme in 1 0; do
    pic "gallery-theme$theme" --data "$work/client-viewer$theme" --host "127.0.0.1:$port" --user "Viewer$theme" \
        --pass "a long shots password" --register --autoconnect --chat shots4 --theme "$theme" \
        --attach "$work/shot-picture.png" --goto gallery --shot-frames 200
done

# The contact sheet: each screen's light picture beside its dark one, in the
# order of the screen table. No scripted option makes an instance, so
# instance management comes from the X suite's reviewed pictures.
sheet=()
for name in login connecting approval signed-in chat emoji stickers delete-chat verify settings newgroup groupinfo \
    channels newchannel admin admin-users modscope keychanged search gallery profile devices joininstance instmanage \
    delacct chpass keystale backup rkshow recover email; do
    for theme in 1 0; do
        if [ "$name" = instmanage ]; then
            f="$root/tests/app/golden/instmanage-$([ "$theme" = 1 ] && echo light || echo dark).png"
        else
            f="$out/$name-theme$theme.png"
        fi
        [ -s "$f" ] || { echo "the sheet misses $f" >&2; exit 1; }
        sheet+=(-label "$name ($([ "$theme" = 1 ] && echo light || echo dark))" "$f")
    done
done
montage "${sheet[@]}" -tile 8x -geometry 215x155+6+6 -background '#d8d8d8' -pointsize 11 "$out/sheet.png"
echo "$out/sheet.png"
echo "gallery made in $(($(date +%s) - started)) s"

if [ "${1:-}" = "--readme" ]; then
    mkdir -p "$root/docs"
    cp "$out/login-theme4.png" "$root/docs/login.png"
    cp "$out/signed-in-theme4.png" "$root/docs/signed-in.png"
    cp "$out/sheet.png" "$root/docs/gallery.png"
    echo "docs/login.png, docs/signed-in.png and docs/gallery.png refreshed: look at them before committing"
fi
