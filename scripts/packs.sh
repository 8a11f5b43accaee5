# Sourced by the scripts that start a server of ours for people to use
# (run.sh, shots.sh): the packs the build made (tools/packs) lie beside the
# program in ../share/quorvane; the sticker pack among them is the server's
# to publish.

# qv_publish_stickers SHARE SERVER_DATA: gives the server whose data
# directory is SERVER_DATA the sticker pack under SHARE, replaced whole when
# it changed (a server reads its packs when it starts).
qv_publish_stickers() {
    local from=$1/stickers to=$2/packs/stickers
    [ -f "$from/pack" ] || { echo "no sticker pack in $1: the build makes it (tools/packs)" >&2; return 1; }
    cmp -s "$from/pack" "$to/pack" 2>/dev/null && return 0
    # a data directory made here is the server's own: closed to others, as the server makes it
    [ -d "$2" ] || mkdir -p -m 700 "$2" || return 1
    mkdir -p "$2/packs" && rm -rf "$to.new" && cp -r "$from" "$to.new" && rm -rf "$to" && mv "$to.new" "$to"
}
