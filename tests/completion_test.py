#!/usr/bin/env python3
"""jwcolor's bash completion: the file the build made from the program's
--help, and the generator run on programs whose --help lists other options.

The completion function is called as bash calls it, with COMP_WORDS and
COMP_CWORD set, in a directory of drawings, other files and directories.

    JWCOLOR=build/jwcolor JWCOLOR_COMPLETION=build/share/completion/jwcolor python3 tests/completion_test.py
"""
import os
import pathlib
import re
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
GENERATOR = SOURCE / "tools" / "make_completion.sh"
TEMPLATE = SOURCE / "tools" / "jwcolor-completion.bash.in"
PROGRAM = os.environ.get("JWCOLOR", str(SOURCE / "build" / "jwcolor"))
COMPLETION = os.environ.get("JWCOLOR_COMPLETION", str(SOURCE / "build" / "share" / "completion" / "jwcolor"))

CALL = r'''source "$1"; shift
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
_jwcolor
printf '%s\n' "${COMPREPLY[@]}"'''


def complete(completion, directory, *words):
    """What completing the last word gives, sorted; words[0] is the program."""
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", CALL, "bash", str(completion), *words],
                            cwd=directory, capture_output=True, text=True, timeout=30, check=True)
    return sorted(line for line in result.stdout.split("\n") if line)


def make_completion(directory, help_text):
    """The generator run on a stand-in program that prints help_text."""
    program = pathlib.Path(directory) / "program"
    program.write_text("#!/bin/sh\ncat <<'EOF'\n" + help_text + "EOF\n")
    program.chmod(0o755)
    output = pathlib.Path(directory) / "completion"
    result = subprocess.run(["bash", str(GENERATOR), str(program), str(TEMPLATE), str(output)],
                            capture_output=True, text=True, timeout=30)
    return result, output


class Drawings(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="jwcolor-completion-test-")
        self.addCleanup(scratch.cleanup)
        self.dir = pathlib.Path(scratch.name)
        for d in ("plans", "old plans", "previews"):
            (self.dir / d).mkdir()
        for f in ("a.jwc", "B.JWC", "c.Jww", "d.JWW", "notes.txt", "COLOR.DAT", "plan.jwc.bak", "-dash.jwc",
                  "old plans/e.jwc", "old plans/f.txt"):
            (self.dir / f).write_text("")


class BuiltCompletionTest(Drawings):
    def test_every_option_of_the_help_completes(self):
        help_text = subprocess.run([PROGRAM, "--help"], env=dict(os.environ, LC_ALL="C"), capture_output=True,
                                   text=True, check=True).stdout
        listed_long = set(re.findall(r"^ {1,8}(?:-\w, )?(--[a-z][a-z0-9-]*)", help_text, re.M))
        listed_short = set(re.findall(r"^ {1,8}(-\w),", help_text, re.M))
        self.assertGreaterEqual(len(listed_long), 10)
        self.assertTrue({"--svg", "--colours", "--map", "-m", "-n"} <= listed_long | listed_short)

        offered = set(complete(COMPLETION, self.dir, "jwcolor", "-"))
        self.assertEqual(offered - {"--backup="}, listed_long | listed_short)
        self.assertEqual(set(complete(COMPLETION, self.dir, "jwcolor", "--")), offered - listed_short)
        self.assertEqual(complete(COMPLETION, self.dir, "jwcolor", "-n", "--sv"), ["--svg"])
        self.assertEqual(complete(COMPLETION, self.dir, "jwcolor", "--col"), ["--colours"])

    def test_arguments_complete_by_what_the_option_takes(self):
        dirs = ["old plans", "plans", "previews"]
        everything = sorted(p.name for p in self.dir.iterdir())
        cases = [
            (["--svg", ""], dirs),                                       # a directory
            (["--svg", "p"], ["plans", "previews"]),
            (["--svg", "=", "pl"], ["plans"]),                          # --svg=pl, cut at "="
            (["--colours", ""], everything),                            # a file
            (["--svg", "previews", "--colours", "C"], ["COLOR.DAT"]),
            (["-m", ""], []),                                           # a table: nothing to offer
            (["--map", "1:3", ""], ["-dash.jwc", "B.JWC", "a.jwc", "c.Jww", "d.JWW"] + dirs),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(COMPLETION, self.dir, "jwcolor", *words), sorted(expected))

    def test_files_are_directories_and_drawings_in_any_case(self):
        cases = [
            ([""], ["-dash.jwc", "B.JWC", "a.jwc", "c.Jww", "d.JWW", "old plans", "plans", "previews"]),
            (["a"], ["a.jwc"]),
            (["old"], ["old plans"]),
            (["old plans/"], ["old plans/e.jwc"]),
            (["-r", "p"], ["plans", "previews"]),
            (["--", "-"], ["-dash.jwc"]),                              # after --, words are files
            (["nothing-here"], []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(COMPLETION, self.dir, "jwcolor", *words), sorted(expected))


class GeneratorTest(Drawings):
    def test_options_added_to_the_help_complete_too(self):
        help_text = ("Usage: program [OPTION]... FILE...\n"
                     "  -z, --zap FILE        a new option with a file\n"
                     "      --frobnicate DIR  a new option with a directory\n"
                     "      --mode[=fast|slow] an optional choice\n"
                     "      --level LEVEL     a value with nothing to complete, said in the\n"
                     "                        text of another option as\n"
                     "                        --level\n"
                     "  -x                    a short option alone\n"
                     "                        -y is not an option: it is in a description\n"
                     "      --                the end of the options\n")
        result, completion = make_completion(self.dir, help_text)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(complete(completion, self.dir, "jwcolor", "-"),
                         sorted(["-z", "--zap", "--frobnicate", "--mode", "--mode=", "--level", "-x"]))
        cases = [
            (["--frob"], ["--frobnicate"]),
            (["--frobnicate", "p"], ["plans", "previews"]),
            (["-z", "n"], ["notes.txt"]),
            (["--mode", "=", ""], ["fast", "slow"]),
            (["--mode=s"], ["slow"]),                                   # "=" not a word break
            (["--level", ""], []),
            (["-x", "a"], ["a.jwc"]),
            (["-x", "d"], ["d.JWW"]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(completion, self.dir, "jwcolor", *words), expected)

    def test_a_help_without_options_makes_no_completion(self):
        result, completion = make_completion(self.dir, "Usage: program FILE...\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("no options found", result.stderr)
        self.assertFalse(completion.exists())
        self.assertEqual(sorted(p.name for p in self.dir.iterdir() if p.name.startswith("completion")), [])


if __name__ == "__main__":
    unittest.main()
