#!/usr/bin/env python3
"""Cases of tools/check_includes.py on small trees made for each case."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_includes.py")

# A header in every layer, for the includes below to name.
LAYERS = ["platform", "system", "settings", "drawing", "app", "host"]


def make_tree(root, files):
    for layer in LAYERS:
        os.makedirs(os.path.join(root, layer), exist_ok=True)
        with open(os.path.join(root, layer, "part.h"), "w") as f:
            f.write("#pragma once\n")
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def run_check(files):
    """The check's exit status and output on a tree of `files`."""
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, files)
        result = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return result.returncode, result.stdout


def wrong_includes(files):
    """(file, include) of each wrong include in a tree of `files`."""
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, files)
        return [(f, name) for f, _, name, _ in check_includes.violations(root)]


class IncludeDirection(unittest.TestCase):
    def test_each_layer_against_each_layer(self):
        allowed = {
            "platform": {"platform"},
            "system": {"system", "platform"},
            "settings": {"settings", "system", "platform"},
            "drawing": {"drawing", "settings", "system", "platform"},
            "app": {"app", "drawing", "settings", "system", "platform"},
            "host": {"host", "system", "platform"},
        }
        for layer in LAYERS:
            for target in LAYERS:
                with self.subTest(layer=layer, target=target):
                    found = wrong_includes({f"{layer}/user.cpp": f'#include <string>\n#include "{target}/part.h"\n'})
                    expected = [] if target in allowed[layer] else [(f"{layer}/user.cpp", f"{target}/part.h")]
                    self.assertEqual(found, expected)

    def test_main_may_include_anything(self):
        code, out = run_check({"main.cpp": "".join(f'#include "{t}/part.h"\n' for t in LAYERS)})
        self.assertEqual((code, out), (0, ""))

    def test_relative_includes_are_resolved(self):
        # Beside the file, and up and over into another layer.
        self.assertEqual(run_check({"system/a.cpp": '#include "part.h"\n'}), (0, ""))
        code, out = run_check({"system/a.cpp": '#include "../app/part.h"\n'})
        self.assertEqual(code, 1)
        self.assertIn('system/a.cpp:1: #include "../app/part.h"', out)

    def test_every_wrong_include_is_named(self):
        code, out = run_check({
            "platform/sjis.cpp": '#include "platform/part.h"\n#include "system/part.h"\n',
            "settings/table.h": '  #  include "drawing/part.h"\n',
            "host/keys.cpp": '#include "app/part.h"\n#include "system/part.h"\n',
        })
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines(), [
            'host/keys.cpp:1: #include "app/part.h": the host layer may not include the app layer',
            'platform/sjis.cpp:2: #include "system/part.h": the platform layer may not include the system layer',
            'settings/table.h:1: #include "drawing/part.h": the settings layer may not include the drawing layer',
        ])

    def test_a_header_not_yet_written_is_judged_by_its_name(self):
        code, out = run_check({"system/a.cpp": '#include "app/later.h"\n#include "json_of_other.h"\n'})
        self.assertEqual(code, 1)
        self.assertIn('system/a.cpp:1: #include "app/later.h"', out)
        self.assertNotIn("json_of_other", out)

    def test_angle_bracket_includes_are_checked_too(self):
        code, out = run_check({"app/picture.h": "#pragma once\n",
                               "settings/a.cpp": "#include <vector>\n#include <sys/stat.h>\n#include <app/picture.h>\n"})
        self.assertEqual(code, 1)
        self.assertIn('settings/a.cpp:3: #include "app/picture.h": the settings layer may not include the app layer', out)
        self.assertNotIn("vector", out)

    def test_an_unknown_layer_is_refused(self):
        code, out = run_check({"extra/a.cpp": '#include "system/part.h"\n'})
        self.assertEqual(code, 1)
        self.assertIn("'extra' is not a known layer", out)

    def test_a_file_at_the_top_is_main_for_those_below(self):
        code, out = run_check({"top.h": "#pragma once\n", "drawing/a.cpp": '#include "top.h"\n'})
        self.assertEqual(code, 1)
        self.assertIn("the drawing layer may not include the main layer", out)


if __name__ == "__main__":
    unittest.main()
