#!/usr/bin/env python3
"""tools/setup.sh against fake dpkg-query, apt-get, sudo and id on PATH.

The fakes keep a small package world in files: `absent` (not installed),
`hidden` (apt finds them only after an update), `gone` (apt never finds
them), `uid` and `sudo-ok`. Every call of apt-get and sudo is written to
`log`, so a test sees which commands ran and in which order.
"""
import os
import pathlib
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
SETUP = SOURCE / "tools" / "setup.sh"

FAKES = {
    "dpkg-query": r"""#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE...: every package is installed but the absent ones.
echo "dpkg-query $*" >> "$FAKE/log.dpkg"
shift 2
status=0
for p in "$@"; do
    if grep -qx -- "$p" "$FAKE/absent"; then echo "dpkg-query: no packages found matching $p" >&2; status=1
    else echo "$p install ok installed"; fi
done
exit $status
""",
    "apt-get": r"""#!/bin/sh
echo "apt-get $*" >> "$FAKE/log"
case $1 in
update)
    : > "$FAKE/hidden"
    : > "$FAKE/lists/deb.example_dists_stable_main_binary-amd64_Packages"
    exit 0 ;;
install)
    shift
    names=
    for p in "$@"; do case $p in -*) ;; *) names="$names $p" ;; esac; done
    status=0
    for p in $names; do
        if grep -qx -- "$p" "$FAKE/hidden" "$FAKE/gone"; then echo "E: Unable to locate package $p" >&2; status=100; fi
    done
    [ $status = 0 ] || exit $status
    for p in $names; do
        grep -vx -- "$p" "$FAKE/absent" > "$FAKE/absent.new"; mv "$FAKE/absent.new" "$FAKE/absent"
        echo "Setting up $p"
    done ;;
esac
""",
    "sudo": r"""#!/bin/sh
# sudo -n COMMAND...: runs it when sudo-ok exists, else wants a password.
[ "$1" = -n ] && shift
if [ ! -e "$FAKE/sudo-ok" ]; then echo "sudo: a password is required" >&2; exit 1; fi
echo "sudo $*" >> "$FAKE/log"
exec "$@"
""",
    "id": r"""#!/bin/sh
cat "$FAKE/uid"
""",
}


class World:
    """A fake machine: the fakes on PATH and the files they read."""

    def __init__(self, directory, absent=(), hidden=(), gone=(), uid=0, sudo=False, lists=True):
        self.root = pathlib.Path(directory)
        bin_dir = self.root / "bin"
        bin_dir.mkdir()
        for name, text in FAKES.items():
            path = bin_dir / name
            path.write_text(text)
            path.chmod(0o755)
        (self.root / "lists").mkdir()
        if lists:
            (self.root / "lists" / "deb.example_dists_stable_main_binary-amd64_Packages.lz4").write_text("")
        for name, packages in (("absent", absent), ("hidden", hidden), ("gone", gone)):
            (self.root / name).write_text("".join(p + "\n" for p in packages))
        (self.root / "uid").write_text(f"{uid}\n")
        if sudo:
            (self.root / "sudo-ok").write_text("")
        (self.root / "log").write_text("")
        (self.root / "log.dpkg").write_text("")
        self.env = dict(os.environ, FAKE=str(self.root), PATH=f"{bin_dir}:{os.environ['PATH']}",
                        JWCOLOR_APT_LISTS=str(self.root / "lists"))

    def setup(self, *targets):
        return subprocess.run(["bash", str(SETUP), *targets], env=self.env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60)

    def calls(self):
        return (self.root / "log").read_text().splitlines()

    def absent(self):
        return (self.root / "absent").read_text().split()

    def queried(self):
        return set((self.root / "log.dpkg").read_text().split()) - {"dpkg-query", "-W"}


def world(**kwargs):
    directory = tempfile.TemporaryDirectory(prefix="jwcolor-setup-test-")
    return directory, World(directory.name, **kwargs)


class SetupTest(unittest.TestCase):
    def test_a_missing_package_is_installed_once_and_then_nothing_runs(self):
        for uid, sudo, prefix in ((0, False, []), (1000, True, ["sudo apt-get install"])):
            with self.subTest(uid=uid):
                directory, w = world(absent=["tmux"], uid=uid, sudo=sudo)
                with directory:
                    first = w.setup("test")
                    self.assertEqual(first.returncode, 0, first.stderr)
                    self.assertIn("installing tmux (for make test)", first.stdout)
                    installs = [c for c in w.calls() if c.startswith("apt-get install")]
                    self.assertEqual(len(installs), 1, w.calls())
                    self.assertTrue(installs[0].endswith(" tmux"), installs)
                    self.assertEqual(w.absent(), [])
                    if prefix:
                        self.assertTrue(any(c.startswith(prefix[0]) for c in w.calls()), w.calls())
                    self.assertNotIn("apt-get update", " ".join(w.calls()))

                    calls_before = w.calls()
                    again = w.setup("test")
                    self.assertEqual((again.returncode, again.stdout, again.stderr), (0, "", ""))
                    self.assertEqual(w.calls(), calls_before)

    def test_nothing_missing_means_no_apt_get_no_sudo_and_no_output(self):
        for uid in (0, 1000):
            with self.subTest(uid=uid):
                directory, w = world(uid=uid, lists=False)
                with directory:
                    result = w.setup("test", "sanitize", "fuzz", "bench", "deb")
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                    self.assertEqual(w.calls(), [])

    def test_without_root_or_sudo_it_prints_the_one_command_and_fails(self):
        directory, w = world(absent=["tmux", "libgtest-dev"], uid=1000, sudo=False)
        with directory:
            result = w.setup("test")
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("  sudo apt-get install libgtest-dev tmux\n", result.stderr)
            self.assertEqual(result.stdout, "")
            self.assertEqual(w.calls(), [])
            self.assertEqual(sorted(w.absent()), ["libgtest-dev", "tmux"])

    def test_update_runs_only_without_lists_and_again_after_a_package_not_found(self):
        # (lists present, apt knows the package now, apt finds it after an update, never)
        cases = [
            ("lists present", dict(lists=True), 0, ["install"]),
            ("no lists", dict(lists=False), 0, ["update", "install"]),
            ("stale lists", dict(lists=True, hidden=["tmux"]), 0, ["install", "update", "install"]),
            ("no lists, stale after update", dict(lists=False, gone=["tmux"]), 1,
             ["update", "install", "update", "install"]),
        ]
        for name, kwargs, status, expected in cases:
            with self.subTest(name):
                directory, w = world(absent=["tmux"], **kwargs)
                with directory:
                    result = w.setup("test")
                    self.assertEqual(result.returncode != 0, status != 0, result.stderr)
                    self.assertEqual([c.split()[1] for c in w.calls()], expected)
                    if status:
                        self.assertIn("Unable to locate package tmux", result.stderr)
                    else:
                        self.assertEqual(w.absent(), [])

    def test_each_target_asks_for_its_own_packages_and_the_ones_it_takes_in(self):
        directory, w = world()
        with directory:
            self.assertEqual(w.setup("build").returncode, 0)
            build = w.queried()
            self.assertIn("nlohmann-json3-dev", build)
            for test_only in ("libgtest-dev", "tmux", "python3", "lintian", "clang-16"):
                self.assertNotIn(test_only, build)
        directory, w = world()
        with directory:
            self.assertEqual(w.setup("sanitize").returncode, 0)
            words = (w.root / "log.dpkg").read_text().split()
            for package in ("cmake", "libgtest-dev", "libxml2-utils", "groff-base", "sshfs"):
                self.assertEqual(words.count(package), 1, package)
        directory, w = world()
        with directory:
            result = w.setup("no-such-target")
            self.assertEqual(result.returncode, 2)
            self.assertIn("no-such-target", result.stderr)


if __name__ == "__main__":
    unittest.main()
