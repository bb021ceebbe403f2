#!/usr/bin/env python3
"""A fault at every system call of the output path, in every operation of the five programs.

For each operation, a plain run into an earlier output (mode 0640, an ACL and a user attribute
where the file system takes them, owned by user 65534 when run as root) is traced with strace,
and the calls of the output path are numbered per process: opening, writing, owner, mode and
attribute changes, renames, links and removals, closing, locks, truncation, folders made, and
the start of vesk's coder. At each of them in turn the run is repeated with strace injecting an
error there (ENOSPC for writes, EPERM for fchown, EIO elsewhere) and, in separate runs, a signal
(SIGINT, SIGTERM, SIGQUIT, SIGPIPE, and a SIGINT followed by a second one at the first unlinkat,
which is the handler's own in a run that removes nothing before).

After each run: a run that ends with status 0 has put the new output in place whole, with rights
no wider than the earlier file's; any other run has left the earlier output byte for byte as it
was, with its owner, mode and attributes, unless the fault came after the output was renamed
into place, when the new output is whole. No temporary `.<program>-XXXXXX` and no work folder is
left, nothing new is left beside the output, and the inputs are as they were.

Without strace, or without ptrace here, every operation is reported as skipped (and ctest shows
the test as skipped).

    python3 tests/output_sweep.py --bin build/release/bin [--only "vesk -d"]
"""

import argparse
import concurrent.futures
import itertools
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import output_rules as rules  # noqa: E402

# The calls of the output path, and the error each is given.
CALLS = {
    "open": "EIO", "openat": "EIO", "write": "ENOSPC", "fchown": "EPERM", "fchmod": "EIO", "fsetxattr": "EIO",
    "rename": "EIO", "renameat": "EIO", "renameat2": "EIO", "linkat": "EIO", "unlink": "EIO", "unlinkat": "EIO",
    "close": "EIO", "flock": "EIO", "ftruncate": "EIO", "mkdir": "EIO", "clone": "EIO", "clone3": "EIO",
}
# The coder's start: always on the output path of vesk.
STARTS = ("clone", "clone3")
SIGNALS = ("INT", "TERM", "QUIT", "PIPE")
RUN_SECONDS = 60
LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)$")
RENAMES = ("rename", "renameat", "renameat2")


def child_setup():
    for sig in rules.ENDING_SIGNALS + (signal.SIGXFSZ,):
        signal.signal(sig, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Sweep:
    def __init__(self, bench):
        self.bench = bench
        self.logs = tempfile.mkdtemp(dir=bench.scratch, prefix="logs-")
        self.numbers = itertools.count(1)

    # ---- a case folder with an earlier output that carries attributes

    def arrange(self, op):
        folder = tempfile.mkdtemp(dir=self.bench.cases)
        os.chmod(folder, 0o755)
        out = os.path.join(folder, "out")
        rules.write_file(out, rules.EARLIER)
        if rules.IS_ROOT:
            os.chown(out, rules.NOBODY, rules.NOBODY)
        os.chmod(out, 0o640)
        for name, value in (("user.origin", b"kept with the file"), ("system.posix_acl_access", rules.posix_acl([
                (rules.ACL_USER_OBJ, 6, rules.NO_ID), (rules.ACL_USER, 4, rules.NOBODY),
                (rules.ACL_GROUP_OBJ, 4, rules.NO_ID), (rules.ACL_MASK, 4, rules.NO_ID),
                (rules.ACL_OTHER, 0, rules.NO_ID)]))):
            try:
                os.setxattr(out, name, value)
            except OSError:
                pass
        if op.side_folder:
            for side in rules.SIDE_FILES:
                shutil.copyfile(os.path.join(op.side_folder, side), os.path.join(folder, side))
        if op.writes_side_files:
            # Another encoding's side files, private and marked: the run replaces them, or puts
            # them back as they were.
            for side in rules.SIDE_FILES:
                path = os.path.join(folder, side)
                shutil.copyfile(os.path.join(self.bench.plain, "vesk-big", side), path)
                os.chmod(path, 0o600)
                try:
                    os.setxattr(path, "user.origin", b"an earlier encoding")
                except OSError:
                    pass
        return folder

    def run(self, op, folder, strace_options):
        log = os.path.join(self.logs, "%d.log" % next(self.numbers))
        argv = ["strace", "-f", "-qq", "-o", log] + strace_options + ["--", self.bench.program(op.program)] + \
            op.args(op.input, "out")
        try:
            done = subprocess.run(argv, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=RUN_SECONDS, umask=rules.UMASK, preexec_fn=child_setup,
                                  env=rules.traced_environment())
            return done.returncode, done.stderr.decode(errors="replace"), log
        except subprocess.TimeoutExpired:
            return None, "did not end within %d s" % RUN_SECONDS, log

    # ---- the numbered calls of a plain run

    def number_calls(self, op):
        """(call, n, first, rename) for each call of the output path, the nth of its kind in its process:
        where the first such call comes in the trace, and where the main process's last rename does."""
        folder = self.arrange(op)
        status, err, log = self.run(op, folder, ["-y", "-e", "trace=" + ",".join(CALLS)])
        if status != 0:
            raise rules.Skip("the traced plain run failed (%s): %s" % (rules.describe_status(status), err.strip()[:200]))
        counts = {}
        points = {}
        main_pid = None
        last_rename_line = -1
        lines = rules.read_file(log).decode(errors="replace").splitlines()
        for index, line in enumerate(lines):
            match = LINE.match(line)
            if not match:
                continue
            pid, call, rest = match.groups()
            main_pid = main_pid or pid
            if call not in CALLS:
                continue
            n = counts[(pid, call)] = counts.get((pid, call), 0) + 1
            if call in RENAMES and pid == main_pid:
                last_rename_line = index
            on_path = call in STARTS or folder in rest or re.match(r'(AT_FDCWD[^,]*, )?"[^/]', rest) is not None
            if on_path:
                points.setdefault((call, n), []).append(index)
        shutil.rmtree(folder, ignore_errors=True)
        return [(call, n, min(where), last_rename_line) for (call, n), where in sorted(points.items())]

    # ---- one faulty run and its judgement

    def faulty_run(self, op, call, n, first, rename, fault):
        folder = self.arrange(op)
        out = os.path.join(folder, "out")
        before = rules.snapshot(folder)
        outside_before = [rules.snapshot(where) for where in (self.bench.inputs, self.bench.plain)]
        if fault == "error":
            options = ["-e", "inject=%s:error=%s:when=%d" % (call, CALLS[call], n)]
        elif fault == "INT twice":
            options = ["-e", "inject=%s:signal=INT:when=%d" % (call, n), "-e", "inject=unlinkat:signal=INT:when=1"]
        else:
            options = ["-e", "inject=%s:signal=%s:when=%d" % (call, fault, n)]
        status, err, _ = self.run(op, folder, options)
        problems = []
        if status is None:
            problems.append(err)
        after = rules.snapshot(folder)
        new_output = False
        if os.path.isfile(out) and rules.read_file(out) != rules.EARLIER:
            problem = op.check(rules.read_file(out), folder)
            if problem:
                problems.append("the output is neither the earlier one nor the new one whole: " + problem)
            else:
                new_output = True
                earlier_mode = stat.S_IMODE(before["out"][1])
                mode = stat.S_IMODE(os.stat(out).st_mode)
                if mode & ~earlier_mode:
                    problems.append("mode %04o is wider than the earlier %04o" % (mode, earlier_mode))
        elif after.get("out") != before["out"]:
            problems.append("the earlier output changed: %s -> %s" % (before["out"], after.get("out")))
        if status == 0 and not new_output:
            problems.append("exit 0 without the new output in place")
        # A fault after the output's rename may leave the new output in place; so may a signal at
        # the rename itself, which comes as the call returns.
        after_rename = rename >= 0 and (first > rename or (first == rename and fault != "error"))
        if status not in (0, None) and new_output and not after_rename:
            problems.append("%s with the new output in place" % rules.describe_status(status))
        allowed = {"out"}
        for name in sorted(set(after) - set(before)):
            base = os.path.basename(name)
            if rules.TEMPORARY.match(base):
                problems.append("left: %s" % name)
            elif name.split(os.sep)[0] not in allowed:
                problems.append("new file left: %s" % name)
        for name in sorted(set(before) - set(after)):
            problems.append("removed: %s" % name)
        for name in sorted(set(before) & set(after)):
            if name != "out" and before[name] != after[name] and not (new_output and name in rules.SIDE_FILES):
                problems.append("changed: %s" % name)
        if [rules.snapshot(where) for where in (self.bench.inputs, self.bench.plain)] != outside_before:
            problems.append("the inputs changed")
        if problems and err.strip():
            problems.append("stderr: " + " ".join(err.split())[:160])
        shutil.rmtree(folder, ignore_errors=True)
        return problems


def strace_works(scratch):
    if not shutil.which("strace"):
        return "strace is not installed"
    try:
        done = subprocess.run(["strace", "-f", "-qq", "-o", os.path.join(scratch, "probe.log"), "--", "true"],
                              capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "strace does not run: %s" % error
    if done.returncode != 0:
        return "strace cannot trace here: " + done.stderr.decode(errors="replace").strip()[:200]
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="folder with the built programs")
    parser.add_argument("--only", help="run only the operations whose name contains this")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    options = parser.parse_args()
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, frame: sys.exit(128 + number))

    scratch = tempfile.mkdtemp(prefix="output_sweep-")
    os.chmod(scratch, 0o755)
    ops = [op for op in rules.OPS if not options.only or options.only in op.name]
    runs = failed = skipped = 0
    try:
        missing = strace_works(scratch)
        if missing:
            for op in ops:
                print("SKIP %s: %s" % (op.name, missing), flush=True)
            print("output_sweep: skipped, %s" % missing)
            return 0
        bench = rules.Bench(os.path.abspath(options.bin), scratch)
        bench.prepare()
        sweep = Sweep(bench)
        jobs = []
        for op in ops:
            if op.broken:
                print("FAIL %s: cannot prepare the operation: %s" % (op.name, op.broken), flush=True)
                failed += 1
                continue
            try:
                points = sweep.number_calls(op)
            except rules.Skip as reason:
                print("SKIP %s: %s" % (op.name, reason), flush=True)
                skipped += 1
                continue
            print("%s: %d calls of the output path" % (op.name, len(points)), flush=True)
            for call, n, first, rename in points:
                faults = ["error"] + list(SIGNALS) + (["INT twice"] if call != "unlinkat" else [])
                for fault in faults:
                    jobs.append((op, call, n, first, rename, fault))
        with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
            results = pool.map(lambda job: (job, sweep.faulty_run(*job)), jobs)
            for (op, call, n, _, _, fault), problems in results:
                runs += 1
                if problems:
                    failed += 1
                    print("FAIL %s | %s #%d | %s: %s" % (op.name, call, n, fault, "; ".join(problems)), flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("output_sweep: %d runs, %d failed, %d operations skipped" % (runs, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
