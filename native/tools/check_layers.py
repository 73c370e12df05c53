#!/usr/bin/env python3
"""Fails unless native/layers.txt is the picture of the code: each line names, lowest
first, a folder and exactly the other folders its sources include, all of them on
earlier lines; the test support (tests/support) is checked like a folder of src, and
no source under src includes it; toolkit headers appear only in the places the
"toolkit:" line names. An include counts in either form, "core/app.hpp" or
<core/app.hpp>; in the second only when its first part names a folder of the table
(<re2/re2.h>, <nlohmann/json.hpp> and the system's headers are no layer's).
Each fault says which line of which file to change.
Usage: check_layers.py NATIVE_DIR"""
import pathlib
import re
import sys

TOOLKIT = re.compile(r'#\s*include\s*<(gtk|gdk|gdk-pixbuf|webkit2|jsc|glib|gio|gobject|libsoup|libsecret)[/.-]')
LOCAL = re.compile(r'#\s*include\s*"([^"]+)"')
ANGLED = re.compile(r'#\s*include\s*<([^>]+)>')
SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h')
# The one folder of the table that lives outside src and that src may never include.
SUPPORT = 'support'
SUPPORT_DIR = 'tests/support'


class Layer:
    def __init__(self, number, name, below):
        self.number, self.name, self.below = number, name, below

    def where(self):
        return f"layers.txt:{self.number} (the line '{self.name}:')"


def read_table(path):
    layers, toolkit = [], []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        name, _, rest = line.partition(':')
        if name.strip() == 'toolkit':
            toolkit = rest.split()
        else:
            layers.append(Layer(number, name.strip(), rest.split()))
    return layers, toolkit


def folder_dir(native, name):
    return native / (SUPPORT_DIR if name == SUPPORT else f'src/{name}')


def table_faults(native, layers, toolkit):
    faults, earlier = [], set()
    for layer in layers:
        if layer.name in earlier:
            faults.append(f'{layer.where()}: {layer.name} has a line already')
        if not folder_dir(native, layer.name).is_dir():
            faults.append(f'{layer.where()}: there is no folder {folder_dir(native, layer.name).relative_to(native)}')
        for below in layer.below:
            if below == SUPPORT:
                faults.append(f'{layer.where()}: lists {SUPPORT}, but only tests may include test support')
            elif below not in earlier:
                faults.append(f'{layer.where()}: lists {below}, which is not on an earlier line: '
                              f'a folder may include only lower layers')
        earlier.add(layer.name)
    names = {layer.name for layer in layers}
    for entry in sorted((native / 'src').iterdir()):
        if entry.is_dir() and entry.name not in names:
            faults.append(f'layers.txt: src/{entry.name} has no line: add one saying what it includes')
        elif entry.suffix in SOURCE_SUFFIXES:
            faults.append(f'src/{entry.name}: a source outside the folders of layers.txt')
    for place in toolkit:
        if not (native / 'src' / place).exists():
            faults.append(f"layers.txt: the line 'toolkit:' names {place}, which is not under src")
    return faults


def sources(native, name):
    root = folder_dir(native, name)
    for file in sorted(root.rglob('*')):
        if file.suffix in SOURCE_SUFFIXES:
            yield file, f'{name}/{file.relative_to(root).as_posix()}'


def included_header(text, folders):
    """The header a line includes that may belong to a folder of the table, or None."""
    found = LOCAL.search(text)
    if found:
        return found.group(1)
    found = ANGLED.search(text)
    if found and found.group(1).split('/', 1)[0] in folders:
        return found.group(1)
    return None


def include_faults(native, layer, lower, toolkit, folders):
    """Faults of the folder's own includes; marks in `used` which listed folders it includes."""
    faults, used = [], set()
    for file, place in sources(native, layer.name):
        shown = file.relative_to(native).as_posix()
        may_use_toolkit = any(place == t or layer.name == t for t in toolkit)
        for number, text in enumerate(file.read_text(errors='replace').splitlines(), 1):
            if TOOLKIT.search(text) and not may_use_toolkit:
                faults.append(f"{shown}:{number}: toolkit header outside the places of the line 'toolkit:' "
                              f'in layers.txt: {text.strip()}')
            header = included_header(text, folders)
            if not header or '/' not in header:
                continue
            target = header.split('/', 1)[0]
            if target == layer.name:
                continue
            if target == SUPPORT:
                faults.append(f'{shown}:{number}: includes {header}: only tests may include test support')
            elif target not in lower:
                faults.append(f'{shown}:{number}: includes {header}, but {target} is not a lower layer than '
                              f'{layer.name} (a line before {layer.where()})')
            elif target not in layer.below:
                faults.append(f'{shown}:{number}: includes {header}: add {target} to {layer.where()}')
            used.add(target)
    for below in layer.below:
        if below in lower and below not in used:
            faults.append(f'{layer.where()}: lists {below}, but no source of {layer.name} includes it: '
                          f'take {below} off that line')
    return faults


def check(native):
    native = pathlib.Path(native)
    layers, toolkit = read_table(native / 'layers.txt')
    faults = table_faults(native, layers, toolkit)
    lower, folders = set(), {layer.name for layer in layers}
    for layer in layers:
        if folder_dir(native, layer.name).is_dir():
            faults += include_faults(native, layer, lower, toolkit, folders)
        lower.add(layer.name)
    return faults


def main():
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
