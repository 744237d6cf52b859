#!/usr/bin/env python3
"""Benchmarks of jwcolor against references measured side by side.

usage: harness.py BUILD_DIR [--rounds N] [--work DIR] [--skip-micro]

Every figure is a ratio (or a difference) of two things measured in the same
run, alternating between them round by round; each side is the median of its
rounds. Every timed run works on a fresh copy of the same drawing. The
result is one table on standard output; progress goes to standard error.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from xml.etree import ElementTree

ANSWERS = ["BIG", "2", "1", "3", "2", "4", "e", "3"]  # 1 -> 3, 2 -> 4, then convert
PROMPT = "NAME=?"  # the prompt "FILE NAME=? "; the renderer may skip the blank


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class Bench:
    def __init__(self, build, work, rounds):
        self.build = os.path.abspath(build)
        self.bench_bin = os.path.join(self.build, "bench")
        self.jwcolor = os.path.join(self.build, "jwcolor")
        self.source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self.work = work
        self.rounds = rounds
        self.rows = []  # (figure, value text, target text, met text)
        self.scratch = []  # directories on tmpfs, removed at the end
        self.env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="xterm-256color")
        self.env.pop("TMUX", None)

    # ---- files -------------------------------------------------------
    def prepare(self):
        os.makedirs(self.work, exist_ok=True)
        shutil.copyfile(os.path.join(self.source, "examples", "COLOR.DAT"),
                        os.path.join(self.work, "COLOR.DAT"))
        make = os.path.join(self.build, "tools", "make_drawing")
        self.big = os.path.join(self.work, "MASTER.JWC")
        self.small = os.path.join(self.work, "SMALLM.JWC")
        subprocess.run([make, "--lines", "1000000", "--arcs", "1000000", "--texts", "200",
                        "--points", "200", "--seed", "11", "--name", "BENCH 1/100", "-o", self.big],
                       check=True)
        subprocess.run([make, "--lines", "100000", "--arcs", "100000", "--texts", "20",
                        "--points", "20", "--seed", "12", "--name", "BENCH SMALL", "-o", self.small],
                       check=True)
        self.target = os.path.join(self.work, "BIG.JWC")
        # The expected result, from the C++ whole-file patch.
        self.expected = {}
        for name, master in (("big", self.big), ("small", self.small)):
            shutil.copyfile(master, self.target)
            subprocess.run([os.path.join(self.bench_bin, "patch_file"), self.target], check=True)
            with open(self.target, "rb") as f:
                self.expected[name] = f.read()
        self.big_size = os.path.getsize(self.big)

    def fresh(self, master=None):
        """A fresh copy of the drawing, on disk before the run starts, so no
        contender pays for the writing back of the copy."""
        shutil.copyfile(master or self.big, self.target)
        fd = os.open(self.target, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)

    def check(self, what, kind="big"):
        with open(self.target, "rb") as f:
            ok = f.read() == self.expected[kind]
        if not ok:
            log(f"  {what}: the converted drawing differs from the expected one")
        return ok

    # ---- runs --------------------------------------------------------
    def spawn_timed(self, argv, stdin_bytes=None, answers_after=None, cwd=None):
        """Runs argv in the work directory, stdin a pipe (with stdin_bytes
        written up front, or answers_after written once that many seconds have
        passed), stdout to a file. Returns (wall seconds from start, or from
        the answers when answers_after is set; maxrss KiB; output bytes)."""
        cwd = cwd or self.work
        out_path = os.path.join(cwd, "stdout.txt")
        out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        read_end, write_end = os.pipe()
        actions = [(os.POSIX_SPAWN_DUP2, read_end, 0), (os.POSIX_SPAWN_DUP2, out, 1),
                   (os.POSIX_SPAWN_CLOSE, write_end)]
        here = os.getcwd()
        os.chdir(cwd)
        try:
            t0 = time.perf_counter()
            pid = os.posix_spawn(argv[0], argv, self.env, file_actions=actions)
        finally:
            os.chdir(here)
        os.close(read_end)
        os.close(out)
        if answers_after is not None:
            time.sleep(answers_after)
            t0 = time.perf_counter()
            stdin_bytes = stdin_bytes or b""
        if stdin_bytes:
            os.write(write_end, stdin_bytes)
        os.close(write_end)
        _, status, usage = os.wait4(pid, 0)
        self.last_cpu = usage.ru_utime + usage.ru_stime
        t1 = time.perf_counter()
        self.last_status = os.waitstatus_to_exitcode(status)
        if os.waitstatus_to_exitcode(status) != 0:
            log(f"  {os.path.basename(argv[0])} ended with status {os.waitstatus_to_exitcode(status)}")
        return t1 - t0, os.path.getsize(out_path)

    def headless(self, answers_after=None, cwd=None):
        keys = ("\n".join(ANSWERS) + "\n").encode()
        return self.spawn_timed([self.jwcolor], keys, answers_after, cwd)

    def headless_rss(self, cwd=None, argv=None):
        """Peak resident set of jwcolor in KiB, from getrusage of a child of
        run_timed: a child spawned from this process would count this
        process's own pages from before its exec. Without argv jwcolor runs
        interactively with the answers on its pipe."""
        cwd = cwd or self.work
        stamp = os.path.join(cwd, "rss.stamp")
        keys = None if argv else ("\n".join(ANSWERS) + "\n").encode()
        self.spawn_timed([os.path.join(self.bench_bin, "run_timed"), stamp, "--"] + (argv or [self.jwcolor]),
                         keys, cwd=cwd)
        with open(stamp) as f:
            return int(f.read().split()[2])

    def pty(self, argv, answers=None, wait_for=None, then_kill=False):
        cmd = [os.path.join(self.bench_bin, "pty_run"), "--cols", "80", "--rows", "25",
               "--dir", self.work, "--timeout-ms", "120000"]
        if then_kill:
            cmd += ["--then-kill", "1"]
        if wait_for:
            cmd += ["--wait-for", wait_for]
        if answers:
            cmd += ["--answers", answers]
        cmd += ["--"] + argv
        out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=self.env).stdout
        return {k: float(v) for k, v in (field.split("=") for field in out.split())}

    def tmux(self):
        """The conversion inside tmux at 80 x 25: seconds from the typed
        answers to the end of jwcolor, and the maxrss; None if the first
        screen never showed."""
        sock = f"jwbench{os.getpid()}"
        stamp = os.path.join(self.work, "tmux.stamp")
        if os.path.exists(stamp):
            os.remove(stamp)
        tmux = ["tmux", "-L", sock, "-f", "/dev/null"]
        inner = (f"cd {self.work} && exec {os.path.join(self.bench_bin, 'run_timed')} {stamp} -- "
                 f"{self.jwcolor}")
        subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "25", "-s", "b", inner],
                       check=True, env=self.env)
        try:
            deadline = time.monotonic() + 10
            shown = False
            while time.monotonic() < deadline:
                pane = subprocess.run(tmux + ["capture-pane", "-p", "-t", "b"], capture_output=True,
                                      text=True, env=self.env).stdout
                if PROMPT in pane:
                    shown = True
                    break
                time.sleep(0.01)
            if not shown:
                return None
            time.sleep(0.05)
            keys = []
            for a in ANSWERS:
                keys += [a, "Enter"]
            subprocess.run(tmux + ["send-keys", "-t", "b"] + keys, check=True, env=self.env)
            sent = time.monotonic_ns()
            deadline = time.monotonic() + 120
            while not os.path.exists(stamp) and time.monotonic() < deadline:
                time.sleep(0.005)
            if not os.path.exists(stamp):
                return None
            with open(stamp) as f:
                start, end, maxrss, status = (int(x) for x in f.read().split())
            return (end - sent) / 1e9, maxrss
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True, env=self.env)

    # ---- table ---------------------------------------------------------
    def row(self, figure, value, target=None, met=None, fmt="{:.3f}"):
        text = fmt.format(value) if isinstance(value, (int, float)) else str(value)
        met_text = "-" if met is None else met if isinstance(met, str) else ("yes" if met else "NO")
        self.rows.append((figure, text, target or "report", met_text))

    def print_table(self):
        widths = [max(len(r[i]) for r in self.rows + [("figure", "value", "target", "met")])
                  for i in range(4)]
        line = "  ".join("{:<%d}" % w for w in widths)
        print(line.format("figure", "value", "target", "met"))
        print(line.format(*("-" * w for w in widths)))
        for r in self.rows:
            print(line.format(*r))

    # ---- the figures -------------------------------------------------
    def throughput(self):
        log(f"throughput: {self.rounds} rounds over a {self.big_size / 1e6:.1f} MB drawing")
        contenders = {
            "jwcolor": lambda: self.headless()[0],
            "python patch": lambda: self.spawn_timed(
                [sys.executable, os.path.join(self.source, "bench", "patch.py"), "BIG.JWC"])[0],
            "C++ patch": lambda: self.spawn_timed([os.path.join(self.bench_bin, "patch_file"), "BIG.JWC"])[0],
            "bare loop": lambda: self.spawn_timed([os.path.join(self.bench_bin, "bare_loop"), "BIG.JWC"])[0],
        }
        times = {name: [] for name in contenders}
        cpu = {name: [] for name in contenders}
        correct = {name: True for name in contenders}
        for r in range(self.rounds):
            order = list(contenders) if r % 2 == 0 else list(reversed(contenders))
            for name in order:
                self.fresh()
                times[name].append(contenders[name]())
                cpu[name].append(self.last_cpu)
                if r == 0:
                    correct[name] = self.check(name)
            log("  round", r + 1, " ".join(f"{n}={times[n][-1]:.3f}s" for n in contenders))
        med = {n: statistics.median(t) for n, t in times.items()}
        for n in contenders:
            self.row(f"time: {n} (median s)" + ("" if correct[n] else " WRONG RESULT"), med[n])
        cpu_med = {n: statistics.median(t) for n, t in cpu.items()}
        self.row("cpu: jwcolor / python patch, user+sys time", cpu_med["jwcolor"] / cpu_med["python patch"])
        self.row("cpu: jwcolor / C++ patch, user+sys time", cpu_med["jwcolor"] / cpu_med["C++ patch"])
        j = med["jwcolor"]
        self.row("throughput: jwcolor / python whole-file patch", j / med["python patch"], "<= 1.0",
                 j / med["python patch"] <= 1.0 and correct["jwcolor"])
        self.row("throughput: jwcolor / bare pread+pwrite loop", j / med["bare loop"], "<= 0.2",
                 j / med["bare loop"] <= 0.2 and correct["jwcolor"])
        self.row("throughput: jwcolor / C++ whole-file patch", j / med["C++ patch"], "aim <= 3",
                 j / med["C++ patch"] <= 3 and correct["jwcolor"])

    def terminal(self):
        log(f"terminal: {self.rounds} rounds, headless / pty / tmux")
        headless, on_pty, in_tmux, pass_bytes, before_bytes = [], [], [], [], []
        wrong = set()  # runs whose converted drawing was not the expected one
        tmux_ok = shutil.which("tmux") is not None
        answers = "\r".join(ANSWERS) + "\r"
        for r in range(self.rounds):
            steps = ["headless", "pty", "tmux"]
            if r % 2:
                steps.reverse()
            for step in steps:
                self.fresh()
                ran = True
                if step == "headless":
                    headless.append(self.headless(answers_after=0.2)[0])
                elif step == "pty":
                    p = self.pty([self.jwcolor], answers, PROMPT)
                    ran = bool(p["ready"]) and not p["timeout"]
                    if ran:
                        on_pty.append(p["pass_ms"] / 1e3)
                        pass_bytes.append(p["bytes_after"])
                        before_bytes.append(p["bytes_before"])
                else:
                    t = self.tmux() if tmux_ok else None
                    ran = t is not None
                    if ran:
                        in_tmux.append(t[0])
                if r == 0 and ran and not self.check(f"{step} run"):
                    wrong.add(step)
            log("  round", r + 1, f"headless={headless[-1]:.3f}s",
                f"pty={on_pty[-1]:.3f}s" if on_pty else "pty=n/a",
                f"tmux={in_tmux[-1]:.3f}s" if in_tmux else "tmux=n/a")
        h = statistics.median(headless)
        self.row("time: headless, answers to end (median s)", h)
        if on_pty:
            self.row("time: pty 80x25, answers to end (median s)", statistics.median(on_pty))
            self.row("terminal: pty / headless", statistics.median(on_pty) / h)
            b = max(pass_bytes)
            self.row("terminal: bytes written during the pass (max)", b, "<= 1 MB",
                     b <= 1 << 20 and "pty" not in wrong, "{:.0f}")
            self.row("terminal: bytes of the first screen", statistics.median(before_bytes), None, None, "{:.0f}")
        else:
            self.row("terminal: bytes written during the pass", "n/a (no first screen)", "<= 1 MB", False)
        if in_tmux:
            t = statistics.median(in_tmux)
            self.row("time: tmux 80x25, answers to end (median s)", t)
            self.row("terminal: tmux / headless" + (" WRONG RESULT" if wrong else ""), t / h, "<= 1.2",
                     t / h <= 1.2 and not wrong)
        else:
            self.row("terminal: tmux / headless", "n/a (no first screen or no tmux)", "<= 1.2", False)

    def memory(self):
        log("memory: peak resident set, large and ten times smaller drawing")
        big, small = [], []
        for r in range(max(3, self.rounds // 2)):
            for kind in (("big", "small") if r % 2 == 0 else ("small", "big")):
                self.fresh(self.big if kind == "big" else self.small)
                rss = self.headless_rss()
                (big if kind == "big" else small).append(rss)
                if r == 0:
                    self.check(f"memory run ({kind})", kind)
        b, s = statistics.median(big), statistics.median(small)
        self.row("memory: peak RSS, 54 MB drawing (KiB)", b, "< 8192", b < 8192, "{:.0f}")
        self.row("memory: peak RSS, 5.4 MB drawing (KiB)", s, None, None, "{:.0f}")
        self.row("memory: large / small", b / s, "<= 1.10", b / s <= 1.10)

    def start_up(self):
        log("start-up: first screen on a pty against /bin/true")
        first, ready, true_exit = [], [], []
        n = max(10, self.rounds * 2)
        for r in range(n):
            for step in (("jw", "true") if r % 2 == 0 else ("true", "jw")):
                if step == "true":
                    true_exit.append(self.pty(["/bin/true"])["exit_ms"])
                else:
                    # Once the selection screen is drawn, the program is ended
                    # by SIGTERM; only the times to the screen count.
                    p = self.pty([self.jwcolor], None, PROMPT, then_kill=True)
                    if p["ready"]:
                        first.append(p["first_byte_ms"])
                        ready.append(p["ready_ms"])
        t = statistics.median(true_exit)
        self.row("start-up: /bin/true on a pty, start to exit (median ms)", t)
        if ready:
            f, rd = statistics.median(first), statistics.median(ready)
            self.row("start-up: jwcolor, start to first byte (median ms)", f)
            self.row("start-up: jwcolor, start to the selection screen (median ms)", rd)
            self.row("start-up: selection screen - /bin/true (ms)", rd - t, "<= 2 ms", rd - t <= 2)
        else:
            self.row("start-up: selection screen - /bin/true (ms)", "n/a (no first screen)", "<= 2 ms", False)

    # ---- against the floor ---------------------------------------------
    FLOOR_SIZES = (10**4, 10**5, 10**6, 5 * 10**6)  # records of each kind
    FLOOR_TARGETS = {10**4: 2.0, 10**6: 1.2, 5 * 10**6: 1.2}

    def shm_dir(self, name):
        """A fresh directory on tmpfs holding COLOR.DAT, removed at the end."""
        base = "/dev/shm" if os.path.isdir("/dev/shm") else self.work
        path = os.path.join(base, f"jwbench-{os.getpid()}", name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        shutil.copyfile(os.path.join(self.source, "examples", "COLOR.DAT"), os.path.join(path, "COLOR.DAT"))
        self.scratch.append(os.path.dirname(path))
        return path

    def make_pair(self, directory, lines, arcs, seed, texts=200, points=200):
        """A master drawing and the expected result of converting it, made
        by the C++ whole-file patch."""
        master = os.path.join(directory, "MASTER.JWC")
        expected = os.path.join(directory, "EXPECT.JWC")
        subprocess.run([os.path.join(self.build, "tools", "make_drawing"), "--lines", str(lines), "--arcs",
                        str(arcs), "--texts", str(texts), "--points", str(points), "--seed", str(seed),
                        "--name", "BENCH FLOOR", "-o", master], check=True)
        shutil.copyfile(master, expected)
        subprocess.run([os.path.join(self.bench_bin, "patch_file"), expected], check=True)
        return master, expected

    @staticmethod
    def same_file(a, b, chunk=1 << 24):
        with open(a, "rb") as fa, open(b, "rb") as fb:
            while True:
                x, y = fa.read(chunk), fb.read(chunk)
                if x != y:
                    return False
                if not x:
                    return True

    def copy_fresh(self, master, target, sync=False):
        shutil.copyfile(master, target)
        if sync:
            fd = os.open(target, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)

    def side_by_side(self, contenders, prepare, check, rounds):
        """Runs the contenders in alternating order, prepare() before each run
        and check(name) after each; returns the medians and which contenders
        ever produced a wrong result."""
        times = {name: [] for name in contenders}
        wrong = set()
        for r in range(rounds):
            order = list(contenders) if r % 2 == 0 else list(reversed(contenders))
            for name in order:
                prepare()
                times[name].append(contenders[name]())
                if not check(name):
                    wrong.add(name)
        return {n: statistics.median(t) for n, t in times.items()}, wrong

    def floor(self):
        log(f"floor: {self.rounds} rounds per size on tmpfs, jwcolor against the pass floor")
        floor_exe = os.path.join(self.bench_bin, "pass_floor")
        ratios, rss = {}, {}
        for size in self.FLOOR_SIZES:
            d = self.shm_dir(f"floor{size}")
            master, expected = self.make_pair(d, size, size, 20 + size % 97)
            target = os.path.join(d, "BIG.JWC")
            contenders = {
                "jwcolor": lambda: self.headless(cwd=d)[0],
                "floor": lambda: self.spawn_timed([floor_exe, target], cwd=d)[0],
            }

            def check(name):
                ok = self.same_file(target, expected)
                if not ok:
                    log(f"  {name} at {size}: the converted drawing differs from the expected one")
                return ok

            # The small drawings take a few milliseconds, where the noise of
            # process start-up is largest, and the large ones are bound by the
            # kernel's work on the pages, which varies with the machine's
            # load: more rounds for both than for the other figures.
            rounds = self.rounds * (5 if size <= 10**5 else 3)
            med, wrong = self.side_by_side(contenders, lambda: self.copy_fresh(master, target), check, rounds)
            bad = " WRONG RESULT" if wrong else ""
            ratio = med["jwcolor"] / med["floor"]
            ratios[size] = ratio
            log(f"  {size}: jwcolor={med['jwcolor'] * 1e3:.2f}ms floor={med['floor'] * 1e3:.2f}ms ratio={ratio:.2f}")
            self.row(f"floor: jwcolor, {size:.0e} records of each kind (median ms)" + bad, med["jwcolor"] * 1e3)
            self.row(f"floor: pass floor, {size:.0e} records of each kind (median ms)", med["floor"] * 1e3)
            limit = self.FLOOR_TARGETS.get(size)
            self.row(f"floor: jwcolor / floor, {size:.0e} records" + bad, ratio,
                     f"<= {limit}" if limit else None, (ratio <= limit and not wrong) if limit else None)
            samples = []
            for _ in range(2):
                self.copy_fresh(master, target)
                samples.append(self.headless_rss(cwd=d))
                check("jwcolor (memory run)")
            rss[size] = max(samples)
            os.remove(master)
            os.remove(target)
            os.remove(expected)
        first, last = self.FLOOR_SIZES[0], self.FLOOR_SIZES[-1]
        growth = ratios[last] / ratios[first]
        self.row(f"floor: growth of jwcolor / floor, {first:.0e} to {last:.0e}", growth,
                 "<= 1.05 (flat or falling)", growth <= 1.05)
        for size in self.FLOOR_SIZES:
            self.row(f"memory: peak RSS, {size:.0e} records of each kind (KiB)", rss[size], "< 8192",
                     rss[size] < 8192, "{:.0f}")
        spread = max(rss.values()) / min(rss.values())
        self.row("memory: peak RSS, largest / smallest drawing", spread, "<= 1.10", spread <= 1.10)
        self.rss_one_drawing = min(rss.values())

    def durable(self):
        """On disk: the pass with its final sync against the floor with one
        fsync; the drawing is on disk before each run starts."""
        size = 10**6
        log(f"durable: {self.rounds} rounds on disk ({self.work}), {size} records of each kind")
        d = os.path.join(self.work, "durable")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        shutil.copyfile(os.path.join(self.source, "examples", "COLOR.DAT"), os.path.join(d, "COLOR.DAT"))
        master, expected = self.make_pair(d, size, size, 31)
        target = os.path.join(d, "BIG.JWC")
        floor_exe = os.path.join(self.bench_bin, "pass_floor")
        contenders = {
            "jwcolor": lambda: self.headless(cwd=d)[0],
            "floor + fsync": lambda: self.spawn_timed([floor_exe, "--fsync", target], cwd=d)[0],
            "floor + journal": lambda: self.spawn_timed([floor_exe, "--group", "1", target], cwd=d)[0],
        }
        med, wrong = self.side_by_side(contenders, lambda: self.copy_fresh(master, target, sync=True),
                                       lambda name: self.same_file(target, expected), self.rounds)
        bad = " WRONG RESULT" if wrong else ""
        self.row("durable: jwcolor on disk, 1e6 records of each kind (median ms)" + bad, med["jwcolor"] * 1e3)
        self.row("durable: floor + one fsync on disk (median ms)", med["floor + fsync"] * 1e3)
        self.row("durable: jwcolor / (floor + fsync), on disk" + bad, med["jwcolor"] / med["floor + fsync"])
        self.row("durable: floor + its journal and syncs on disk (median ms)", med["floor + journal"] * 1e3)
        r = med["jwcolor"] / med["floor + journal"]
        self.row("durable: jwcolor / (floor + its journal and syncs), on disk" + bad, r, "<= 1.3", r <= 1.3 and not wrong)
        shutil.rmtree(d, ignore_errors=True)

    # ---- a .jww drawing ----------------------------------------------
    JWW_TABLE = "1:2,2:3,3:4,4:5,5:6,6:7,7:8,8:9,9:1,100:300,101:102,255:256,256:255,300:100,356:101"

    def jww(self):
        """One .jww drawing of 10^6 records (lines, arcs, points), every
        colour of the generator's lists changed (some to two-byte values),
        on the build's disk and on tmpfs, against jww_floor: the drawing
        mapped and every word read, the same journal written and synced with
        its directory, the same fields written, one fdatasync, the journal
        removed. Every round checked against the floor's bytes."""
        make = os.path.join(self.build, "tools", "make_jww")
        floor_exe = os.path.join(self.bench_bin, "jww_floor")
        for place, top in (("disk", self.work), ("tmpfs", "/dev/shm")):
            d = os.path.join(top, "jwcolor-bench-jww")
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            master, manifest, plan = (os.path.join(d, n) for n in ("master.jww", "manifest.txt", "plan.bin"))
            subprocess.run([make, "--lines", "400000", "--arcs", "300000", "--points", "300000", "--texts", "0",
                            "--solids", "0", "--dimensions", "0", "--inserts", "0", "-o", master,
                            "--manifest", manifest], check=True)
            subprocess.run([floor_exe, "--plan", manifest, self.JWW_TABLE, plan], check=True)
            target = os.path.join(d, "drawing.jww")
            expected = os.path.join(d, "expected.jww")
            self.copy_fresh(master, expected)
            subprocess.run([floor_exe, plan, expected], check=True, cwd=d)
            log(f"jww: a drawing of 10^6 records on {place} ({d})")
            contenders = {
                "jwcolor": lambda: self.spawn_timed([self.jwcolor, "-q", "-m", self.JWW_TABLE, target], cwd=d)[0],
                "floor": lambda: self.spawn_timed([floor_exe, plan, target], cwd=d)[0],
            }
            med, wrong = self.side_by_side(contenders, lambda: self.copy_fresh(master, target, sync=True),
                                           lambda name: self.same_file(target, expected), self.rounds)
            bad = " WRONG RESULT" if wrong else ""
            r = med["jwcolor"] / med["floor"]
            self.row(f"jww, {place}: jwcolor, 10^6 records (median ms)" + bad, med["jwcolor"] * 1e3)
            self.row(f"jww, {place}: jww floor (median ms)", med["floor"] * 1e3)
            self.row(f"jww, {place}: jwcolor / jww floor" + bad, r, "<= 3", r <= 3 and not wrong)
            shutil.rmtree(d, ignore_errors=True)

    # ---- many drawings in one directory, all or nothing ---------------
    GROUP_SIZES = (1000, 4000)

    def groups(self):
        """The command line over the drawings of one directory on the
        build's disk and on tmpfs, against the floor of an all-or-nothing
        conversion: a journal for each 64 drawings synced once with its
        directory, each drawing rewritten through its mapping and
        fdatasynced, the journal removed; and against the same floor with
        each drawing's locks, mark and looks (--guarded)."""
        master_dir = self.shm_dir("groups-master")
        master_bytes, expected_bytes = self.sample_pair_bytes(master_dir, 43)
        shutil.rmtree(master_dir, ignore_errors=True)
        floor_exe = os.path.join(self.bench_bin, "pass_floor")
        for place, top in (("disk", self.work), ("tmpfs", "/dev/shm")):
            per = {}
            for count in self.GROUP_SIZES:
                d = os.path.join(top, f"jwcolor-bench-groups-{count}")
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
                names = [f"D{i:04d}.JWC" for i in range(count)]
                log(f"groups: {count} drawings in one directory on {place} ({d})")

                def prepare():
                    for n in names:
                        with open(os.path.join(d, n), "wb") as f:
                            f.write(master_bytes)
                    os.sync()

                def check(name):
                    for n in names:
                        with open(os.path.join(d, n), "rb") as f:
                            if f.read() != expected_bytes:
                                log(f"  {name}: {n} differs from the expected drawing")
                                return False
                    return not any(e.endswith("journal") for e in os.listdir(d))

                contenders = {
                    "jwcolor": lambda: self.spawn_timed([self.jwcolor, "-q"] + self.MAP_ARGS + names, cwd=d)[0],
                    "group floor": lambda: self.spawn_timed([floor_exe, "--group", "64"] + names, cwd=d)[0],
                    "guarded floor": lambda: self.spawn_timed([floor_exe, "--guarded", "--group", "64"] + names,
                                                              cwd=d)[0],
                }
                med, wrong = self.side_by_side(contenders, prepare, check, max(3, self.rounds))
                bad = " WRONG RESULT" if wrong else ""
                r = med["jwcolor"] / med["group floor"]
                self.row(f"groups, {place}: jwcolor, {count} drawings (median ms)" + bad, med["jwcolor"] * 1e3)
                self.row(f"groups, {place}: group floor, {count} drawings (median ms)", med["group floor"] * 1e3)
                self.row(f"groups, {place}: jwcolor / group floor, {count} drawings" + bad, r, "<= 1.5",
                         r <= 1.5 and not wrong)
                # What the locks, the mark and the looks cost by themselves.
                self.row(f"groups, {place}: guarded floor / group floor, {count} drawings",
                         med["guarded floor"] / med["group floor"])
                self.row(f"groups, {place}: jwcolor / guarded floor, {count} drawings" + bad,
                         med["jwcolor"] / med["guarded floor"])
                per[count] = med["jwcolor"] / count
                shutil.rmtree(d, ignore_errors=True)
            small, large = self.GROUP_SIZES[0], self.GROUP_SIZES[-1]
            growth = per[large] / per[small]
            self.row(f"groups, {place}: cost per drawing, {large} / {small} in one directory", growth, "<= 1.2",
                     growth <= 1.2)

    # ---- the command line over many drawings -------------------------
    MAP_ARGS = ["-m", "1:3,2:4"]
    ARCHIVE_FILES = 1000
    RSS_FILES = 100000

    def sample_pair_bytes(self, directory, seed):
        """A drawing of the sample's size and its expected conversion, as
        bytes; the files made for them in `directory` are removed."""
        master, expected = self.make_pair(directory, 40, 20, seed, texts=10, points=20)
        with open(master, "rb") as f:
            master_bytes = f.read()
        with open(expected, "rb") as f:
            expected_bytes = f.read()
        os.remove(master)
        os.remove(expected)
        return master_bytes, expected_bytes

    def archive(self):
        log("archive: the command line over 1000 small drawings")
        d = self.shm_dir("archive")
        master_bytes, expected_bytes = self.sample_pair_bytes(d, 41)
        names = [f"D{i:04d}.JWC" for i in range(self.ARCHIVE_FILES)]
        # Does this jwcolor have the command line? One drawing, answers none.
        probe = os.path.join(d, "PROBE.JWC")
        with open(probe, "wb") as f:
            f.write(master_bytes)
        try:
            status = subprocess.run([self.jwcolor] + self.MAP_ARGS + [probe], cwd=d, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=10).returncode
        except subprocess.TimeoutExpired:
            status = -1
        with open(probe, "rb") as f:
            available = status == 0 and f.read() == expected_bytes
        os.remove(probe)
        if not available:
            log("  jwcolor has no command line (jwcolor -m): the archive rows are not available")
            for figure, target in (("command line: 1000 drawings in one call / shell loop of 1000 runs", "<= 0.05"),
                                   ("command line: 1000 drawings in one call / floor over 1000 files", "<= 2.0"),
                                   ("memory: peak RSS, 1e5 small drawings in one call (KiB)", "< 8192")):
                self.row(figure, "not available (no jwcolor -m)", target, "n/a")
            return

        def prepare():
            for n in names:
                with open(os.path.join(d, n), "wb") as f:
                    f.write(master_bytes)

        def check(name):
            for n in names:
                with open(os.path.join(d, n), "rb") as f:
                    if f.read() != expected_bytes:
                        log(f"  {name}: {n} differs from the expected drawing")
                        return False
            return True

        loop = ("for f in D*.JWC; do printf '%s\\n" + "\\n".join(ANSWERS[1:]) + "\\n' \"${f%.JWC}\" | "
                f"{self.jwcolor} >/dev/null; done")
        one_call = lambda: self.spawn_timed([self.jwcolor] + self.MAP_ARGS + names, cwd=d)[0]
        contenders = {
            "one call": one_call,
            "shell loop": lambda: self.spawn_timed(["/bin/sh", "-c", loop], cwd=d)[0],
        }
        med, wrong = self.side_by_side(contenders, prepare, check, max(3, self.rounds))
        # Against the floor on their own, in more rounds: a round of each
        # takes some tens of milliseconds, and the seconds of the loop's
        # thousand processes between them would shake the machine.
        floor_contenders = {
            "one call": one_call,
            "floor": lambda: self.spawn_timed([os.path.join(self.bench_bin, "pass_floor")] + names, cwd=d)[0],
        }
        floor_med, floor_wrong = self.side_by_side(floor_contenders, prepare, check, 3 * max(3, self.rounds))
        wrong |= floor_wrong
        med["floor"] = floor_med["floor"]
        med["one call, beside the floor"] = floor_med["one call"]
        bad = " WRONG RESULT" if wrong else ""
        for n in med:
            self.row(f"command line: {n}, 1000 drawings (median ms)" + (" WRONG RESULT" if n in wrong else ""),
                     med[n] * 1e3)
        r = med["one call"] / med["shell loop"]
        self.row("command line: 1000 drawings in one call / shell loop of 1000 runs" + bad, r, "<= 0.05",
                 r <= 0.05 and not wrong)
        r = med["one call, beside the floor"] / med["floor"]
        self.row("command line: 1000 drawings in one call / floor over 1000 files" + bad, r, "<= 2.0",
                 r <= 2.0 and not wrong)
        for n in names:
            os.remove(os.path.join(d, n))
        # Peak memory over very many drawings, named through a directory.
        many = os.path.join(d, "many")
        os.makedirs(many)
        for i in range(self.RSS_FILES):
            sub = os.path.join(many, f"{i // 1000:03d}")
            if i % 1000 == 0:
                os.makedirs(sub)
            with open(os.path.join(sub, f"D{i % 1000:04d}.JWC"), "wb") as f:
                f.write(master_bytes)
        kib = self.headless_rss(cwd=d, argv=[self.jwcolor] + self.MAP_ARGS + ["-r", many])
        ok = self.last_status == 0
        if not ok:
            log(f"  jwcolor -r over {self.RSS_FILES} drawings ended with status {self.last_status}")
        self.row(f"memory: peak RSS, 1e5 small drawings in one call (KiB)" + ("" if ok else " FAILED"), kib,
                 "< 8192", kib < 8192 and ok, "{:.0f}")
        one = getattr(self, "rss_one_drawing", None)
        if one:
            self.row("memory: 1e5 drawings in one call / one small drawing", kib / one, "<= 1.10",
                     kib / one <= 1.10 and ok)
        shutil.rmtree(many, ignore_errors=True)

    # ---- pictures ------------------------------------------------------
    # Records of each kind; the two-panel picture against its floor at each
    # size, on tmpfs and on the build directory's disk.
    PICTURE_SIZES = (50000, 10**6)
    PICTURE_TARGET = 1.3
    # SVG bytes per record of the two-panel picture of 10^5 records before
    # its arcs were drawn in pieces (the picture of 2026-12-21), and the most
    # the pieces may add.
    PICTURE_BYTES_BEFORE = 29.4
    PICTURE_BYTES_TARGET = 1.2

    def picture_dir(self, place, name):
        if place == "tmpfs":
            return self.shm_dir(name)
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        shutil.copyfile(os.path.join(self.source, "examples", "COLOR.DAT"), os.path.join(path, "COLOR.DAT"))
        self.scratch.append(path)
        return path

    def picture(self):
        """The two-panel picture (jwcolor --svg out -m 1:3) of drawings of
        10^5 and 2 x 10^6 records (format-layout arcs, make_drawing
        --arc-angles) against the floor of a picture (picture_floor: map the
        drawing, read every word, write as many bytes as the picture holds
        into a new file and rename it into place), side by side in
        alternating rounds, on tmpfs and on disk. Every picture of every
        round is checked whole: it parses as XML and each panel holds one
        subpath for each record. At 10^5 on tmpfs the one-panel picture and
        --stats are reported too."""
        floor_exe = os.path.join(self.bench_bin, "picture_floor")
        ns = "{http://www.w3.org/2000/svg}"
        href = "{http://www.w3.org/1999/xlink}href"

        def picture_is_whole(text, panels, records):
            try:
                root = ElementTree.fromstring(text)
            except ElementTree.ParseError as e:
                log(f"  the picture is no XML: {e}")
                return False
            by_id = {e.get("id"): e for e in root.iter() if e.get("id")}

            def count(element):
                n = sum(p.get("d", "").count("M") for p in element.iter(ns + "path"))
                return n + sum(count(by_id[u.get(href, "#")[1:]]) for u in element.iter(ns + "use")
                               if u.get(href, "#")[1:] in by_id)

            for panel in panels:
                shapes = sum(count(g) for g in root.iter(ns + "g") if g.get("class") == panel)
                if shapes != records:
                    log(f"  the {panel} panel holds {shapes} shapes, not {records}")
                    return False
            return True

        for place in ("tmpfs", "disk"):
            for each in self.PICTURE_SIZES:
                records = 2 * each
                log(f"picture: {records} records on {place}, two panels against the floor")
                d = self.picture_dir(place, f"picture-{records}")
                subprocess.run([os.path.join(self.build, "tools", "make_drawing"), "--arc-angles", "--lines",
                                str(each), "--arcs", str(each), "--seed", "15", "-o",
                                os.path.join(d, "PLAN.JWC")], check=True)
                svg = os.path.join(d, "out", "PLAN.svg")
                status = {}

                def run(name, argv, d=d, status=status):
                    t = self.spawn_timed(argv, cwd=d)[0]
                    status[name] = self.last_status
                    return t

                lengths = {}
                for name, table in (("svg", []), ("svg two panels", ["-m", "1:3"])):
                    shutil.rmtree(os.path.join(d, "out"), ignore_errors=True)
                    subprocess.run([self.jwcolor, "--svg", "out"] + table + ["PLAN.JWC"], cwd=d, check=True,
                                   stdout=subprocess.DEVNULL)
                    lengths[name] = os.path.getsize(svg)
                os.makedirs(os.path.join(d, "floor"), exist_ok=True)
                small = each == self.PICTURE_SIZES[0] and place == "tmpfs"
                contenders = {
                    "svg two panels": lambda: run("svg two panels",
                                                  [self.jwcolor, "--svg", "out", "-m", "1:3", "PLAN.JWC"]),
                    "floor two panels": lambda: run("floor two panels",
                                                    [floor_exe, "PLAN.JWC", "floor/PLAN.svg",
                                                     str(lengths["svg two panels"])]),
                }
                if small:
                    contenders["svg"] = lambda: run("svg", [self.jwcolor, "--svg", "out", "PLAN.JWC"])
                    contenders["floor"] = lambda: run("floor", [floor_exe, "PLAN.JWC", "floor/PLAN.svg",
                                                                str(lengths["svg"])])
                    contenders["stats"] = lambda: run("stats", [self.jwcolor, "--stats", "PLAN.JWC"])
                sizes = {}

                def prepare(d=d):
                    shutil.rmtree(os.path.join(d, "out"), ignore_errors=True)
                    if os.path.exists(os.path.join(d, "floor", "PLAN.svg")):
                        os.unlink(os.path.join(d, "floor", "PLAN.svg"))

                def check(name, svg=svg, status=status, sizes=sizes, records=records):
                    if status.get(name) != 0:
                        return False
                    if name.startswith("svg"):
                        with open(svg, "rb") as f:
                            text = f.read()
                        sizes[name] = len(text)
                        return picture_is_whole(text, ["before", "after"] if name == "svg two panels"
                                                else ["before"], records)
                    return True

                rounds = max(self.rounds, 5) if each == self.PICTURE_SIZES[0] else max(3, self.rounds // 2)
                medians, wrong = self.side_by_side(contenders, prepare, check, rounds)
                if wrong:
                    log(f"  failed or unfinished: {', '.join(sorted(wrong))}")
                shown = "10^5" if records == 10**5 else "2 x 10^6" if records == 2 * 10**6 else str(records)
                ratio = medians["svg two panels"] / medians["floor two panels"]
                self.row(f"picture: two panels / floor, {shown} records, {place} "
                         f"({medians['svg two panels'] * 1e3:.1f} / {medians['floor two panels'] * 1e3:.1f} ms)",
                         ratio, f"<= {self.PICTURE_TARGET}", ratio <= self.PICTURE_TARGET and not wrong)
                if small:
                    self.row(f"picture: one panel / floor, {shown} records, {place} "
                             f"({medians['svg'] * 1e3:.1f} / {medians['floor'] * 1e3:.1f} ms)",
                             medians["svg"] / medians["floor"])
                    self.row(f"picture: --svg / --stats, {shown} records ({medians['stats'] * 1e3:.1f} ms)",
                             medians["svg"] / medians["stats"])
                    if "svg two panels" in sizes:
                        per_record = sizes["svg two panels"] / records
                        self.row("picture: SVG bytes per record, two panels", per_record, None, None, "{:.1f}")
                        grown = per_record / self.PICTURE_BYTES_BEFORE
                        self.row(f"picture: SVG bytes per record against {self.PICTURE_BYTES_BEFORE} before the "
                                 "arcs in pieces", grown, f"<= {self.PICTURE_BYTES_TARGET}",
                                 grown <= self.PICTURE_BYTES_TARGET)

    def micro(self):
        log("micro-benchmarks")
        exe = os.path.join(self.bench_bin, "micro_bench")
        # The drawings of the byte and pass benchmarks go to tmpfs: on a disk
        # the writeback of the pages written again and again dominates them.
        env = dict(os.environ)
        if os.path.isdir("/dev/shm"):
            env["TMPDIR"] = "/dev/shm"
        out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_repetitions=5",
                              "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.1"],
                             check=True, capture_output=True, text=True, env=env).stdout
        per_record = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("aggregate_name") != "median":
                continue
            name = b["run_name"].removeprefix("BM_").removesuffix("/real_time")
            if "svg_bytes_per_record" in b:
                self.row("micro: picture SVG bytes per record, two panels", b["svg_bytes_per_record"], None, None,
                         "{:.1f}")
            if "items_per_second" in b:
                per_record[name] = 1e9 / b["items_per_second"]
                self.row(f"micro: {name} (ns per record, median)", 1e9 / b["items_per_second"],
                         None, None, "{:.1f}")
                continue
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b.get("time_unit", "ns")]
            self.row(f"micro: {name} (ns per call, median)", b["real_time"] * scale, None, None, "{:.1f}")
        if "jww_read_and_plan_per_record" in per_record and "jww_read_every_word_per_record" in per_record:
            self.row("micro: .jww reading and plan / reading every word of its bytes, per record",
                     per_record["jww_read_and_plan_per_record"] / per_record["jww_read_every_word_per_record"])
        if "picture_per_record" in per_record and "picture_read_drawing_per_record" in per_record:
            self.row("micro: picture / raw read of the drawing's bytes, per record",
                     per_record["picture_per_record"] / per_record["picture_read_drawing_per_record"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", "5")))
    ap.add_argument("--work", default=None)
    ap.add_argument("--only", default="floor,durable,groups,jww,archive,start_up,throughput,terminal,memory,picture,micro")
    a = ap.parse_args()
    work = a.work or os.path.join(os.path.abspath(a.build), "bench-work")
    b = Bench(a.build, work, a.rounds)
    b.prepare()
    try:
        for part in a.only.split(","):
            # What the part before left to the host (the disk's writeback of
            # the drawings it removed, memory it gave back) is done before
            # the next part is timed.
            os.sync()
            time.sleep(1)
            getattr(b, part)()
    finally:
        for d in set(b.scratch):
            shutil.rmtree(d, ignore_errors=True)
    print(f"jwcolor benchmarks, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
          f"{a.rounds} rounds, drawing {b.big_size} bytes")
    b.print_table()


if __name__ == "__main__":
    main()
