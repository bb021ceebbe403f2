#!/usr/bin/env python3
"""The output rule, checked in one table against every operation of the five programs.

Each row of ROWS is a situation: what the output name leads to, who runs the program, what stops
it. Its columns are the outcome that every operation must show there: where the data lands and
that it is exact (decoded back where the output is coded), the exit status, the message on
standard error, the mode and owner of the written file, whether it was written in place, and that
nothing else changed (no temporary `.<program>-*` left, no new file, an earlier file as it was).

Everything happens in a scratch folder that the test makes and removes. The programs run from
copies placed there (so `vesk` finds `j2kcoder` beside itself, and a child run as user 65534 can
execute them wherever the build tree lies); devices are made there with mknod and a small file
system is mounted there. Rows that need root are reported as skipped without it, and so are rows
that inject a fault through strace where there is none. tests/output_sweep.py uses these helpers
for its fault sweep over every call of the output path.

    python3 tests/output_rules.py --bin build/release/bin
"""

import argparse
import hashlib
import os
import random
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

NOBODY = 65534
UMASK = 0o027
NEW_MODE = 0o666 & ~UMASK
EARLIER = b"earlier content of the output\n"
PROGRAMS = ("pramo", "tolva", "vesk", "filecopy", "j2kcoder")
TEMPORARY = re.compile(r"^\.(%s)-" % "|".join(PROGRAMS))
SIDE_FILES = ("coded_Y.jpc", "coded_U0.jpc", "coded_V0.jpc")
RUN_SECONDS = 30
IS_ROOT = os.geteuid() == 0


class Skip(Exception):
    """A row that cannot be set up on this machine."""


class PrepareError(Exception):
    """A plain run of a program, needed to make an input or an expected output, failed."""


# --------------------------------------------------------------------------------------------
# Program operations


@dataclass
class Op:
    name: str
    program: str
    args: Callable[[str, str], list]
    report: Optional[str] = None   # the line a successful run prints (never part of the data)
    writes_side_files: bool = False  # vesk -e: coded_*.jpc into the current folder
    # Filled in by Bench.prepare:
    input: str = ""
    long_input: Optional[str] = None  # None: a FIFO that the test feeds and holds open
    side_folder: Optional[str] = None  # folder whose side files the input needs (vesk -d)
    long_side_folder: Optional[str] = None
    check: Callable = None          # (data, cwd) -> problem or None
    broken: Optional[str] = None


OPS = [
    Op("pramo e", "pramo", lambda i, o: ["e", i, o], report="Compression finished in"),
    Op("pramo d", "pramo", lambda i, o: ["d", i, o], report="Deompression finished in"),
    Op("tolva e", "tolva", lambda i, o: ["e", i, o]),
    Op("tolva d", "tolva", lambda i, o: ["d", i, o]),
    Op("vesk -e", "vesk", lambda i, o: ["-e", i, o], report="Total bpp = ", writes_side_files=True),
    Op("vesk -d", "vesk", lambda i, o: ["-d", i, o]),
    Op("filecopy", "filecopy", lambda i, o: ["-i", i, "-o", o]),
    Op("j2kcoder jpc", "j2kcoder", lambda i, o: ["--input", i, "--output", o, "--output-format", "jpc"]),
    Op("j2kcoder pnm", "j2kcoder", lambda i, o: ["--input", i, "--output", o, "--output-format", "pnm"]),
]


# --------------------------------------------------------------------------------------------
# One case: a row run for one operation in a fresh folder


class Case:
    def __init__(self, bench, op, folder):
        self.bench, self.op, self.dir = bench, op, folder
        self.input = op.input
        self.side_folder = op.side_folder
        self.out = None          # the output argument
        self.target = None       # the file the data must end in
        self.prefix = b""        # bytes the target keeps before the data (>>)
        self.user = None         # run as this user (with its own group)
        self.groups = []         # supplementary groups of that user
        self.stdout = None       # (path, how): standard output redirected into a file (how: ">", ">>")
        self.fd3 = None          # (path, how): a file opened as descriptor 3 (how: ">", ">>", "<")
        self.reader = None       # FIFO read by another process while the program runs
        self.held_input = None   # FIFO input fed a little and held open (a run that lasts)
        self.signal = None       # signal sent once the run is under way
        self.fsize = None        # RLIMIT_FSIZE of the run
        self.inject = None       # strace options: the run goes through strace, which injects faults
        self.cleanups = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def mkdir(self, name, mode=0o755, owner=None):
        os.mkdir(self.path(name))
        os.chmod(self.path(name), mode)
        if owner:
            os.chown(self.path(name), *owner)
        return self.path(name)

    def earlier(self, name, mode=0o644, owner=None):
        """An earlier file at name, as the run must keep it unless it writes it."""
        with open(self.path(name), "wb") as f:
            f.write(EARLIER)
        if owner:
            os.chown(self.path(name), *owner)
        os.chmod(self.path(name), mode)
        return self.path(name)

    def as_nobody(self, groups=()):
        """The run is a child as user 65534, whose current folder is the case folder."""
        if not IS_ROOT:
            raise Skip("needs root")
        os.chown(self.dir, NOBODY, NOBODY)
        self.user, self.groups = NOBODY, list(groups)

    def own_input(self):
        """A copy of the input inside the case folder, given by its absolute path."""
        self.input = self.path("input" + os.path.splitext(self.op.input)[1])
        shutil.copyfile(self.op.input, self.input)
        return self.input

    def use_long_input(self):
        if self.op.long_input:
            self.input, self.side_folder = self.op.long_input, self.op.long_side_folder
        else:
            self.input = self.held_input = self.path("slow-input")
            os.mkfifo(self.held_input)

    def mknod(self, name, major, minor):
        if not IS_ROOT:
            raise Skip("needs root")
        try:
            os.mknod(self.path(name), 0o666 | stat.S_IFCHR, os.makedev(major, minor))
            os.close(os.open(self.path(name), os.O_WRONLY))
        except OSError as error:
            raise Skip("no usable device node here: %s" % error.strerror)
        return name


# --------------------------------------------------------------------------------------------
# Row set-ups: each prepares the case folder and says what the run is given


def new_name(c):
    c.out, c.target = "out", c.path("out")


def existing(mode, owner=None):
    def setup(c):
        if (mode & 0o6000 or owner) and not IS_ROOT:
            raise Skip("needs root")
        c.target = c.earlier("out", mode, owner)
        c.out = "out"
    return setup


def group_of_user(c):
    c.as_nobody(groups=[100])
    c.target = c.earlier("out", 0o664, owner=(0, 100))
    c.out = "out"


def link_elsewhere(c):
    c.mkdir("elsewhere")
    c.target = c.earlier("elsewhere/target")
    os.symlink(c.target, c.path("out"))
    c.out = "out"


def chain_of_links(c):
    c.mkdir("elsewhere")
    c.target = c.earlier("elsewhere/target")
    os.symlink(c.target, c.path("second"))
    os.symlink("second", c.path("out"))
    c.out = "out"


def dangling_link(c):
    c.mkdir("elsewhere")
    c.target = c.path("elsewhere/created")
    os.symlink(c.target, c.path("out"))
    c.out = "out"


def link_loop(c):
    os.symlink("loop", c.path("loop"))
    c.out = "loop"


def hard_link(c):
    c.target = c.earlier("out")
    c.mkdir("elsewhere")
    os.link(c.target, c.path("elsewhere/other name"))
    c.out = "out"


def fifo_with_reader(c):
    os.mkfifo(c.path("fifo"))
    c.out, c.reader = "fifo", c.path("fifo")


def stdout_into_file(c):
    c.target = c.path("log")
    open(c.target, "wb").close()
    c.out, c.stdout = "/dev/stdout", (c.target, ">")


def stdout_appended(c):
    c.target = c.earlier("log")
    c.out, c.stdout, c.prefix = "/dev/stdout", (c.target, ">>"), EARLIER


def stdout_pipe(c):
    c.out = "/dev/stdout"


def descriptor_3_appended(c):
    c.target = c.earlier("log")
    c.out, c.fd3, c.prefix = "/dev/fd/3", (c.target, ">>"), EARLIER


def descriptor_3_read_only(c):
    c.target = c.earlier("log")
    c.out, c.fd3 = "/dev/fd/3", (c.target, "<")


def input_as_descriptor_3(c):
    c.out, c.fd3 = "/dev/fd/3", (c.own_input(), "<")


def device(major, minor):
    def setup(c):
        c.out = c.mknod("device", major, minor)
    return setup


def directory(c):
    c.mkdir("out")
    with open(c.path("out/kept"), "wb") as f:
        f.write(EARLIER)
    c.out = "out"


def empty_name(c):
    c.out = ""


def long_name(c):
    c.out = "n" * 246 + ".out"
    c.target = c.path(c.out)


def locked_folder_new(c):
    c.as_nobody()
    c.mkdir("locked")
    c.out = "locked/out"


def locked_folder_existing(c):
    c.as_nobody()
    c.mkdir("locked")
    c.target = c.earlier("locked/out", 0o644, owner=(NOBODY, NOBODY))
    c.out = "locked/out"


def unreadable_folder(c):
    c.as_nobody()
    c.mkdir("dropbox", 0o333, owner=(NOBODY, NOBODY))
    c.out, c.target = "dropbox/out", c.path("dropbox/out")


def sticky_folder(c):
    c.as_nobody()
    c.mkdir("shared", 0o1777)
    c.target = c.earlier("shared/out", 0o666)
    c.out = "shared/out"


def full_file_system(c):
    if not IS_ROOT:
        raise Skip("needs root")
    small = c.mkdir("small")
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", small],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
    except OSError as error:
        raise Skip("cannot run mount: %s" % error.strerror)
    if mounted.returncode != 0:
        raise Skip("cannot mount a tmpfs: " + mounted.stderr.decode(errors="replace").strip())
    c.cleanups.append(lambda: subprocess.run(["umount", "-l", small], timeout=30))
    c.earlier("small/out")
    try:
        with open(c.path("small/filler"), "wb", buffering=0) as filler:
            while True:
                filler.write(b"\0" * 4096)
    except OSError:
        pass
    c.out = "small/out"


def input_same_path(c):
    c.out = c.own_input()


def input_other_path(c):
    c.out = "./" + os.path.basename(c.own_input())


def input_hard_link(c):
    os.link(c.own_input(), c.path("hard"))
    c.out = "hard"


def input_symbolic_link(c):
    os.symlink(os.path.basename(c.own_input()), c.path("symbolic"))
    c.out = "symbolic"


def dangling_link_refused(c):
    c.mkdir("elsewhere")
    os.symlink(c.path("elsewhere/created"), c.path("out"))
    c.out = "out"


def foreign_link_in_shared_sticky_folder(c):
    """Root's run in a shared sticky folder, where user 65534 planted a link to a root-only file."""
    if not IS_ROOT:
        raise Skip("needs root")
    c.mkdir("shared", 0o1777)
    c.earlier("secret", 0o600)
    os.symlink(c.path("secret"), c.path("shared/out"))
    os.lchown(c.path("shared/out"), NOBODY, NOBODY)
    c.out = "shared/out"


def posix_acl(entries):
    """The value of system.posix_acl_access: (tag, permissions, id) entries, version 2."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in entries)


ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def existing_with_acl_and_attribute(c):
    """A 0640 file that user 65534 may also write by its ACL, and a user attribute."""
    c.target = c.earlier("out", 0o640)
    try:
        os.setxattr(c.target, "system.posix_acl_access", posix_acl([
            (ACL_USER_OBJ, 6, NO_ID), (ACL_USER, 6, NOBODY), (ACL_GROUP_OBJ, 4, NO_ID), (ACL_MASK, 6, NO_ID),
            (ACL_OTHER, 0, NO_ID)]))
        os.setxattr(c.target, "user.origin", b"kept with the file")
    except OSError as error:
        raise Skip("no ACLs or user attributes here: %s" % error.strerror)
    c.out = "out"


def owner_not_kept(c):
    """Root replaces a 6775 file of user 65534 where giving a file away fails (NFS, namespaces)."""
    existing(0o6775, (NOBODY, NOBODY))(c)
    c.inject = ["-e", "inject=fchown:error=EPERM"]


def locked_folder_existing_cut_input(c):
    """A file written in place, and an input that the run refuses once it reads it."""
    locked_folder_existing(c)
    data = read_file(c.op.input)
    c.input = c.path("cut-input")
    write_file(c.input, data[:len(data) // 2])
    os.chmod(c.input, 0o644)


def side_file_as_output(c):
    c.out = c.target = "coded_Y.jpc"


def stdout_spelled(spelling):
    def setup(c):
        stdout_appended(c)
        c.out = spelling
        if spelling == "to_stdout":
            os.symlink("/dev/stdout", c.path("to_stdout"))
    return setup


def report_into_full_device(c):
    new_name(c)
    c.stdout = (c.path(c.mknod("full", 1, 7)), ">")


def chattr(c, flag, name):
    try:
        done = subprocess.run(["chattr", flag, c.path(name)], capture_output=True, timeout=30)
    except OSError as error:
        raise Skip("cannot run chattr: %s" % error.strerror)
    if done.returncode != 0:
        raise Skip("chattr %s: %s" % (flag, done.stderr.decode(errors="replace").strip()))
    c.cleanups.append(lambda: subprocess.run(["chattr", "-a", c.path(name)], capture_output=True, timeout=30))


def append_only_file(c):
    if not IS_ROOT:
        raise Skip("needs root")
    c.earlier("out")
    chattr(c, "+a", "out")
    c.out = "out"


def append_only_folder(existing_file):
    def setup(c):
        if not IS_ROOT:
            raise Skip("needs root")
        c.mkdir("kept")
        if existing_file:
            c.target = c.earlier("kept/out")
        chattr(c, "+a", "kept")
        c.out = "kept/out"
    return setup


def mounted_over(c):
    """Another file bind-mounted over the output's name."""
    if not IS_ROOT:
        raise Skip("needs root")
    c.target = c.earlier("out")
    source = tempfile.mkstemp(dir=c.bench.scratch)[1]
    write_file(source, EARLIER)
    os.chmod(source, 0o644)
    try:
        done = subprocess.run(["mount", "--bind", source, c.target], capture_output=True, timeout=30)
    except OSError as error:
        raise Skip("cannot run mount: %s" % error.strerror)
    if done.returncode != 0:
        raise Skip("cannot bind-mount: " + done.stderr.decode(errors="replace").strip())
    c.cleanups.append(lambda: subprocess.run(["umount", "-l", c.target], timeout=30))
    c.out = "out"


def unix_socket(c):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(c.path("socket"))
    c.cleanups.append(listener.close)
    c.out = "socket"


def missing_folder_slash(c):
    c.out = "missing/"


def past_path_max(c):
    c.out = "d/" * 2100 + "out"


def interrupted(sig):
    def setup(c):
        c.earlier("out")
        c.out = "out"
        c.use_long_input()
        c.signal = sig
    return setup


def size_limit(c):
    c.earlier("out")
    c.out, c.fsize = "out", c.bench.fsize_limit


# --------------------------------------------------------------------------------------------
# The table


@dataclass
class Row:
    situation: str
    setup: Callable
    status: int = 0                # exit status; -N: ended by signal N
    data: Optional[str] = None     # "target": exact data in the target; "stdout"; "reader"
    message: Optional[str] = None  # text on standard error (any case)
    mode: Optional[int] = None     # of the target after the run
    owner: object = None           # (uid, gid) of the target; "runner": the user who ran it
    in_place: bool = False         # the target keeps its inode
    refused: bool = False          # decided before any coding: the folders stay exactly as they were
    report_to_stderr: bool = False  # the report line goes to standard error
    keeps_attributes: bool = False  # the target's extended attributes (its ACL) are as before
    kept_on_failure: bool = False   # the output is in place, whole, although the status says failure
    only: tuple = ()               # the operations the row is for (all when empty)


SIGINT, SIGTERM = signal.SIGINT, signal.SIGTERM
# The signals that end a process by default, but the faults: each is one case of the rule.
ENDING_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGALRM, signal.SIGTERM,
                  signal.SIGUSR1, signal.SIGUSR2, signal.SIGXCPU)
# The operations that print a report line on standard output.
REPORTING = ("pramo e", "pramo d", "vesk -e")
# Where a cut input is still a valid one.
ANY_INPUT = ("pramo e", "filecopy")

ROWS = [
    Row("new name", new_name, data="target", mode=NEW_MODE, owner="runner"),
    Row("existing file 0600", existing(0o600), data="target", mode=0o600, owner="runner"),
    Row("existing file 2755", existing(0o2755), data="target", mode=0o2755, owner=(0, 0)),
    Row("existing file 4755", existing(0o4755), data="target", mode=0o4755, owner=(0, 0)),
    Row("file of another user and group", existing(0o644, (NOBODY, NOBODY)), data="target",
        mode=0o644, owner=(NOBODY, NOBODY)),
    Row("someone else's file of the user's group", group_of_user, data="target", mode=0o664,
        owner=(NOBODY, 100)),
    Row("link to a file in another folder", link_elsewhere, data="target", mode=0o644, owner="runner"),
    Row("chain of links", chain_of_links, data="target", mode=0o644, owner="runner"),
    Row("dangling link", dangling_link_refused, status=1, message="dangling symbolic link", refused=True),
    Row("link of another user in a shared sticky folder", foreign_link_in_shared_sticky_folder, status=1,
        message="Permission denied", refused=True),
    Row("link loop", link_loop, status=1, message="Too many levels of symbolic links", refused=True),
    Row("hard link", hard_link, data="target", mode=0o644, owner="runner"),
    Row("FIFO with a reader", fifo_with_reader, data="reader"),
    Row("/dev/stdout > file", stdout_into_file, data="target", report_to_stderr=True),
    Row("/dev/stdout >> file", stdout_appended, data="target", report_to_stderr=True),
    Row("/dev/stdout into a pipe", stdout_pipe, data="stdout", report_to_stderr=True),
    Row("/dev/fd/3 as 3>> file", descriptor_3_appended, data="target"),
    Row("/dev/fd/3 open only for reading", descriptor_3_read_only, status=1, message="Bad file descriptor",
        refused=True),
    Row("null device", device(1, 3)),
    Row("full device", device(1, 7), status=1, message="No space left on device"),
    Row("directory", directory, status=1, message="Is a directory", refused=True),
    # Each program words it its own way: filecopy and j2kcoder take an empty value for a missing one.
    Row("empty name", empty_name, status=1, refused=True),
    Row("250-character name", long_name, data="target", mode=NEW_MODE, owner="runner"),
    Row("new name in a folder the user may not write", locked_folder_new, status=1,
        message="Permission denied", refused=True),
    Row("writable file in a folder the user may not write", locked_folder_existing, data="target",
        mode=0o644, owner=(NOBODY, NOBODY), in_place=True),
    Row("new name in a folder the user may write but not read", unreadable_folder, data="target",
        mode=NEW_MODE, owner="runner"),
    Row("someone else's writable file in a sticky folder", sticky_folder, data="target", mode=0o666,
        owner=(0, 0), in_place=True),
    Row("full small file system", full_file_system, status=1, message="No space left on device"),
    Row("output = input, same path", input_same_path, status=1, message="input", refused=True),
    Row("output = input, another path", input_other_path, status=1, message="input", refused=True),
    Row("output = input, hard link", input_hard_link, status=1, message="input", refused=True),
    Row("output = input, symbolic link", input_symbolic_link, status=1, message="input", refused=True),
    Row("output = input, as descriptor 3", input_as_descriptor_3, status=1, message="input", refused=True),
    Row("SIGINT during a long run", interrupted(SIGINT), status=-SIGINT),
    Row("SIGTERM during a long run", interrupted(SIGTERM), status=-SIGTERM),
    *[Row("%s during a long run" % signal.Signals(sig).name, interrupted(sig), status=-sig)
      for sig in (signal.SIGQUIT, signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE)],
    Row("file-size limit", size_limit, status=1, message="File too large"),
    Row("file with an ACL and a user attribute", existing_with_acl_and_attribute, data="target", mode=0o660,
        owner="runner", keeps_attributes=True),
    Row("6775 file of another user whose owner cannot be given", owner_not_kept, data="target", mode=0o755,
        owner=(0, 0)),
    Row("writable file in a folder the user may not write, input cut short", locked_folder_existing_cut_input,
        status=1, refused=True, only=tuple(op.name for op in OPS if op.name not in ANY_INPUT)),
    Row("output is the side file coded_Y.jpc", side_file_as_output, status=1, message="side file", refused=True,
        only=("vesk -d",)),
    Row("/dev//stdout >> file", stdout_spelled("/dev//stdout"), data="target", report_to_stderr=True),
    Row("/proc/thread-self/fd/1 >> file", stdout_spelled("/proc/thread-self/fd/1"), data="target",
        report_to_stderr=True),
    Row("link to /dev/stdout >> file", stdout_spelled("to_stdout"), data="target", report_to_stderr=True),
    Row("report line into a full device", report_into_full_device, status=1, message="No space left on device",
        data="target", mode=NEW_MODE, owner="runner", kept_on_failure=True, only=REPORTING),
    Row("append-only file", append_only_file, status=1, message="Operation not permitted", refused=True),
    Row("file in an append-only folder", append_only_folder(True), data="target", mode=0o644, in_place=True),
    Row("new name in an append-only folder", append_only_folder(False), status=1,
        message="Operation not permitted", refused=True),
    Row("file mounted over the name", mounted_over, data="target", mode=0o644, in_place=True),
    Row("socket", unix_socket, status=1, message="No such device or address", refused=True),
    Row("missing folder named with a slash", missing_folder_slash, status=1, message="No such file or directory",
        refused=True),
    Row("name past PATH_MAX", past_path_max, status=1, message="File name too long", refused=True),
]


# --------------------------------------------------------------------------------------------
# Files and images


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def noise(rnd, count, levels):
    return rnd.randbytes(count).translate(bytes(i % levels for i in range(256)))


def ppm(rnd, width, height):
    return b"P6\n%d %d\n255\n" % (width, height) + noise(rnd, 3 * width * height, 64)


def pgm16(rnd, width, height, high_levels):
    samples = bytearray(2 * width * height)
    samples[0::2] = noise(rnd, width * height, high_levels)
    samples[1::2] = noise(rnd, width * height, 64)
    return b"P5\n%d %d\n65535\n" % (width, height) + bytes(samples)


def parse_pnm(data):
    match = re.match(rb"(P[56])\s(\d+)\s(\d+)\s(\d+)\s", data)
    if not match:
        return None
    magic, width, height, maxval = match.group(1), *map(int, match.group(2, 3, 4))
    size = width * height * (3 if magic == b"P6" else 1) * (2 if maxval > 255 else 1)
    return (magic, width, height, maxval), data[match.end():match.end() + size], len(data) - match.end() - size


def same_bytes(expected):
    def check(data, cwd):
        if data == expected:
            return None
        at = next((i for i, (a, b) in enumerate(zip(data, expected)) if a != b), min(len(data), len(expected)))
        return "data differs (%d bytes, expected %d; first difference at byte %d)" % (len(data), len(expected), at)
    return check


def same_pixels(reference):
    want = parse_pnm(read_file(reference))

    def check(data, cwd):
        got = parse_pnm(data)
        if got is None:
            return "data is not a PNM image (%d bytes)" % len(data)
        if got[0] != want[0]:
            return "image header %s, expected %s" % (got[0], want[0])
        if got[1] != want[1]:
            return "pixels differ from the input"
        if got[2] != 0:
            return "%d bytes after the pixels" % got[2]
        return None
    return check


def describe_status(code):
    if code is None:
        return "no exit"
    if code < 0:
        return "killed by %s" % signal.Signals(-code).name
    return "exit %d" % code


def snapshot(root):
    """Every entry under root, by relative path, with what identifies its state."""
    entries = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            kind = stat.S_IFMT(st.st_mode)
            state = (kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_ino)
            if stat.S_ISREG(st.st_mode):
                state += (hashlib.sha256(read_file(path)).hexdigest(), attributes_of(path))
            elif stat.S_ISLNK(st.st_mode):
                state += (os.readlink(path),)
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                state += (st.st_rdev,)
            entries[os.path.relpath(path, root)] = state
    return entries


def attributes_of(path):
    """The extended attributes of a file, by name (an ACL among them)."""
    try:
        return tuple(sorted((name, os.getxattr(path, name, follow_symlinks=False))
                            for name in os.listxattr(path, follow_symlinks=False)))
    except OSError:
        return ()


def traced_environment():
    """The environment of a run under strace: a leak check of a sanitizer build cannot run there,
    since it traces the process itself."""
    environment = dict(os.environ)
    environment["ASAN_OPTIONS"] = ":".join(filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return environment


def has_temporary(folder, program):
    return any(name.startswith("." + program + "-") and os.path.isfile(os.path.join(folder, name))
               for name in os.listdir(folder))


def short(path):
    return path if len(path) <= 40 else path[:18] + "..." + path[-18:]


# --------------------------------------------------------------------------------------------
# Running


@dataclass
class Result:
    status: Optional[int]
    stdout: bytes = b""
    stderr: bytes = b""
    reader: Optional[bytes] = None
    notes: list = field(default_factory=list)


class Bench:
    def __init__(self, bin_dir, scratch):
        self.scratch = scratch
        self.bin = os.path.join(scratch, "bin")
        self.inputs = os.path.join(scratch, "inputs")
        self.plain = os.path.join(scratch, "plain")
        self.cases = os.path.join(scratch, "cases")
        for folder in (self.bin, self.inputs, self.plain, self.cases):
            os.mkdir(folder)
            os.chmod(folder, 0o755)
        self.missing = set()
        for program in PROGRAMS:
            source = os.path.join(bin_dir, program)
            if os.path.isfile(source):
                shutil.copyfile(source, os.path.join(self.bin, program))
                os.chmod(os.path.join(self.bin, program), 0o755)
            else:
                self.missing.add(program)
        self.count = 0
        self.fsize_limit = None

    def program(self, name):
        return os.path.join(self.bin, name)

    # ---- plain runs that make the inputs and the expected outputs

    def plain_run(self, program, args, cwd=None):
        completed = subprocess.run([self.program(program)] + args, cwd=cwd or self.plain,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=4 * RUN_SECONDS,
                                   umask=0o022)
        if completed.returncode != 0:
            raise PrepareError("plain run '%s %s' gave %s: %s" % (
                program, " ".join(args), describe_status(completed.returncode),
                completed.stderr.decode(errors="replace").strip()[:200]))

    def decodes_to(self, program, decode_args, suffix, reference):
        """A check that decodes the data back (in a folder of its own) and compares its pixels."""
        compare = same_pixels(reference)

        def check(data, cwd):
            folder = tempfile.mkdtemp(dir=self.scratch)
            try:
                for side in SIDE_FILES if program == "vesk" else ():
                    if not os.path.exists(os.path.join(cwd, side)):
                        return "side file %s not written" % side
                    shutil.copyfile(os.path.join(cwd, side), os.path.join(folder, side))
                write_file(os.path.join(folder, "coded" + suffix), data)
                decoded = subprocess.run([self.program(program)] + decode_args("coded" + suffix, "decoded"),
                                         cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                                         timeout=RUN_SECONDS)
                if decoded.returncode != 0:
                    return "data does not decode (%s: %s)" % (
                        describe_status(decoded.returncode), " ".join(decoded.stderr.decode(errors="replace").split())[:120])
                problem = compare(read_file(os.path.join(folder, "decoded")), cwd)
                return problem and "decoded " + problem
            finally:
                shutil.rmtree(folder, ignore_errors=True)
        return check

    def prepare(self):
        rnd = random.Random(20240617)
        i = self.inputs
        write_file(os.path.join(i, "text"), bytes(rnd.choice(b"abcdefgh ij\n") for _ in range(3000)))
        write_file(os.path.join(i, "grey.pgm"), pgm16(rnd, 32, 24, 1))
        write_file(os.path.join(i, "plane.pgm"), pgm16(rnd, 32, 24, 4))
        write_file(os.path.join(i, "photo.ppm"), ppm(rnd, 32, 24))
        # Inputs of runs that last a second or more, to be interrupted.
        write_file(os.path.join(i, "big-text"), noise(rnd, 4_000_000, 16))
        write_file(os.path.join(i, "big.pgm"), pgm16(rnd, 2048, 2048, 1))
        write_file(os.path.join(i, "big.ppm"), ppm(rnd, 2048, 1536))
        for name in os.listdir(i):
            os.chmod(os.path.join(i, name), 0o644)
        ops = {op.name: op for op in OPS}
        steps = [(("pramo e", "pramo d"), self.prepare_pramo), (("tolva e", "tolva d"), self.prepare_tolva),
                 (("vesk -e", "vesk -d"), self.prepare_vesk), (("filecopy",), self.prepare_filecopy),
                 (("j2kcoder jpc", "j2kcoder pnm"), self.prepare_j2kcoder)]
        sizes = []
        for names, step in steps:
            program = ops[names[0]].program
            try:
                if program in self.missing or (program == "vesk" and "j2kcoder" in self.missing):
                    raise PrepareError("program not built")
                sizes += step(*(ops[name] for name in names))
            except (PrepareError, subprocess.TimeoutExpired, OSError) as error:
                for name in names:
                    ops[name].broken = str(error)
        # Below the size of every output, so that each run's writing goes over it.
        self.fsize_limit = max(1, min(sizes, default=2) // 2)

    def prepare_pramo(self, encode, decode):
        i, p = self.inputs, self.plain
        self.plain_run("pramo", ["e", i + "/text", p + "/text.pr"])
        self.plain_run("pramo", ["d", p + "/text.pr", p + "/text.back"])
        if read_file(p + "/text.back") != read_file(i + "/text"):
            raise PrepareError("pramo does not restore its input")
        self.plain_run("pramo", ["e", i + "/big-text", p + "/big.pr"])
        encode.input, encode.long_input = i + "/text", i + "/big-text"
        encode.check = same_bytes(read_file(p + "/text.pr"))
        decode.input, decode.long_input = p + "/text.pr", p + "/big.pr"
        decode.check = same_bytes(read_file(i + "/text"))
        return [os.path.getsize(p + "/text.pr"), os.path.getsize(i + "/text")]

    def prepare_tolva(self, encode, decode):
        i, p = self.inputs, self.plain
        self.plain_run("tolva", ["e", i + "/grey.pgm", p + "/grey.tlv"])
        self.plain_run("tolva", ["d", p + "/grey.tlv", p + "/grey.back.pgm"])
        if same_pixels(i + "/grey.pgm")(read_file(p + "/grey.back.pgm"), None):
            raise PrepareError("tolva does not restore its input")
        self.plain_run("tolva", ["e", i + "/big.pgm", p + "/big.tlv"])
        encode.input, encode.long_input = i + "/grey.pgm", i + "/big.pgm"
        encode.check = same_bytes(read_file(p + "/grey.tlv"))
        decode.input, decode.long_input = p + "/grey.tlv", p + "/big.tlv"
        decode.check = same_bytes(read_file(p + "/grey.back.pgm"))
        return [os.path.getsize(p + "/grey.tlv"), os.path.getsize(p + "/grey.back.pgm")]

    def prepare_vesk(self, encode, decode):
        i, p = self.inputs, self.plain
        for name, image in (("vesk-small", "photo.ppm"), ("vesk-big", "big.ppm")):
            os.mkdir(os.path.join(p, name))
            self.plain_run("vesk", ["-e", os.path.join(i, image), "code"], cwd=os.path.join(p, name))
        self.plain_run("vesk", ["-d", "code", "back.ppm"], cwd=p + "/vesk-small")
        if same_pixels(i + "/photo.ppm")(read_file(p + "/vesk-small/back.ppm"), None):
            raise PrepareError("vesk does not restore its input")
        vesk_decode = lambda coded, decoded: ["-d", coded, decoded]  # noqa: E731
        encode.input, encode.long_input = i + "/photo.ppm", i + "/big.ppm"
        encode.check = self.decodes_to("vesk", vesk_decode, "", i + "/photo.ppm")
        decode.input, decode.long_input = p + "/vesk-small/code", p + "/vesk-big/code"
        decode.side_folder, decode.long_side_folder = p + "/vesk-small", p + "/vesk-big"
        decode.check = same_pixels(i + "/photo.ppm")
        return [os.path.getsize(p + "/vesk-small/code"), os.path.getsize(p + "/vesk-small/back.ppm")]

    def prepare_filecopy(self, copy):
        copy.input = self.inputs + "/text"
        copy.check = same_bytes(read_file(copy.input))
        return [os.path.getsize(copy.input)]

    def prepare_j2kcoder(self, encode, decode):
        i, p = self.inputs, self.plain
        self.plain_run("j2kcoder", ["--input", i + "/plane.pgm", "--output", p + "/plane.jpc", "--output-format", "jpc"])
        self.plain_run("j2kcoder", ["--input", p + "/plane.jpc", "--output", p + "/plane.back.pgm", "--output-format", "pnm"])
        if same_pixels(i + "/plane.pgm")(read_file(p + "/plane.back.pgm"), None):
            raise PrepareError("j2kcoder does not restore its input")
        self.plain_run("j2kcoder", ["--input", i + "/big.pgm", "--output", p + "/big.jpc", "--output-format", "jpc"])
        j2k_decode = lambda coded, decoded: ["--input", coded, "--output", decoded, "--output-format", "pnm"]  # noqa: E731
        encode.input, encode.long_input = i + "/plane.pgm", i + "/big.pgm"
        encode.check = self.decodes_to("j2kcoder", j2k_decode, ".jpc", i + "/plane.pgm")
        decode.input, decode.long_input = p + "/plane.jpc", p + "/big.jpc"
        decode.check = same_pixels(i + "/plane.pgm")
        return [os.path.getsize(p + "/plane.jpc"), os.path.getsize(i + "/plane.pgm")]

    # ---- one case

    def new_case_folder(self):
        self.count += 1
        folder = os.path.join(self.cases, "%03d" % self.count)
        os.mkdir(folder)
        os.chmod(folder, 0o755)
        return folder

    def execute(self, case):
        op = case.op
        argv = [self.program(op.program)] + op.args(case.input, case.out)
        extra_environment = None
        if case.inject:
            if not IS_ROOT:
                raise Skip("needs root")
            if not shutil.which("strace"):
                raise Skip("needs strace")
            argv = ["strace", "-f", "-qq", "-o", os.path.join(self.scratch, "strace.log")] + case.inject + ["--"] + argv
            extra_environment = traced_environment()
        opened = []

        def open_fd(path, flags):
            fd = os.open(path, flags)
            opened.append(fd)
            return fd

        def open_redirection(path, how):  # as the shell's >, >> and <
            flags = {">": os.O_WRONLY | os.O_TRUNC, ">>": os.O_WRONLY | os.O_APPEND, "<": os.O_RDONLY}[how]
            return open_fd(path, flags)

        fd3 = open_redirection(*case.fd3) if case.fd3 else None
        stdout = open_redirection(*case.stdout) if case.stdout else subprocess.PIPE
        if case.held_input:
            held = open_fd(case.held_input, os.O_RDWR)
            os.write(held, b"slow input\n" * 300)

        def child_setup():
            # The signals that the rule covers reach the program at their default action.
            for sig in ENDING_SIGNALS + (signal.SIGXFSZ,):
                signal.signal(sig, signal.SIG_DFL)
            # A core of SIGQUIT would be a new file of the folder.
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if case.fsize is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (case.fsize, case.fsize))
            if fd3 is not None and fd3 != 3:
                os.dup2(fd3, 3)

        reader = None
        if case.reader:
            reader = subprocess.Popen(["cat", case.reader], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        extra = {}
        if case.user is not None:
            extra.update(user=case.user, group=case.user, extra_groups=case.groups)
        if fd3 == 3:
            extra.update(pass_fds=(3,))
        elif fd3 is not None:
            # The file becomes descriptor 3 in the child (dup2 there); every descriptor of the
            # test is close-on-exec, so nothing else is passed on.
            extra.update(close_fds=False)
        result = Result(None)
        try:
            process = subprocess.Popen(argv, cwd=case.dir, stdin=subprocess.DEVNULL, stdout=stdout,
                                       stderr=subprocess.PIPE, start_new_session=True, umask=UMASK,
                                       preexec_fn=child_setup, env=extra_environment, **extra)
            if case.signal:
                self.interrupt(case, process, result)
            try:
                result.stdout, result.stderr = process.communicate(timeout=RUN_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                result.stdout, result.stderr = process.communicate(timeout=RUN_SECONDS)
                result.notes.append("did not end within %d s" % RUN_SECONDS)
            result.status = process.returncode
            result.stdout = result.stdout or b""
        finally:
            for fd in opened:
                os.close(fd)
            if reader:
                result.reader = self.finish_reader(reader, case.reader)
        return result

    def interrupt(self, case, process, result):
        """Sends the case's signal to the run's process group once its temporary exists."""
        deadline = time.monotonic() + 10
        while (process.poll() is None and not has_temporary(case.dir, case.op.program)
               and time.monotonic() < deadline):
            time.sleep(0.005)
        if process.poll() is not None:
            result.notes.append("ended before the signal could be sent")
            return
        os.killpg(process.pid, case.signal)

    @staticmethod
    def finish_reader(reader, fifo):
        try:
            return reader.communicate(timeout=2)[0]
        except subprocess.TimeoutExpired:
            pass
        # The program never opened the FIFO: let the reader see an end of file.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            reader.kill()
        try:
            return reader.communicate(timeout=RUN_SECONDS)[0]
        except subprocess.TimeoutExpired:
            reader.kill()
            return reader.communicate()[0]

    def run_case(self, row, op):
        """Returns the problems of the case (empty: it passed); raises Skip."""
        if op.broken:
            return ["cannot prepare the operation: " + op.broken]
        case = Case(self, op, self.new_case_folder())
        try:
            row.setup(case)
            if case.side_folder:
                for side in SIDE_FILES:
                    shutil.copyfile(os.path.join(case.side_folder, side), case.path(side))
            before = snapshot(case.dir)
            inputs_before = sorted(os.listdir(self.inputs))
            target_before = os.lstat(case.target) if case.target and os.path.lexists(case.target) else None
            case.attributes_before = attributes_of(case.target) if target_before else ()
            result = self.execute(case)
            problems = self.judge(row, case, result, before, target_before)
            if sorted(os.listdir(self.inputs)) != inputs_before:
                problems.append("the inputs' folder changed")
            if problems and result.stderr.strip():
                first = result.stderr.decode(errors="replace").strip().splitlines()[0]
                problems.append("stderr: %s" % first[:160])
            return problems
        finally:
            for cleanup in case.cleanups:
                cleanup()

    def judge(self, row, case, result, before, target_before):
        problems = list(result.notes)
        stderr = result.stderr.decode(errors="replace")
        if result.status != row.status:
            problems.append("%s, expected %s" % (describe_status(result.status), describe_status(row.status)))
        if row.message and not re.search(re.escape(row.message), stderr, re.IGNORECASE):
            problems.append("no '%s' on stderr" % row.message)
        if (row.status == 0 or row.kept_on_failure) and result.status == row.status:
            problems += self.judge_data(row, case, result, stderr, target_before)
        problems += self.judge_files(row, case, result, before)
        return problems

    def judge_data(self, row, case, result, stderr, target_before):
        problems = []
        data = None
        if row.data == "target":
            if not os.path.isfile(case.target):
                return ["no file at %s" % short(os.path.relpath(case.target, case.dir))]
            data = read_file(case.target)
        elif row.data == "stdout":
            data = result.stdout
        elif row.data == "reader":
            data = result.reader or b""
        if data is not None:
            if not data.startswith(case.prefix):
                problems.append("the earlier content before the data is gone")
            else:
                problem = case.op.check(data[len(case.prefix):], case.dir)
                if problem:
                    problems.append(problem)
        if case.op.report and not row.kept_on_failure:
            if row.report_to_stderr and case.op.report not in stderr:
                problems.append("report line '%s' not on stderr" % case.op.report)
            if not row.report_to_stderr and case.op.report.encode() not in result.stdout:
                problems.append("report line '%s' not on stdout" % case.op.report)
        if case.target and os.path.exists(case.target):
            st = os.stat(case.target)
            if row.mode is not None and stat.S_IMODE(st.st_mode) != row.mode:
                problems.append("mode %04o, expected %04o" % (stat.S_IMODE(st.st_mode), row.mode))
            owner = row.owner
            if owner == "runner":
                owner = (case.user, case.user) if case.user is not None else (os.geteuid(), os.getegid())
            if owner and (st.st_uid, st.st_gid) != owner:
                problems.append("owner %d:%d, expected %d:%d" % (st.st_uid, st.st_gid, *owner))
            if row.in_place and target_before and st.st_ino != target_before.st_ino:
                problems.append("replaced (new inode), expected written in place")
            if row.keeps_attributes and attributes_of(case.target) != case.attributes_before:
                problems.append("extended attributes %s, expected %s" % (attributes_of(case.target), case.attributes_before))
        return problems

    def judge_files(self, row, case, result, before):
        """No temporary and no other new file; nothing changed but the target of a good run."""
        problems = []
        after = snapshot(case.dir)
        target = os.path.relpath(case.target, case.dir) if case.target else None
        may_change = {target} if (row.status == 0 or row.kept_on_failure) and result.status == row.status else set()
        may_appear = set(may_change)
        if case.op.writes_side_files and not row.refused:
            may_appear |= set(SIDE_FILES)
        for name in sorted(set(after) - set(before)):
            if TEMPORARY.match(os.path.basename(name)):
                problems.append("temporary left: %s" % short(name))
            elif name not in may_appear:
                problems.append("new file left: %s" % short(name))
        for name, state in sorted(before.items()):
            if name in may_change:
                continue
            if name not in after:
                problems.append("removed: %s" % short(name))
            elif after[name] != state:
                what = "earlier file changed" if stat.S_ISREG(state[0]) else "changed"
                if after[name][0] != state[0]:
                    what = "earlier file replaced by another kind of file"
                problems.append("%s: %s" % (what, short(name)))
        return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="folder with the built programs")
    parser.add_argument("--only", help="run only the cases whose 'situation | operation' contains this")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    options = parser.parse_args()
    # A run started with these signals ignored would pass that on to the programs.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, frame: sys.exit(128 + number))
    signal.signal(signal.SIGINT, signal.default_int_handler)

    scratch = tempfile.mkdtemp(prefix="output_rules-")
    os.chmod(scratch, 0o755)
    passed = failed = skipped = 0
    try:
        bench = Bench(os.path.abspath(options.bin), scratch)
        bench.prepare()
        for row in ROWS:
            skip_reason = None
            for op in OPS:
                label = "%s | %s" % (row.situation, op.name)
                if options.only and options.only not in label or row.only and op.name not in row.only:
                    continue
                try:
                    problems = bench.run_case(row, op)
                except Skip as reason:
                    skip_reason = str(reason)
                    skipped += 1
                    continue
                if problems:
                    failed += 1
                    print("FAIL %s: %s" % (label, "; ".join(problems)), flush=True)
                else:
                    passed += 1
            if skip_reason:
                print("SKIP %s: %s" % (row.situation, skip_reason), flush=True)
    finally:
        if options.keep:
            print("scratch folder kept: " + scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print("output_rules: %d cases, %d passed, %d failed, %d skipped" % (
        passed + failed + skipped, passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
