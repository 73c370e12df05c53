#!/usr/bin/env python3
"""cmake --install into a temporary prefix: the program, a valid desktop entry made from
the manifest and the icons in their size folders, and nothing else of the build.
Arguments: the cmake program, the build folder, the manifest."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

CMAKE, BUILD, MANIFEST = sys.argv[1:4]


def png_size(path):
    header = path.read_bytes()[16:24]
    return f'{int.from_bytes(header[:4], "big")}x{int.from_bytes(header[4:], "big")}'


class Install(unittest.TestCase):
    def test_installs_the_program_its_desktop_entry_and_icons(self):
        manifest = json.loads(pathlib.Path(MANIFEST).read_text())
        app_id = manifest['identifier']
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run([CMAKE, '--install', BUILD, '--prefix', prefix], check=True, capture_output=True)
            root = pathlib.Path(prefix)

            pngs = [f'share/icons/hicolor/{size}/apps/{app_id}.png' for size in ('32x32', '128x128', '256x256', '512x512')]
            entry = f'share/applications/{app_id}.desktop'
            self.assertEqual(sorted(str(p.relative_to(root)) for p in root.rglob('*') if p.is_file()),
                             sorted(['bin/lumra-ide', entry, *pngs, f'share/icons/hicolor/scalable/apps/{app_id}.svg']))
            self.assertTrue(os.access(root / 'bin/lumra-ide', os.X_OK))
            for png in pngs:
                self.assertEqual(png_size(root / png), png.split('/')[3], png)

            check = subprocess.run(['desktop-file-validate', root / entry], capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            keys = dict(line.split('=', 1) for line in (root / entry).read_text().splitlines() if '=' in line)
            self.assertEqual({k: keys[k] for k in ('Name', 'Comment', 'Icon', 'Exec', 'Categories')},
                             {'Name': manifest['product_name'], 'Comment': manifest['description'], 'Icon': app_id,
                              'Exec': 'lumra-ide', 'Categories': 'Development;IDE;TextEditor;'})


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
