#!/usr/bin/python3
"""How far the shell and the screens reach into one another: the figures
that say whether a screen still owns its behaviour.

usage: scripts/screen_coupling.py [-v] [REPO]

Prints two counts, each with its files (-v: every line counted):

- comparisons of the screen number outside the screen they test: an `==`
  or `!=` with a QV_SCR_ name on one side, or a `case QV_SCR_` label, in a
  file that is not that screen's own. A screen's own files are those of its
  folder under src/app/screens/ (chat/, roster/) or its file pair
  screen_NAME.* named after its row, with its parts screen_NAME_PART.*
  (the signing-in modal screens share screen_modal.*); the shell, the
  table and the shared form helpers own no screen. An assignment that opens a screen is no comparison.
- shell references into screen structs: `app->MEMBER` in src/app/shell, for
  each MEMBER of the record declared under "the screens' own state" in
  src/app/shell/app.h (login, roster, chat, groupinfo, ...).

Both read the sources as text: a comment that names a comparison counts
too, so the comments are dropped first (// to the line's end, /* */).
"""
import pathlib
import re
import sys

verbose = '-v' in sys.argv[1:]
args = [a for a in sys.argv[1:] if a != '-v']
root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent)
app = root / 'src' / 'app'


def code(path):
    """The file's text without its comments or string literals, line by line."""
    text = path.read_text(encoding='utf-8')
    text = re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    return [re.sub(r'//.*', '', line) for line in text.split('\n')]


def sources(folder):
    return sorted(p for p in folder.rglob('*') if p.suffix in ('.cpp', '.h'))


# The screens by row name, from the table: {.screen = QV_SCR_X, .name = "x"
table = (app / 'screens' / 'screens.cpp').read_text(encoding='utf-8')
rows = dict(re.findall(r'\.screen\s*=\s*(QV_SCR_\w+),\s*\.name\s*=\s*"(\w+)"', table))
if not rows:
    sys.exit('screen_coupling: no rows found in src/app/screens/screens.cpp')
modal = {'connecting', 'approval', 'keychanged'}


def owned(path):
    """The screens (QV_SCR_ names) whose own unit PATH belongs to."""
    rel = path.relative_to(app / 'screens') if (app / 'screens') in path.parents else None
    if rel is None:
        return set()
    if len(rel.parts) > 1:  # a screen's folder
        return {s for s, n in rows.items() if n == rel.parts[0]}
    stem = rel.stem
    if stem == 'screen_modal':
        return {s for s, n in rows.items() if n in modal}
    if stem.startswith('screen_'):  # screen_NAME, or screen_NAME_PART for a part of it
        return {s for s, n in rows.items() if stem == 'screen_' + n or stem.startswith('screen_' + n + '_')}
    return set()


compare = re.compile(r'(?:[!=]=\s*(QV_SCR_\w+)\b)|(?:\b(QV_SCR_\w+)\s*[!=]=)|(?:\bcase\s+(QV_SCR_\w+)\b)')


def count_comparisons():
    total, outside, per_file, lines = 0, 0, {}, []
    for path in sources(app):
        mine = owned(path)
        for no, line in enumerate(code(path), 1):
            for m in compare.finditer(line):
                screen = m.group(1) or m.group(2) or m.group(3)
                total += 1
                if screen in mine:
                    continue
                outside += 1
                name = str(path.relative_to(root))
                per_file[name] = per_file.get(name, 0) + 1
                lines.append(f'{name}:{no}: {line.strip()}')
    return total, outside, per_file, lines


def screen_members():
    text = (app / 'shell' / 'app.h').read_text(encoding='utf-8')
    part = text.split("the screens' own state", 1)[1].split('/* ----', 1)[0]
    return re.findall(r'^\s*\w+\s+(\w+);', part, flags=re.M)


def count_references(members):
    ref = re.compile(r'\bapp->(' + '|'.join(members) + r')\b')
    total, per_file, per_member, lines = 0, {}, {}, []
    for path in sources(app / 'shell'):
        for no, line in enumerate(code(path), 1):
            for m in ref.finditer(line):
                total += 1
                name = str(path.relative_to(root))
                per_file[name] = per_file.get(name, 0) + 1
                per_member[m.group(1)] = per_member.get(m.group(1), 0) + 1
                lines.append(f'{name}:{no}: {line.strip()}')
    return total, per_file, per_member, lines


def show(counts):
    for name, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
        print(f'  {n:4d}  {name}')


total, outside, per_file, lines = count_comparisons()
print(f'comparisons of the screen number: {total}, outside the screen they test: {outside} in {len(per_file)} files')
show(per_file)
if verbose:
    print('\n'.join('    ' + l for l in lines))
members = screen_members()
refs, per_file, per_member, lines = count_references(members)
print(f'shell references into screen structs: {refs} in {len(per_file)} files')
show(per_file)
print('  by member: ' + ', '.join(f'{m} {n}' for m, n in sorted(per_member.items(), key=lambda kv: -kv[1])))
if verbose:
    print('\n'.join('    ' + l for l in lines))
