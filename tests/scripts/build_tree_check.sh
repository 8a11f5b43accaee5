#!/usr/bin/env bash
# The build tree lock of scripts/deps.sh (qv_tree_lock), on a scratch ninja
# tree whose one object includes one header:
# - an object that lost the race for its dependency file (its compile left
#   none, so ninja recorded no dependencies) is not compiled again when its
#   header changes, until the lock drops it;
# - a second script's lock waits for the first one's release.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
. "$repo/scripts/deps.sh"
work=$(mktemp -d)
holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree=$work/tree
mkdir -p "$tree"
cd "$tree"
echo 'int field;' > hdr.h
echo '#include "hdr.h"' > unit.c
# The "compile" copies the header into the object, so the object tells which
# header it was made from; with nodeps present it writes no dependency file,
# as the second of two ninja processes compiling it at once finds none.
cat > build.ninja <<'EOF'
rule cc
  command = cat hdr.h $in > $out && if [ ! -e nodeps ]; then printf '%s: %s hdr.h\n' $out $in > $out.d; fi
  depfile = $out.d
  deps = gcc
build unit.o: cc unit.c
EOF

touch nodeps
ninja >/dev/null
rm nodeps
deps=$(ninja -t deps unit.o)
[[ $deps == *"#deps 0,"* ]] || fail "the scratch object has dependencies recorded: $deps"
echo 'int field; int added;' > hdr.h
ninja >/dev/null
grep -q added unit.o && fail "ninja compiled an object with no recorded dependencies again: the check shows nothing"

qv_tree_lock "$tree"
qv_tree_unlock
ninja >/dev/null
grep -q added unit.o || fail "the object made before the header changed is still in place after qv_tree_lock"
deps=$(ninja -t deps unit.o)
[[ $deps == *hdr.h* ]] || fail "the rebuilt object has no dependency on its header: $deps"

# One lock holder, then a second script that must wait for it.
mkfifo "$work/release"
(
    qv_tree_lock "$tree"
    echo held > "$work/held"
    read -r _ < "$work/release"
) &
holder=$!
for _ in $(seq 600); do [ -s "$work/held" ] && break; sleep 0.1; done
[ -s "$work/held" ] || fail "the first lock was not taken within a minute"
( qv_tree_lock "$tree"; echo got > "$work/second" ) 2> "$work/second.err" &
second=$!
for _ in $(seq 600); do grep -q waiting "$work/second.err" && break; sleep 0.1; done
grep -q "waiting for another build in $tree" "$work/second.err" || fail "the second lock did not say that it waits: $(cat "$work/second.err")"
[ -e "$work/second" ] && fail "the second lock was taken while the first was held"
echo go > "$work/release"
wait "$holder"
holder=
wait "$second"
[ -s "$work/second" ] || fail "the second lock was not taken after the first was released"
echo "build tree lock: ok"
