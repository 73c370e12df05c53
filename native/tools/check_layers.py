#!/usr/bin/env python3
"""Fails when a source under native/src includes across a layer that layers.txt
does not allow, or includes a toolkit header outside the places named there.
Usage: check_layers.py NATIVE_DIR"""
import pathlib
import re
import sys

TOOLKIT = re.compile(r'#\s*include\s*<(gtk|gdk|gdk-pixbuf|webkit2|jsc|glib|gio|gobject|libsoup|libsecret)[/.-]')
LOCAL = re.compile(r'#\s*include\s*"([^"]+)"')


def read_table(path):
    allowed, toolkit = {}, []
    for line in path.read_text().splitlines():
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        name, _, rest = line.partition(':')
        if name.strip() == 'toolkit':
            toolkit = rest.split()
        else:
            allowed[name.strip()] = set(rest.split())
    return allowed, toolkit


def main():
    native = pathlib.Path(sys.argv[1])
    src = native / 'src'
    allowed, toolkit = read_table(native / 'layers.txt')
    faults = []
    for file in sorted(src.rglob('*')):
        if file.suffix not in ('.cpp', '.hpp', '.h'):
            continue
        rel = file.relative_to(src).as_posix()
        folder = rel.split('/', 1)[0]
        if folder not in allowed:
            faults.append(f'{rel}: folder {folder} is not in layers.txt')
            continue
        may_use_toolkit = any(rel == t or folder == t for t in toolkit)
        for number, text in enumerate(file.read_text(errors='replace').splitlines(), 1):
            if TOOLKIT.search(text) and not may_use_toolkit:
                faults.append(f'{rel}:{number}: toolkit header outside the window: {text.strip()}')
            found = LOCAL.search(text)
            if not found or '/' not in found.group(1):
                continue
            target = found.group(1).split('/', 1)[0]
            if target != folder and target not in allowed[folder]:
                faults.append(f'{rel}:{number}: {folder} may not include {found.group(1)}')
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
