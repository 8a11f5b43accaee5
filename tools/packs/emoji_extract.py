#!/usr/bin/python3
"""Lists the pictures and names of the packs the client and the server ship,
from Debian packages only; quorvane-packtool turns each list into a pack.

Sources (each a Debian package that scripts/deps.sh installs):
  - the order and the groups of the emoji: Unicode's emoji-test.txt
    (unicode-data), fully-qualified emoji without skin tones or hair styles;
  - the shortcodes: python3-emoji's maintained name list, the first of its
    common aliases (":thumbsup:", ":grin:", ":heart:") that our shortcode
    syntax allows, else its CLDR name folded to a-z, 0-9 and "_"; the other
    names and the name's words become the entry's search keywords;
  - "emoji-noto": the PNG bitmaps of fonts-noto-color-emoji's CBDT strike,
    read with python3-fonttools (sequences through the font's ligatures);
  - "emoji-pack", the application's own set: the EmojiOne 2 pictures that
    ruby-gemojione ships as 64 x 64 PNG files (CC-BY-SA-4.0), every emoji
    of the list that set has;
  - "stickers", the pack the server publishes: the faces, cat faces and
    hearts of the Noto set, drawn large.

Writes into OUT: emoji-pack.list, emoji-noto.list, stickers.list (lines
"cell N", "source TEXT", then "NAME KEYWORDS PNG-PATH") and the Noto
pictures under noto/. Nothing is fetched; a missing source stops it.
"""

import argparse
import os
import re
import sys
import unicodedata

EMOJI_TEST = '/usr/share/unicode/emoji/emoji-test.txt'
NOTO_FONT = '/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf'
EMOJIONE_PNG = '/usr/share/rubygems-integration/all/gems/gemojione-3.3.0/assets/png'

NAME_RE = re.compile(r'^[a-z0-9_]{1,32}$')
KEYWORDS_MAX = 127
SKIN_TONES = {chr(c) for c in range(0x1F3FB, 0x1F400)}
HAIR = {chr(c) for c in range(0x1F9B0, 0x1F9B4)}
VS16, ZWJ = '\ufe0f', '\u200d'

# Unicode's groups as the picker's categories (the "cat_" keyword tags).
GROUP_CATEGORY = {
    'Smileys & Emotion': 'faces', 'People & Body': 'people', 'Animals & Nature': 'nature',
    'Food & Drink': 'food', 'Travel & Places': 'things', 'Activities': 'things',
    'Objects': 'things', 'Symbols': 'symbols', 'Flags': 'symbols',
}
# Hearts and speech balloons sit among the smileys in Unicode's order.
SUBGROUP_CATEGORY = {'heart': 'symbols', 'emotion': 'symbols'}

# The application's own names for four emoji: its quick reactions ("laugh",
# "wow", "party", "check") and the party category's icon, which the name
# list has under other names (it keeps those as keywords).
APP_NAMES = {'\U0001F606': 'laugh', '\U0001F62E': 'wow', '\U0001F389': 'party', '\u2705': 'check'}

# The server's stickers: these subgroups of the list, in its order.
STICKER_SUBGROUPS = ('face-smiling', 'face-affection', 'face-tongue', 'face-hand', 'face-neutral-skeptical',
                     'face-sleepy', 'face-concerned', 'face-negative', 'face-costume', 'cat-face', 'heart')

CELLS = {'emoji-pack': 40, 'emoji-noto': 40, 'stickers': 96}


def fold(name):
    """A CLDR name as a shortcode: accents dropped, lower case, runs of
    anything else one "_"; None when nothing or too much is left."""
    text = unicodedata.normalize('NFKD', name).encode('ascii', 'ignore').decode().lower()
    text = re.sub(r'[^a-z0-9]+', '_', text).strip('_')
    return text if NAME_RE.match(text) else None


def read_list():
    """(emoji, group, subgroup) of every fully-qualified emoji without skin
    tone or hair style, in Unicode's order."""
    out, group, sub = [], None, None
    with open(EMOJI_TEST, encoding='utf-8') as f:
        for line in f:
            if line.startswith('# group:'):
                group = line.split(':', 1)[1].strip()
            elif line.startswith('# subgroup:'):
                sub = line.split(':', 1)[1].strip()
            elif line.strip() and not line.startswith('#'):
                points, rest = line.split(';', 1)
                if rest.split('#', 1)[0].strip() != 'fully-qualified' or group == 'Component':
                    continue
                text = ''.join(chr(int(p, 16)) for p in points.split())
                if any(c in SKIN_TONES or c in HAIR for c in text):
                    continue
                out.append((text, group, sub))
    return out


def names_of(text, data):
    """The entry's name and its keywords, or None when it has no usable name."""
    d = data.get(text) or data.get(text.replace(VS16, ''))
    if not d:
        return None
    aliases = [a.strip(':') for a in d.get('alias', [])]
    cldr = d['en'].strip(':')
    usable = [a for a in aliases if NAME_RE.match(a)]
    name = APP_NAMES.get(text) or (usable[0] if usable else fold(cldr))
    if not name:
        return None
    words = []
    for n in aliases + [cldr]:
        folded = fold(n)
        for w in ([folded] if folded else []) + (folded.split('_') if folded else []):
            if w != name and w not in words:
                words.append(w)
    return name, words


def keywords(category, words):
    kw = 'cat_' + category
    for w in words:
        if len(kw) + 1 + len(w) <= KEYWORDS_MAX:
            kw += ',' + w
    return kw


def noto_glyphs():
    """Sequence (without VS16) to PNG bytes, from the font's colour strike."""
    from fontTools.ttLib import TTFont
    font = TTFont(NOTO_FONT, lazy=True)
    cmap = font.getBestCmap()
    strike = font['CBDT'].strikeData[0]
    ligatures = {}
    for lookup in font['GSUB'].table.LookupList.Lookup:
        for sub in lookup.SubTable:
            for first, ligs in getattr(sub, 'ligatures', {}).items():
                for lig in ligs:
                    ligatures[(first, *lig.Component)] = lig.LigGlyph

    def png(text):
        glyphs = []
        for c in text.replace(VS16, ''):
            if ord(c) not in cmap:
                return None
            glyphs.append(cmap[ord(c)])
        glyph = glyphs[0] if len(glyphs) == 1 else ligatures.get(tuple(glyphs))
        if glyph is None or glyph not in strike:
            return None
        data = strike[glyph].imageData
        return data if data.startswith(b'\x89PNG') else None
    return png


def emojione_file(text):
    for t in (text, text.replace(VS16, '')):
        path = os.path.join(EMOJIONE_PNG, '-'.join('%04X' % ord(c) for c in t) + '.png')
        if os.path.isfile(path):
            return path
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('out')
    args = ap.parse_args()
    for need in (EMOJI_TEST, NOTO_FONT, EMOJIONE_PNG):
        if not os.path.exists(need):
            sys.exit('emoji_extract: %s is missing (scripts/deps.sh installs the packs\' packages)' % need)
    import emoji
    data = emoji.EMOJI_DATA

    noto_dir = os.path.join(args.out, 'noto')
    os.makedirs(noto_dir, exist_ok=True)
    png = noto_glyphs()
    lists = {k: [] for k in CELLS}
    taken = {k: set() for k in CELLS}
    for text, group, sub in read_list():
        named = names_of(text, data)
        if not named:
            continue
        name, words = named
        kw = keywords(SUBGROUP_CATEGORY.get(sub, GROUP_CATEGORY[group]), words)
        noto_path = None
        picture = png(text)
        if picture:
            noto_path = os.path.join(noto_dir, '-'.join('%x' % ord(c) for c in text) + '.png')
            with open(noto_path, 'wb') as f:
                f.write(picture)
        for pack, path in (('emoji-noto', noto_path), ('emoji-pack', emojione_file(text)),
                           ('stickers', noto_path if sub in STICKER_SUBGROUPS else None)):
            if path and name not in taken[pack]:
                taken[pack].add(name)
                lists[pack].append('%s %s %s' % (name, kw, path))

    sources = {
        'emoji-pack': 'EmojiOne 2 pictures of Debian\'s ruby-gemojione (CC-BY-SA-4.0, Ranks.com Inc.)',
        'emoji-noto': 'Noto Color Emoji of Debian\'s fonts-noto-color-emoji (OFL-1.1)',
        'stickers': 'Noto Color Emoji of Debian\'s fonts-noto-color-emoji (OFL-1.1)',
    }
    for pack, lines in lists.items():
        with open(os.path.join(args.out, pack + '.list'), 'w', encoding='utf-8') as f:
            f.write('cell %d\nsource %s; names from Debian\'s python3-emoji and unicode-data\n' %
                    (CELLS[pack], sources[pack]))
            f.write('\n'.join(lines) + '\n')
        print('%s: %d emoji' % (pack, len(lines)))


if __name__ == '__main__':
    main()
