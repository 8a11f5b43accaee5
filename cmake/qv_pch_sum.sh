#!/usr/bin/env bash
# The compiler launcher of the target that makes the tests' precompiled
# header: qv_pch_sum.sh SOURCE_DIR BINARY_DIR [LAUNCHER...] -- COMPILER ARGS...
#
# Any other compile runs as it would without this script. The compile that
# writes a precompiled header (its output ends in .gch or .pch) also writes
# "<output>.sum", which the compiler cache hashes in place of the header's
# bytes for every object that uses it (pch_external_checksum). Those bytes
# hold the build tree's absolute path, so a clone in another folder would
# miss every such object; the sum holds only what the header means: the
# compiler's version, the flags with the clone's paths taken out, and the
# header's text preprocessed with those flags (macros included). The sum is
# written before the compile's output counts as done, so no object reads a
# stale one, and only when its content changes.
#
# The header itself is cached only for this folder (the cache's base
# directory is dropped, so the absolute paths in its arguments are hashed):
# a header made in another clone names that clone's files.
set -u

src=$1 bin=$2
shift 2
launcher=()
while (($#)) && [ "$1" != "--" ]; do
    launcher+=("$1")
    shift
done
shift
cc=$1
shift

out=
prev=
for a in "$@"; do
    [ "$prev" = "-o" ] && out=$a
    prev=$a
done
case $out in
    *.gch|*.pch) ;;
    *) exec "${launcher[@]}" "$cc" "$@" ;;
esac

env -u CCACHE_BASEDIR "${launcher[@]}" "$cc" "$@" || exit

# The flags as the preprocessor takes them: no output, no dependency file, no
# request to write the header.
pp=()
drop=0
for a in "$@"; do
    if ((drop)); then
        drop=0
        continue
    fi
    case $a in
        -o|-MF|-MT|-MQ) drop=1 ;;
        -c|-MD|-MMD) ;;
        -emit-pch) unset 'pp[${#pp[@]}-1]' ;;  # with the -Xclang before it
        *) pp+=("$a") ;;
    esac
done

# Paths of the clone become names, longest first (the build tree may lie
# inside the source tree).
esc() { printf '%s' "$1" | sed 's/[][\\.*^$|&]/\\&/g'; }
if ((${#bin} > ${#src})); then
    names=(-e "s|$(esc "$bin")|@BIN@|g" -e "s|$(esc "$src")|@SRC@|g")
else
    names=(-e "s|$(esc "$src")|@SRC@|g" -e "s|$(esc "$bin")|@BIN@|g")
fi

set -o pipefail
sum=$out.sum
tmp=$sum.tmp.$$
{
    "$cc" --version &&
    printf '%s\n' "${pp[@]}" | sed "${names[@]}" &&
    "$cc" "${pp[@]}" -E -P -dD -o - | sed "${names[@]}"
} | sha256sum | cut -d' ' -f1 > "$tmp"
rc=$?
if ((rc == 0)); then
    cmp -s "$tmp" "$sum" || mv -f "$tmp" "$sum"
else
    # No header without its sum: the next build makes both again.
    rm -f "$out" "$sum"
fi
rm -f "$tmp"
exit $rc
