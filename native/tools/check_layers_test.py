#!/usr/bin/env python3
"""The layer check against small trees: a sound one passes, and each kind of broken
copy fails with a message that names the line to change."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).with_name('check_layers.py')

SOUND_TABLE = """\
platform:
core: platform
module: core platform
support: core

toolkit: module/gui.cpp
"""

SOUND_FILES = {
    'src/platform/fd.hpp': '#pragma once\n#include <string>\n#include <sys/types.h>\n',
    'src/core/app.hpp': '#include "platform/fd.hpp"\n#include "generated_data.hpp"\n',
    'src/module/run.cpp': '#include "module/run.hpp"\n#include "core/app.hpp"\n#include "platform/fd.hpp"\n',
    'src/module/run.hpp': '#pragma once\n#include <re2/re2.h>\n#include <nlohmann/json.hpp>\n',
    'src/module/gui.cpp': '#include <gtk/gtk.h>\n',
    'tests/support/temp.hpp': '#include "core/app.hpp"\n#include "support/other.hpp"\n',
    'tests/support/other.hpp': '#pragma once\n',
}


def run_checker(table, files):
    with tempfile.TemporaryDirectory() as native:
        root = pathlib.Path(native)
        (root / 'layers.txt').write_text(table)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        done = subprocess.run([sys.executable, CHECKER, native], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def assert_fails(self, table, files, message):
        status, out = run_checker(table, files)
        self.assertEqual(status, 1, out)
        self.assertIn(message, out)

    def test_the_sound_tree_passes(self):
        self.assertEqual(run_checker(SOUND_TABLE, SOUND_FILES), (0, ''))

    def test_a_line_may_list_only_earlier_lines(self):
        table = SOUND_TABLE.replace('platform:\ncore: platform', 'platform: core\ncore: platform')
        files = {**SOUND_FILES, 'src/platform/fd.hpp': '#include "core/app.hpp"\n'}
        self.assert_fails(table, files, "layers.txt:1 (the line 'platform:'): lists core, which is not on an earlier line")

    def test_an_upward_include_fails(self):
        files = {**SOUND_FILES, 'src/core/up.cpp': '#include "module/run.hpp"\n'}
        self.assert_fails(SOUND_TABLE, files,
                          "src/core/up.cpp:1: includes module/run.hpp, but module is not a lower layer than core")

    def test_an_upward_include_in_angle_brackets_fails(self):
        files = {**SOUND_FILES, 'src/platform/fd.hpp': '#pragma once\n#include <core/app.hpp>\n'}
        self.assert_fails(SOUND_TABLE, files,
                          "src/platform/fd.hpp:2: includes core/app.hpp, but core is not a lower layer than platform")
        files = {**SOUND_FILES, 'src/module/run.cpp': SOUND_FILES['src/module/run.cpp'] + '#include <support/temp.hpp>\n'}
        self.assert_fails(SOUND_TABLE, files,
                          'src/module/run.cpp:4: includes support/temp.hpp: only tests may include test support')

    def test_a_lower_include_the_line_does_not_list_fails(self):
        table = SOUND_TABLE.replace('module: core platform', 'module: core')
        self.assert_fails(table, SOUND_FILES,
                          "src/module/run.cpp:3: includes platform/fd.hpp: add platform to layers.txt:3 (the line 'module:')")

    def test_a_listed_folder_nothing_includes_fails(self):
        files = {**SOUND_FILES, 'src/module/run.cpp': '#include "core/app.hpp"\n'}
        self.assert_fails(SOUND_TABLE, files,
                          "layers.txt:3 (the line 'module:'): lists platform, but no source of module includes it: "
                          "take platform off that line")

    def test_test_support_is_checked_like_a_folder(self):
        files = {**SOUND_FILES, 'tests/support/temp.hpp': '#include "module/run.hpp"\n#include "core/app.hpp"\n'}
        self.assert_fails(SOUND_TABLE, files,
                          "tests/support/temp.hpp:1: includes module/run.hpp: add module to layers.txt:4 (the line 'support:')")
        files = {**SOUND_FILES, 'tests/support/temp.hpp': '#include <glib.h>\n#include "core/app.hpp"\n'}
        self.assert_fails(SOUND_TABLE, files, 'tests/support/temp.hpp:1: toolkit header outside the places')

    def test_src_may_not_include_test_support(self):
        files = {**SOUND_FILES, 'src/module/run.cpp': SOUND_FILES['src/module/run.cpp'] + '#include "support/temp.hpp"\n'}
        self.assert_fails(SOUND_TABLE, files,
                          'src/module/run.cpp:4: includes support/temp.hpp: only tests may include test support')
        table = SOUND_TABLE.replace('support: core\n', 'support: core\nlate: support\n')
        files = {**SOUND_FILES, 'src/late/late.cpp': '#include "support/temp.hpp"\n'}
        self.assert_fails(table, files, "layers.txt:5 (the line 'late:'): lists support, but only tests may include")

    def test_the_table_names_every_folder_once_and_only_real_ones(self):
        files = {**SOUND_FILES, 'src/extra/x.cpp': '', 'src/loose.cpp': ''}
        self.assert_fails(SOUND_TABLE, files, 'layers.txt: src/extra has no line')
        self.assert_fails(SOUND_TABLE, files, 'src/loose.cpp: a source outside the folders of layers.txt')
        self.assert_fails(SOUND_TABLE + 'core: platform\n', SOUND_FILES,
                          "layers.txt:7 (the line 'core:'): core has a line already")
        self.assert_fails(SOUND_TABLE.replace('platform:\n', 'platform:\ngone: platform\n'), SOUND_FILES,
                          "layers.txt:2 (the line 'gone:'): there is no folder src/gone")
        self.assert_fails(SOUND_TABLE.replace('module/gui.cpp', 'module/gone.cpp'), SOUND_FILES,
                          "the line 'toolkit:' names module/gone.cpp, which is not under src")

    def test_a_toolkit_header_outside_its_places_fails(self):
        files = {**SOUND_FILES, 'src/module/run.hpp': '#include <webkit2/webkit2.h>\n'}
        self.assert_fails(SOUND_TABLE, files, 'src/module/run.hpp:1: toolkit header outside the places')


if __name__ == '__main__':
    unittest.main()
