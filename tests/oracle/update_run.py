#!/usr/bin/env python3
"""The update run, done by our Linux build and by the Win32 build under Wine on the same trees:
the log bytes (time stamps masked), the debug output and the resulting trees (content,
read-only bit, modification time) must agree, but for the differences that ACCEPTED lists.

  update_run.py --build <linux-builddir> --work <dir>
      both sides run our Linux build: a check of the comparison itself
  update_run.py --build <linux-builddir> --work <dir> --win32 <dir with Updater.exe, sibling.exe>
                --wine-work <dir> --wine-user <user> [--wine-env NAME=VALUE]...
      the other side runs the Win32 build under Wine as that user, in <wine-work>, whose prefix
      oracle.sh has made
  update_run.py --build <linux-builddir> --lay <tree> <dir>
      lays one of the trees (demo, edges) in <dir>, with its fixed times, and runs nothing (the
      tests that compare the device's stores run on the same trees)
"""
import argparse
import difflib
import hashlib
import os
import pwd
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import zlib

# Each accepted difference: a pattern searched in the difference's description ("<tree> log line
# N: ours '...' / win32 '...'", the same for "debug line", or "<tree> tree <path>: ours <state> /
# win32 <state>") and why the device differs from the desktop Windows that answered. Nothing
# else may differ.
TRIMMED = ("CE keeps a name's trailing dots and spaces as written (MKDIR(...newdir.) makes "
           "'newdir.', RM(...extra.dll ) finds no 'extra.dll '); desktop Windows drops them")
ACCEPTED = [
    (r"^edges tree ResidentFlash/Kestrova/newdir\.?/: ", TRIMMED),
    (r"^edges (tree ResidentFlash/Kestrova/extra\.dll: |(log|debug) line \d+: .*\\\\extra\.dll )",
     TRIMMED),
]

WINDOW_TIMEOUT = 60  # s: how long a run may take to end
STARTED_TIMEOUT = 20  # s: how long the programs that a run started may take to note their start
TITLES = ["Ombrelatch", "Kestrova", "Ferrowind", "--stay Lindquarrel", "Caskiver", "Navi Helper"]
# Laid files carry fixed times from here on (in whole minutes); a file the run writes afresh
# reads as "written by the run", one it copies keeps its source's time.
LAID_TIME = 1700000000


def cp949(text):
    return text.encode("cp949")


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


# The programs the run starts: scripts that write a fixed line into the device (a script that
# is no PE file runs as a host program under Wine too; both sides set CE_ROOT for it).
def stand_in(name):
    return ('#!/bin/sh\necho "%s ran" >> "$CE_ROOT/ResidentFlash/Kestrova/started.log"\n' % name)


def lay_demo(root, build):
    """The demo device, with stand-ins that both sides can run."""
    subprocess.run([os.path.join(build, "bin", "demo_device"), root, "/nonexistent/sibling"],
                   check=True)
    app = os.path.join(root, "ResidentFlash", "Kestrova")
    write(os.path.join(app, "Kestrova.exe"), stand_in("Kestrova"), 0o755)
    write(os.path.join(root, "ResidentFlash", "Update", "postinstall.exe"),
          stand_in("postinstall"), 0o755)


def lay_edges(root, build):
    """Read-only files in the way of CP, of the copy and of RM; Korean names, one of them outside
    KS X 1001; a name that code page 949 cannot hold; sub-folders; CP moves; a missing gauge
    picture; the debug mirror on; names that sort differently by bytes and by letters; names
    with a trailing dot or space in the patch list."""
    lay_demo(root, build)
    app = os.path.join(root, "ResidentFlash", "Kestrova")
    staging = os.path.join(root, "ResidentFlash", "Update")
    shutil.rmtree(staging)
    os.remove(os.path.join(app, "image", "update_gage_02.jpg"))
    write(os.path.join(app, "RetailMsg"), "")
    ro = 0o444
    write(os.path.join(app, "locked.dll"), "installed, read-only\n", ro)
    write(os.path.join(app, "settings.ini"), "volume=7\r\n", ro)
    write(os.path.join(app, "readonly.dll"), "to be removed, read-only\n", ro)
    write(os.path.join(app, "old", "ro.bin"), "read-only in a folder to remove\n", ro)
    write(os.path.join(app, "old", "Keep", "k.bin"), "a folder keeps its folder\n")
    write(os.path.join(app, "Mixed.DLL"), "old mixed\n")
    write(os.path.join(app, "extra.dll"), "named with a trailing space in the list\n")

    write(os.path.join(staging, "settings.ini"), "volume=5\r\n")
    write(os.path.join(staging, "staged_ro.dll"), "staged read-only\n", ro)
    write(os.path.join(staging, "locked.dll"), "new locked\n")
    write(os.path.join(staging, "B.dll"), "B\n")
    write(os.path.join(staging, "a.dll"), "a\n")
    write(os.path.join(staging, "mixed.dll"), "new mixed\n")
    write(os.path.join(staging, "_under.dll"), "_\n")
    write(os.path.join(staging, "한글.dll"), "Korean name\n")
    write(os.path.join(staging, "똠방각하.txt"), cp949("KS X 1001 밖의 한글 이름\r\n"))
    write(os.path.join(staging, "Ā-macron.dll"), "not in code page 949\n")
    write(os.path.join(staging, "sub", "inner.dll"), "from a sub-folder\n")
    write(os.path.join(staging, "sub", "deeper", "deep.dll"), "deeper\n")
    write(os.path.join(staging, "patch_list.txt"), cp949(
        "# 경계 사례\r\n"
        "KILL(Navi Helper)\r\n"
        "MKDIR(\\ResidentFlash\\Kestrova\\sub)\r\n"
        "MKDIR(/ResidentFlash/Kestrova/sub/deeper)\r\n"
        "MKDIR(\\ResidentFlash\\Kestrova\\새 폴더)\r\n"
        "MKDIR(\\ResidentFlash\\Kestrova\\image)\r\n"
        "CP(sub\\inner.dll)(\\ResidentFlash\\Kestrova)\r\n"
        "CP(sub/deeper/deep.dll)(\\ResidentFlash\\Kestrova)\r\n"
        "CP(한글.dll)(\\ResidentFlash\\Kestrova\\새 폴더)\r\n"
        "CP(locked.dll)(\\ResidentFlash\\Kestrova)\r\n"
        "CP(missing.dll)(\\ResidentFlash\\Kestrova)\r\n"
        "RM(\\ResidentFlash\\Kestrova\\readonly.dll)\r\n"
        "RM(\\ResidentFlash\\Kestrova\\gone.dll)\r\n"
        "MKDIR(\\ResidentFlash\\Kestrova\\newdir.)\r\n"
        "RM(\\ResidentFlash\\Kestrova\\extra.dll )\r\n"
        "RMDIR(\\ResidentFlash\\Kestrova\\old)\r\n"
        "SLEEP(100)\r\n"
        "RUN(\\ResidentFlash\\Kestrova\\Kestrova.exe)\r\n"
        "WAITREBOOT(100)\r\n"))


TREES = [("demo", lay_demo, TITLES), ("edges", lay_edges, ["Ombrelatch", "--stay Caskiver"])]


def fix_times(root):
    """Every laid file gets a fixed time of its own, from its path, so that a copy's time shows
    whose it is."""
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            t = LAID_TIME + 60 * (zlib.crc32(os.path.relpath(p, root).encode()) % 100000)
            os.utime(p, (t, t), follow_symlinks=False)


class Linux:
    """Our build on Linux, with the headless display (the device's programs reach each other's
    windows through it as through X11)."""

    def __init__(self, name, build, work):
        self.name, self.build, self.work = name, build, work

    def root(self, tree):
        return os.path.join(self.work, self.name, tree)

    def prepare(self, tree):
        pass

    def finish(self, tree):
        pass

    def env(self, tree):
        env = dict(os.environ, CE_ROOT=self.root(tree), CE_DISPLAY="headless",
                   CE_DEBUG_OUT=self.debug_file(tree), SDL_AUDIODRIVER="dummy")
        env.pop("CE_TRACE", None)
        env.pop("CE_FRAMES", None)
        return env

    def debug_file(self, tree):
        return os.path.join(self.work, self.name, tree + "-debug.txt")

    def sibling(self, tree, title):
        return self.popen(tree, [os.path.join(self.build, "bin", "sibling")] + title.split(" ", 1))

    def updater(self, tree, output):
        return self.popen(tree, [os.path.join(self.build, "bin", "Updater")], output)

    def popen(self, tree, argv, output=subprocess.PIPE):
        return subprocess.Popen(argv, env=self.env(tree), cwd=self.root(tree),
                                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)


class Wine(Linux):
    """The Win32 build under Wine, as an unprivileged user (as root Wine would overwrite
    read-only files) in the prefix that scripts/wine-env.sh made, whose null display driver
    serves the windows; the tree is a drive of its own and the program starts in its root."""

    def __init__(self, name, work, user, wine_env):
        super().__init__(name, None, work)
        self.user, self.wine_env = user, wine_env
        prefix = dict(e.split("=", 1) for e in wine_env)["WINEPREFIX"]
        self.dosdevices = os.path.join(prefix, "dosdevices")
        self.drives = {}

    def prepare(self, tree):
        root = self.root(tree)
        pw = pwd.getpwnam(self.user)
        for d, dirs, files in os.walk(os.path.join(self.work, self.name)):
            for n in [d] + [os.path.join(d, f) for f in dirs + files]:
                os.chown(n, pw.pw_uid, pw.pw_gid, follow_symlinks=False)
        drive = "rstuvw"[len(self.drives)] + ":"
        link = os.path.join(self.dosdevices, drive)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(root, link)
        self.drives[tree] = drive

    def finish(self, tree):
        # Ends what Wine still runs (the stand-in that stayed), so the next tree starts afresh.
        subprocess.run(self.as_user(tree) + ["wineserver", "-k"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def as_user(self, tree):
        return ["runuser", "-u", self.user, "--", "env", "-u", "DISPLAY"] + self.env_list(tree)

    def env_list(self, tree):
        debug = "Z:" + self.debug_file(tree).replace("/", "\\")
        return self.wine_env + ["CE_ROOT=" + self.root(tree), "CE_DEBUG_OUT=" + debug]

    def sibling(self, tree, title):
        return self.wine(tree, ["sibling.exe"] + title.split(" ", 1))

    def updater(self, tree, output):
        return self.wine(tree, ["Updater.exe"], output)

    def wine(self, tree, argv, output=subprocess.PIPE):
        # Started in the tree's root, Wine's current folder is the root of the tree's drive, so
        # that \ResidentFlash lands there.
        exe = os.path.join(self.work, "bin", argv[0])
        cmd = self.as_user(tree) + ["wine", exe] + argv[1:]
        return subprocess.Popen(cmd, cwd=self.root(tree), stdin=subprocess.DEVNULL,
                                stdout=output, stderr=subprocess.STDOUT)


class Run:
    """One side's run on one tree: stand-in windows up, the Updater to its end, the programs it
    started done, then the stand-ins that stayed ended."""

    def __init__(self, side, tree, titles):
        self.side, self.tree, self.titles = side, tree, titles
        self.error = None
        self.output = []

    def __call__(self):
        try:
            self.run()
        except Exception as e:  # reported by the caller, the other side goes on
            self.error = f"{self.side.name}: {e}"

    def run(self):
        side, tree = self.side, self.tree
        siblings = [side.sibling(tree, t) for t in self.titles]
        try:
            for p, t in zip(siblings, self.titles):
                self.wait_for_line(p, "window shown", t)
            # Its output goes to a file: the programs it starts inherit it and may outlive it.
            with open(side.root(tree) + "-output.txt", "wb") as out:
                updater = side.updater(tree, out)
            updater.wait(timeout=WINDOW_TIMEOUT)
            expected = self.started_lines()
            log = os.path.join(side.root(tree), "ResidentFlash", "Kestrova", "started.log")
            deadline = time.monotonic() + STARTED_TIMEOUT
            while self.count_lines(log) < expected and time.monotonic() < deadline:
                time.sleep(0.05)  # the started programs are not ours to wait for
        finally:
            side.finish(tree)
            for p in siblings:
                if p.poll() is None:
                    p.kill()  # a device program ignores the host's gentler signals
                p.wait()

    def wait_for_line(self, process, text, title):
        # Reads the stand-in's output until its window is up; a reader thread keeps its pipe
        # drained from then on.
        lines = queue.Queue()

        def read():
            for line in process.stdout:
                lines.put(line.decode(errors="replace"))
            lines.put(None)

        threading.Thread(target=read, daemon=True).start()
        while True:
            try:
                line = lines.get(timeout=WINDOW_TIMEOUT)
            except queue.Empty:
                raise RuntimeError(f"stand-in {title!r} showed no window") from None
            if line is None:
                raise RuntimeError(f"stand-in {title!r} ended before its window showed")
            self.output.append(line)
            if text in line:
                return

    def started_lines(self):
        # Each RUN of a stand-in script adds a line; the Updater's own RUN of Kestrova.exe one more.
        patch = os.path.join(self.side.root(self.tree), "SDMMC", "AirUpdate", "patch_list.txt")
        runs = 0
        if os.path.exists(patch):
            with open(patch, "rb") as f:
                runs = sum(1 for line in f if line.startswith(b"RUN"))
        return runs + 1

    @staticmethod
    def count_lines(path):
        try:
            with open(path, "rb") as f:
                return f.read().count(b"\n")
        except FileNotFoundError:
            return 0


STAMP = re.compile(rb"(?m)^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[Updater\]")
STAMP_TEXT = re.compile(r"(?m)^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[Updater\]")
LOG_NAME = re.compile(r"^updater-\d{10}\.log$")


def log_lines(root):
    """The log files' bytes in the order of their hours, time stamps masked, as lines (a run
    that crosses an hour continues in the next hour's file)."""
    folder = os.path.join(root, "ResidentFlash", "Log")
    data = b""
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    for n in names:
        with open(os.path.join(folder, n), "rb") as f:
            data += f.read()
    lines = [f"log file name {'ok' if LOG_NAME.match(n) else repr(n)}" for n in names[:1]]
    masked = STAMP.sub(b"YYYY/MM/DD hh:mm:ss [Updater]", data)
    return lines + [l.decode("cp949", errors="backslashreplace") for l in masked.split(b"\n")]


def debug_lines(path):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", errors="backslashreplace")
    except FileNotFoundError:
        return ["(no debug output)"]
    return STAMP_TEXT.sub("YYYY/MM/DD hh:mm:ss [Updater]", text).split("\n")


def tree_state(root, run_start):
    """Each entry of the tree but the log: folder, or file with its content, read-only bit and
    time (the laid time it kept, or that the run wrote it)."""
    state = {}
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        if rel == os.path.join("ResidentFlash", "Log"):
            continue
        for n in dirs:
            state[os.path.normpath(os.path.join(rel, n)) + "/"] = "folder"
        for n in files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            with open(p, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()[:16]
            ro = "read-only" if not st.st_mode & 0o200 else "writable"
            if st.st_mtime < run_start:
                when = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(st.st_mtime))
            else:
                when = "written by the run"
            state[os.path.normpath(os.path.join(rel, n))] = \
                f"{st.st_size} bytes {digest} {ro} {when}"
    return state


class Tally:
    def __init__(self):
        self.compared = self.agreeing = self.accepted = 0
        self.unexplained = []
        self.reasons = set()

    def same(self, n=1):
        self.compared += n
        self.agreeing += n

    def differs(self, text):
        self.compared += 1
        reason = next((r for p, r in ACCEPTED if re.search(p, text)), None)
        if reason:
            self.accepted += 1
            self.reasons.add(reason)
        else:
            self.unexplained.append(text)

    def lines(self, what, ours, theirs):
        """Line lists aligned as diff does, so one extra line is one difference, not a cascade."""
        m = difflib.SequenceMatcher(None, ours, theirs, autojunk=False)
        for op, a0, a1, b0, b1 in m.get_opcodes():
            if op == "equal":
                self.same(a1 - a0)
                continue
            a, b = ours[a0:a1], theirs[b0:b1]
            for i in range(max(len(a), len(b))):
                x = a[i] if i < len(a) else None
                y = b[i] if i < len(b) else None
                self.differs(f"{what} line {a0 + i + 1}: ours {x!r} / win32 {y!r}")

    def trees(self, what, ours, theirs):
        for key in sorted(set(ours) | set(theirs)):
            a, b = ours.get(key), theirs.get(key)
            if a == b:
                self.same()
            else:
                self.differs(f"{what} {key}: ours {a or 'absent'} / win32 {b or 'absent'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--lay", nargs=2, metavar=("TREE", "DIR"))
    ap.add_argument("--work")
    ap.add_argument("--win32")
    ap.add_argument("--wine-work")
    ap.add_argument("--wine-user")
    ap.add_argument("--wine-env", action="append", default=[])
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if args.lay:
        name, folder = args.lay
        lays = {tree: lay for tree, lay, _ in TREES}
        if name not in lays:
            ap.error(f"--lay: no tree {name!r} (one of {', '.join(lays)})")
        lays[name](folder, build)
        fix_times(folder)
        return 0
    if not args.work:
        ap.error("--work is required")
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    ours = Linux("ours", build, work)
    if args.win32:
        wine_work = os.path.abspath(args.wine_work)
        os.makedirs(os.path.join(wine_work, "bin"), exist_ok=True)
        for exe in ("Updater.exe", "sibling.exe"):
            shutil.copy(os.path.join(args.win32, exe), os.path.join(wine_work, "bin", exe))
        theirs = Wine("win32", wine_work, args.wine_user, args.wine_env)
        label = "Win32 under Wine"
    else:
        theirs = Linux("win32", build, work)
        label = "our Linux build on both sides"
    print(f"oracle: the update run, {label}")

    tally = Tally()
    failed = False
    for tree, lay, titles in TREES:
        for side in (ours, theirs):
            lay(side.root(tree), build)
            fix_times(side.root(tree))
        for side in (ours, theirs):
            side.prepare(tree)
        run_start = time.time()
        runs = [Run(ours, tree, titles), Run(theirs, tree, titles)]
        threads = [threading.Thread(target=r) for r in runs]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"oracle: {tree}: both runs done in {time.monotonic() - started:.1f} s")
        for r in runs:
            # Two runs that both broke off early could agree: each must reach its end.
            ended = any("Updater End" in l for l in log_lines(r.side.root(tree)))
            if not r.error and not ended:
                r.error = f"{r.side.name}: the log has no end banner: the run broke off"
            if r.error:
                print(f"oracle: {tree}: {r.error}\n" + "".join(r.output), file=sys.stderr)
                failed = True
        tally.lines(f"{tree} log", log_lines(ours.root(tree)), log_lines(theirs.root(tree)))
        tally.lines(f"{tree} debug", debug_lines(ours.debug_file(tree)),
                    debug_lines(theirs.debug_file(tree)))
        tally.trees(f"{tree} tree", tree_state(ours.root(tree), run_start),
                    tree_state(theirs.root(tree), run_start))

    for text in tally.unexplained[:60]:
        print("differs: " + text)
    print(f"oracle: update run: {tally.compared} items compared (log and debug lines, tree "
          f"entries), {tally.agreeing} agree, {tally.accepted} listed as CE differences, "
          f"{len(tally.unexplained)} unexplained")
    for reason in sorted(tally.reasons):
        print(f"  CE difference: {reason}")
    return 1 if failed or tally.unexplained else 0


if __name__ == "__main__":
    sys.exit(main())
