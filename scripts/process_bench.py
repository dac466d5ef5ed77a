#!/usr/bin/env python3
"""The Updater as a whole process against its physical peer, two `cp -r` of the same staged tree
onto the same disk (the run copies the staged files twice: to the mirror and into the application
folder), pairs taken in turn in one run, medians of each; then the system calls of one copied file
(strace), where the start-up of a small update goes, and the peak memory as the file count grows.

  process_bench.py --updater [NAME=]BIN [--updater [NAME=]BIN ...] [--demo-device BIN]
                   [--pairs N] [--work DIR] [--only NAME ...] [--max-syscalls N] [--no-stacks]

Several --updater programs (a build before and after a change, say before=... after=...) are
measured side by side, each pair running all of them and the two cp in turn. CPU is what the kernel counts for each child
process (user + system), wall the time around it. --demo-device builds the demo device, whose
progress pictures and sound cues every device here gets, as on the car; without it the devices
have none. The host's own settings hold (DISPLAY, SDL_AUDIODRIVER): set them as the run should see
them. Exits 1 when a run fails (an Updater that does not exit 0, a cp that fails, a tree that
differs after the run, strace missing for the system-call count), never with made-up figures;
--max-syscalls makes the system-call count a check (ctest runs it so), failing above the bound.
"""
import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KIB = 1024
MIB = 1024 * 1024

# The calls of the copy loop (CopyFilesFolder2Folder) that a system call can come from, innermost
# first; the log line (fopen, fwrite, fclose) counts as one.
SETTLE_SECONDS = 3

LOOP_CALLS = ["CopyFileW", "SetFileAttributesW", "GetFileAttributesW", "CreateDirectoryW",
              "FindFirstFileW", "FindNextFileW", "FindClose", "WriteUpdateLog"]


class Failure(Exception):
    pass


class Device:
    """A device root: a staged update of `files` files of `size` bytes, the application folder
    (with pictures and sounds when given), the mirror's card and the log folder."""

    def __init__(self, root, files, size, media):
        self.root = root
        self.files = files
        shutil.rmtree(root, ignore_errors=True)
        for folder in (self.staged, self.app, self.log, os.path.join(root, "SDMMC")):
            os.makedirs(folder)
        for name, source in media.items():
            shutil.copytree(source, os.path.join(self.app, name))
        block = bytes((i * 131 + 7) & 0xFF for i in range(min(size, MIB)))
        for i in range(files):
            with open(os.path.join(self.staged, self.name(i)), "wb") as out:
                left = size
                while left > 0:
                    out.write(block[:min(left, len(block))])
                    left -= len(block)

    staged = property(lambda self: os.path.join(self.root, "ResidentFlash", "Update"))
    app = property(lambda self: os.path.join(self.root, "ResidentFlash", "Kestrova"))
    mirror = property(lambda self: os.path.join(self.root, "SDMMC", "AirUpdate"))
    log = property(lambda self: os.path.join(self.root, "ResidentFlash", "Log"))

    @staticmethod
    def name(i):
        return "file%d.dll" % i

    def prepare(self, overwriting):
        """The destinations as a run finds them: holding the staged files, or without them."""
        for folder in (self.mirror, self.app):
            if overwriting:
                os.makedirs(folder, exist_ok=True)
                for i in range(self.files):
                    target = os.path.join(folder, self.name(i))
                    if not os.path.exists(target):
                        shutil.copyfile(os.path.join(self.staged, self.name(i)), target)
            else:
                if folder == self.mirror:
                    shutil.rmtree(folder, ignore_errors=True)
                else:
                    for i in range(self.files):
                        try:
                            os.unlink(os.path.join(folder, self.name(i)))
                        except FileNotFoundError:
                            pass
        for entry in os.listdir(self.log):
            os.unlink(os.path.join(self.log, entry))
        os.sync()  # what the last run wrote is on the disk before the next one starts

    def check(self, who):
        for folder in (self.mirror, self.app):
            for i in range(self.files):
                path = os.path.join(folder, self.name(i))
                if os.path.getsize(path) != os.path.getsize(os.path.join(self.staged,
                                                                         self.name(i))):
                    raise Failure("%s left %s incomplete" % (who, path))


def run_child(argv, env=None):
    """(CPU seconds, wall seconds) of one process; raises if it fails."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise Failure("%s exited with %d: %s" % (argv[0], proc.returncode, err.strip()[-300:]))
    return usage.ru_utime + usage.ru_stime, wall


def updater_env(device):
    env = dict(os.environ)
    env["CE_ROOT"] = device.root
    return env


def run_updater(binary, device):
    return run_child([binary], updater_env(device))


def run_two_cp(device):
    cpu = wall = 0.0
    for folder in (device.mirror, device.app):
        # Into the folder when it is there, as the Updater copies into it; else made by cp.
        if os.path.isdir(folder):
            argv = ["cp", "-r", device.staged + "/.", folder]
        else:
            argv = ["cp", "-r", device.staged, folder]
        c, w = run_child(argv)
        cpu, wall = cpu + c, wall + w
    return cpu, wall


def median(values):
    return statistics.median(values) if values else float("nan")


def measure_case(device, overwriting, updaters, pairs):
    """Medians of each contender over `pairs` pairs: {name: (cpu, wall)}."""
    samples = collections.defaultdict(list)
    for _ in range(pairs):
        for name, binary in updaters:
            device.prepare(overwriting)
            samples[name].append(run_updater(binary, device))
            device.check(name)
        device.prepare(overwriting)
        samples["cp"].append(run_two_cp(device))
        device.check("cp -r")
    result = {}
    for name, values in samples.items():
        result[name] = (median([v[0] for v in values]), median([v[1] for v in values]))
    return result


def print_case(label, result):
    cp_cpu, cp_wall = result["cp"]
    print("%-40s %10s %10s %8s %8s" % (label, "CPU ms", "wall ms", "CPU/cp", "wall/cp"))
    for name in [k for k in result if k != "cp"] + ["cp"]:
        cpu, wall = result[name]
        print("  %-38s %10.1f %10.1f %8.2f %8.2f" %
              ("Updater " + name if name != "cp" else "two cp -r", cpu * 1e3, wall * 1e3,
               cpu / cp_cpu, wall / cp_wall))


def strace_counts(binary, device, stacks):
    """System calls of one run: {call of the loop or 'other': count} with stacks, else
    {'total': count}."""
    if not shutil.which("strace"):
        raise Failure("strace is missing (scripts/deps.sh strace installs it)")
    out = tempfile.mktemp(prefix="strace-", dir=device.root + "/..")
    argv = ["strace", "-f", "-o", out] + (["-k"] if stacks else ["-c"]) + [binary]
    proc = subprocess.run(argv, env=updater_env(device), stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise Failure("strace of the Updater failed: " + proc.stderr.decode()[-300:])
    with open(out, errors="replace") as f:
        text = f.read()
    os.unlink(out)
    if not stacks:
        m = re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)\s+(?:\d+\s+)?total$", text, re.M)
        if not m:
            raise Failure("no total in strace's summary")
        return {"total": int(m.group(1))}
    counts = collections.Counter()
    call_re = re.compile(r"\((?:ce::)?(" + "|".join(LOOP_CALLS) + r")\(")
    current = None
    for line in text.splitlines():
        if line.startswith(" > "):
            if current is not None and current == "other":
                m = call_re.search(line)
                if m:
                    current = m.group(1)
            continue
        if current is not None:
            counts[current] += 1
            current = None
        # A completed call: its stack follows; an unfinished one is counted when it resumes.
        if re.match(r"^\d+ ", line) and not line.endswith("<unfinished ...>") \
                and " = " in line:
            current = "other"
    if current is not None:
        counts[current] += 1
    return counts


def syscalls(binary, work, media, files, by_call=True):
    """System calls per copied file of a run of `files` files (each copied twice), overwriting:
    the whole run's count above an empty update's, and the same by the loop's calls (when
    `by_call`; else an empty breakdown)."""
    empty = Device(os.path.join(work, "sc0"), 0, 4 * KIB, media)
    full = Device(os.path.join(work, "sc%d" % files), files, 4 * KIB, media)
    copies = 2 * files
    for d in (empty, full):
        d.prepare(True)
        run_updater(binary, d)  # the destinations as a later run finds them
        d.prepare(True)
    # The staged files as a device holds them: written a while before the run, not just now
    # (the attributes of a file changed within the last seconds are read again at every call).
    time.sleep(max(0.0, SETTLE_SECONDS - (time.time() - os.stat(full.staged).st_mtime)))
    total = (strace_counts(binary, full, False)["total"] -
             strace_counts(binary, empty, False)["total"]) / copies
    per_call = {}
    if by_call:
        full.prepare(True)
        empty.prepare(True)
        counts = strace_counts(binary, full, True)
        base = strace_counts(binary, empty, True)
        per_call = {k: (counts.get(k, 0) - base.get(k, 0)) / copies for k in LOOP_CALLS}
    for d in (empty, full):
        shutil.rmtree(d.root)
    return total, per_call


def startup(binaries, work, media, pairs):
    """CPU of a 10-file update beside the same update without pictures, without sound cues,
    without both, the process that only starts (no CE_ROOT: exit 2 before the program runs)
    and with SDL's silent audio driver: {binary: {variant: cpu}}."""
    variants = collections.OrderedDict()
    variants["10-file update"] = (media, {})
    variants["  without the pictures"] = ({k: v for k, v in media.items() if k != "image"}, {})
    variants["  without the sound cues"] = ({k: v for k, v in media.items() if k != "sound"}, {})
    variants["  without either"] = ({}, {})
    variants["  with SDL_AUDIODRIVER=dummy"] = (media, {"SDL_AUDIODRIVER": "dummy"})
    start_only = "  process start only (no CE_ROOT, exit 2)"
    devices = {v: Device(os.path.join(work, "st%d" % i), 10, 4 * KIB, m)
               for i, (v, (m, _)) in enumerate(variants.items())}
    samples = collections.defaultdict(list)
    for _ in range(pairs * 2):
        for name, binary in binaries:
            for v, (_, extra) in variants.items():
                d = devices[v]
                d.prepare(True)
                env = updater_env(d)
                env.update(extra)
                samples[(name, v)].append(run_child([binary], env)[0])
            env = dict(os.environ)
            env.pop("CE_ROOT", None)
            p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(p.pid, 0)
            if os.waitstatus_to_exitcode(status) != 2:
                raise Failure("%s without CE_ROOT did not exit 2" % binary)
            samples[(name, start_only)].append(usage.ru_utime + usage.ru_stime)
        d = devices["10-file update"]
        d.prepare(True)
        samples[("two cp -r", "10-file update")].append(run_two_cp(d)[0])
    for d in devices.values():
        shutil.rmtree(d.root)
    table = {name: collections.OrderedDict((v, median(samples[(name, v)]))
                                           for v in list(variants) + [start_only])
             for name, _ in binaries}
    table["two cp -r"] = {"10-file update": median(samples[("two cp -r", "10-file update")])}
    return table


def peak_resident(binary, device):
    """The peak resident memory (KiB) of one run. Through GNU time, a small process that forks
    it: a child started straight from here would count this process's own pages, which the
    kernel charges to a child at its exec."""
    with tempfile.NamedTemporaryFile(mode="r", dir=device.root + "/..") as out:
        run_child(["/usr/bin/time", "-f", "%M", "-o", out.name, binary], updater_env(device))
        return int(out.read().split()[-1])


def peak_memory(binaries, work, media, counts, pairs):
    """Peak resident memory (KiB) of a run with a fresh destination, by file count."""
    if not os.access("/usr/bin/time", os.X_OK):
        raise Failure("GNU time is missing (scripts/deps.sh installs it)")
    result = {}
    for n in counts:
        d = Device(os.path.join(work, "mem%d" % n), n, 4 * KIB, media)
        for name, binary in binaries:
            peaks = []
            for _ in range(max(1, pairs // 2)):
                d.prepare(False)
                peaks.append(peak_resident(binary, d))
            result[(name, n)] = median(peaks)
        shutil.rmtree(d.root)
    return result


def demo_media(demo_device, work):
    root = os.path.join(work, "demo")
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run([demo_device, root, "/bin/true"], check=True, stdout=subprocess.DEVNULL)
    app = os.path.join(root, "ResidentFlash", "Kestrova")
    return {"image": os.path.join(app, "image"), "sound": os.path.join(app, "sound")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--updater", action="append", required=True)
    parser.add_argument("--demo-device")
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--work", default=None)
    parser.add_argument("--only", action="append",
                        choices=["small", "fresh", "large", "ten", "syscalls", "startup",
                                 "memory"])
    parser.add_argument("--max-syscalls", type=float, default=None,
                        help="fail when a copied file costs more system calls than this")
    parser.add_argument("--no-stacks", action="store_true",
                        help="count the system calls without their breakdown by call")
    args = parser.parse_args()
    binaries = []
    for given in args.updater:
        name, _, path = given.rpartition("=")
        binaries.append((name or path, os.path.abspath(path)))
    only = set(args.only or ["small", "fresh", "large", "ten", "syscalls", "startup", "memory"])
    work = args.work or tempfile.mkdtemp(prefix="ce-process-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        media = demo_media(args.demo_device, work) if args.demo_device else {}
        print("devices in %s; pictures and sounds: %s; DISPLAY=%s SDL_AUDIODRIVER=%s; %d pairs"
              % (work, "yes" if media else "none", os.environ.get("DISPLAY", "(unset)"),
                 os.environ.get("SDL_AUDIODRIVER", "(unset)"), args.pairs))
        cases = [("small", "2,000 x 4 KiB, overwriting", 2000, 4 * KIB, True),
                 ("fresh", "2,000 x 4 KiB, fresh destination", 2000, 4 * KIB, False),
                 ("large", "8 x 64 MiB, overwriting", 8, 64 * MIB, True),
                 ("ten", "10 x 4 KiB, overwriting", 10, 4 * KIB, True)]
        for key, label, files, size, overwriting in cases:
            if key not in only:
                continue
            device = Device(os.path.join(work, key), files, size, media)
            print_case(label, measure_case(device, overwriting, binaries, args.pairs))
            shutil.rmtree(device.root)
            sys.stdout.flush()
        if "syscalls" in only:
            print("system calls per copied file, 200 x 4 KiB overwriting (strace -f; the run's "
                  "calls above an empty update's, over 400 copies)")
            for name, binary in binaries:
                total, per_call = syscalls(binary, work, media, 200, not args.no_stacks)
                print("  Updater %-42s %6.1f" % (name, total))
                if args.max_syscalls is not None and total > args.max_syscalls:
                    raise Failure("Updater %s makes %.1f system calls per copied file, above %g"
                                  % (name, total, args.max_syscalls))
                for call in LOOP_CALLS:
                    if per_call.get(call):
                        print("    %-48s %6.1f" % (call, per_call[call]))
            sys.stdout.flush()
        if "startup" in only:
            print("start-up: CPU ms of a 10-file update and of the same without each part "
                  "(medians of %d)" % (args.pairs * 2))
            table = startup(binaries, work, media, args.pairs)
            for name, rows in table.items():
                print("  " + ("Updater " + name if name != "two cp -r" else name))
                for variant, cpu in rows.items():
                    print("    %-46s %8.1f" % (variant, cpu * 1e3))
            sys.stdout.flush()
        if "memory" in only:
            print("peak resident memory, fresh destination (KiB)")
            counts = [100, 10000]
            peaks = peak_memory(binaries, work, media, counts, args.pairs)
            for name, _ in binaries:
                row = [peaks[(name, n)] for n in counts]
                print("  Updater %-42s %s  growth %+d KiB" % (
                    name, "  ".join("%d files: %d" % (n, p) for n, p in zip(counts, row)),
                    row[-1] - row[0]))
    except Failure as e:
        print("process_bench: " + str(e), file=sys.stderr)
        return 1
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
