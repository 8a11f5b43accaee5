#!/usr/bin/env bash
# Screenshots of every screen the program reaches so far, in every theme,
# into build/shots/: the login form, each drawn screen whose --goto word
# acts before sign-in (read from the program's screen table), and the
# signed-in screen of an account registered on a private server.
# Everything runs on a private X server and a private server on loopback,
# both stopped by pid at the end. With --readme the README's two pictures
# (docs/login.png, docs/signed-in.png) are refreshed from them too: look at
# them before committing.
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
xvfb_pid= server_pid=
cleanup() {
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
shot() {  # NAME ARGS...: one scripted run that ends with its screenshot
    local name=$1
    shift
    "$app" --data "$work/client-$name" --screenshot "$out/$name.png" "$@" 2>>"$work/client.log"
    echo "$out/$name.png"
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

# The signed-in account's own screens, in the light and the dark theme, on
# the accounts registered above (each theme's own).
for theme in 1 0; do
    for word in settings devices delacct profile; do
        "$app" --data "$work/client-signed-in-theme$theme" --screenshot "$out/$word-theme$theme.png" --theme "$theme" \
            --host "127.0.0.1:$port" --user "Shots$theme" --pass "a long shots password" --autoconnect --goto "$word" \
            --shot-frames 120 2>>"$work/client.log"
        echo "$out/$word-theme$theme.png"
    done
done

# The account's forms reached after sign-in, in a light and a dark theme, on
# the device that registered (it holds the account's recovery key).
for theme in 1 4; do
    for word in chpass backup rkshow email; do
        "$app" --data "$work/client-signed-in-theme$theme" --screenshot "$out/$word-theme$theme.png" --theme "$theme" \
            --host "127.0.0.1:$port" --user "Shots$theme" --pass "a long shots password" --autoconnect --goto "$word" \
            2>>"$work/client.log"
        echo "$out/$word-theme$theme.png"
    done
done

# The community screens of the server's admin (Shots0, its first account), in
# a light and a dark theme. Managing an instance needs one, which no option
# makes: see the X suite's pictures below.
for theme in 1 0; do
    for word in channels newchannel admin admin-users modscope joininstance; do
        "$app" --data "$work/client-signed-in-theme0" --theme "$theme" --host "127.0.0.1:$port" --user Shots0 \
            --pass "a long shots password" --autoconnect --goto "$word" --screenshot "$out/$word-theme$theme.png" 2>>"$work/client.log"
        echo "$out/$word-theme$theme.png"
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

# A conversation with emoji and a sticker, then the picker's two tabs on it:
# the packs the build made, the stickers published by the server.
emma_in=(--data "$work/client-emma" --host "127.0.0.1:$port" --user Emma --pass "a long shots password" --autoconnect)
emma=("${emma_in[@]}" --chat shots4)
"$app" "${emma[@]}" --register --say "Morning :wave: the build is green :thumbsup: :grin: :heart: :party: :fire:" \
    --sticker grin --shot-frames 200 --screenshot "$out/chat-emoji.png" 2>>"$work/client.log"
for tab in emoji stickers; do
    "$app" "${emma[@]}" --goto "$tab" --shot-frames 120 --screenshot "$out/picker-$tab.png" 2>>"$work/client.log"
done
echo "$out/chat-emoji.png $out/picker-emoji.png $out/picker-stickers.png"
# The search screen over that conversation, in the light and a dark theme.
for theme in 1 0; do
    "$app" "${emma_in[@]}" --theme "$theme" --goto search --search "the build" --shot-frames 120 \
        --screenshot "$out/search-theme$theme.png" 2>>"$work/client.log"
    echo "$out/search-theme$theme.png"
done

# A conversation's own screens in a light and a dark theme: the contact
# screen of the chat above, the new group, and the information of a group of
# three made for it.
for theme in 1 0; do
    "$app" "${emma[@]}" --theme "$theme" --verify --shot-frames 120 --screenshot "$out/verify-theme$theme.png" 2>>"$work/client.log"
    "$app" "${emma_in[@]}" --theme "$theme" --goto newgroup --screenshot "$out/newgroup-theme$theme.png" 2>>"$work/client.log"
    "$app" "${emma_in[@]}" --theme "$theme" --makegroup shots4,shots0 --say "Welcome, both of you" --groupinfo \
        --shot-frames 200 --screenshot "$out/groupinfo-theme$theme.png" 2>>"$work/client.log"
    echo "$out/verify-theme$theme.png $out/newgroup-theme$theme.png $out/groupinfo-theme$theme.png"
done

# The image viewer (screen 14) on a picture sent into a conversation, in the
# dark and the light theme: each run is a new account that attaches it and
# opens the newest picture.
convert -size 900x600 gradient:'#2060c0'-'#c04020' -fill white -draw 'circle 450,300 450,160' "png:$work/shot-picture.png"
for theme in 0 1; do
    "$app" --data "$work/client-viewer$theme" --host "127.0.0.1:$port" --user "Viewer$theme" --pass "a long shots password" \
        --register --autoconnect --chat shots4 --theme "$theme" --attach "$work/shot-picture.png" --goto gallery \
        --shot-frames 200 --screenshot "$out/gallery-theme$theme.png" 2>>"$work/client.log"
    echo "$out/gallery-theme$theme.png"
done

if [ "${1:-}" = "--readme" ]; then
    mkdir -p "$root/docs"
    cp "$out/login-theme4.png" "$root/docs/login.png"
    cp "$out/signed-in-theme4.png" "$root/docs/signed-in.png"
    echo "docs/login.png and docs/signed-in.png refreshed: look at them before committing"
fi
