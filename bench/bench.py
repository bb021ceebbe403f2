#!/usr/bin/env python3
"""Measures vesk, tolva and pramo against the standard lossless tools.

Prints one Markdown table per codec: colour images (vesk beside lossless
JPEG 2000, JPEG XL and WebP), greyscale images (tolva beside the same three)
and files (pramo beside bzip2, xz and zstd). Every row checks that what the
tool restored is identical to its input; a mismatch or a failing tool fails
the run. The peers read every image from a copy with a conventional header.
The own codecs are deterministic: each file they write must have the size that
bench/expected_sizes.json gives for its input, or the run fails. Times are
medians over --runs runs of each command, measured as the wall time of the
process; peak memory is the maximum resident set size, taken by GNU time.

--check-sizes runs only the own codecs, once on every input the table is made
from, and fails on any input not restored exactly or any size not as the table
gives; --write-expected makes the same run and rewrites the table from it.

Only the Python standard library is used.
"""

import argparse
import copy
import datetime
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CODECS = ("vesk", "tolva", "pramo")
# vesk runs the JPEG-2000 coder that lies beside its executable.
BUILD_TARGETS = {"vesk": ("j2kcoder", "vesk"), "tolva": ("tolva",), "pramo": ("pramo",)}
QUICK_IMAGES = 2
QUICK_FILES = 2
# The exact coded sizes of the own codecs on every input they are known for.
EXPECTED_SIZES = os.path.join(REPO, "bench", "expected_sizes.json")
# Stand-in data when ../shared/data is absent: the colour and greyscale samples, which are
# also the file set.
SAMPLES = os.path.join(REPO, "samples")


class BenchError(Exception):
    """A fault that stops the benchmark (bad data folder, tool failure)."""


# ---------------------------------------------------------------------------
# Netpbm rasters

class Raster:
    """Decoded samples of a binary PGM or PPM, independent of header form.

    Samples are kept as one byte each when every value fits in 8 bits, so a
    16-bit file holding 8-bit values compares equal to the 8-bit file.
    """

    def __init__(self, width, height, channels, depth, samples):
        self.width = width
        self.height = height
        self.channels = channels
        self.depth = depth
        self.samples = samples

    @property
    def pixels(self):
        return self.width * self.height

    def describe(self):
        return "%dx%d, %d channel(s), %d-bit" % (self.width, self.height, self.channels, self.depth)


def _header_fields(data, count):
    """Reads `count` decimal fields after the magic; returns them and the data offset."""
    fields = []
    pos = 2
    while len(fields) < count:
        if pos >= len(data):
            raise BenchError("truncated header")
        byte = data[pos:pos + 1]
        if byte == b"#":
            end = data.find(b"\n", pos)
            if end < 0:
                raise BenchError("truncated header")
            pos = end + 1
        elif byte.isspace():
            pos += 1
        elif byte.isdigit():
            start = pos
            while pos < len(data) and data[pos:pos + 1].isdigit():
                pos += 1
            fields.append(int(data[start:pos]))
        else:
            raise BenchError("bad header character %r" % byte)
    # Exactly one white-space byte separates the maximum value from the samples.
    if pos >= len(data) or not data[pos:pos + 1].isspace():
        raise BenchError("no white space after the header")
    return fields, pos + 1


def parse_netpbm(data):
    magic = data[:2]
    if magic not in (b"P5", b"P6"):
        raise BenchError("not a binary PGM or PPM")
    (width, height, maxval), offset = _header_fields(data, 3)
    if width <= 0 or height <= 0 or not 0 < maxval < 65536:
        raise BenchError("bad size or maximum value")
    channels = 1 if magic == b"P5" else 3
    sample_bytes = 1 if maxval < 256 else 2
    needed = width * height * channels * sample_bytes
    body = data[offset:]
    if len(body) < needed:
        raise BenchError("truncated samples (%d of %d bytes)" % (len(body), needed))
    if len(body) > needed:
        raise BenchError("%d bytes after the samples" % (len(body) - needed))
    if sample_bytes == 1:
        return Raster(width, height, channels, 8, bytes(body))
    high = body[0::2]
    if high.count(0) == len(high):
        return Raster(width, height, channels, 8, bytes(body[1::2]))
    return Raster(width, height, channels, 16, bytes(body))


def read_netpbm(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise BenchError("%s: %s" % (path, e.strerror))
    try:
        return parse_netpbm(data)
    except BenchError as e:
        raise BenchError("%s: %s" % (path, e))


def write_netpbm8(path, raster):
    """Writes 8-bit samples as PGM or PPM with the header every tool reads: the magic, the size
    and the maximum value each on a line of its own."""
    magic = b"P5" if raster.channels == 1 else b"P6"
    with open(path, "wb") as f:
        f.write(b"%s\n%d %d\n255\n" % (magic, raster.width, raster.height))
        f.write(raster.samples)


def grey_as_rgb(raster):
    rgb = bytearray(len(raster.samples) * 3)
    for channel in range(3):
        rgb[channel::3] = raster.samples
    return Raster(raster.width, raster.height, 3, raster.depth, bytes(rgb))


def compare_rasters(reference, restored):
    """Returns None when the pixels are identical, otherwise what differs.

    A greyscale reference restored as RGB with three equal channels (WebP
    decodes to RGB only) counts as identical.
    """
    if reference.channels == 1 and restored.channels == 3:
        reference = grey_as_rgb(reference)
    if (reference.width, reference.height, reference.channels) != \
            (restored.width, restored.height, restored.channels):
        return "restored %s, original %s" % (restored.describe(), reference.describe())
    if reference.depth != restored.depth:
        return "restored %d-bit values, original %d-bit" % (restored.depth, reference.depth)
    if reference.samples != restored.samples:
        first = next(i for i, (a, b) in enumerate(zip(reference.samples, restored.samples)) if a != b)
        sample_bytes = reference.depth // 8
        return "sample %d of %d differs" % (first // sample_bytes, len(reference.samples) // sample_bytes)
    return None


# ---------------------------------------------------------------------------
# Running commands

class Measure:
    def __init__(self, seconds, peak_kib=None):
        self.seconds = seconds
        self.peak_kib = peak_kib


# The kernel's peak-memory figure of a child forked from this interpreter
# starts at the interpreter's own size, so peak memory is taken by GNU time,
# whose small process forks the tool.
GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run(command, cwd, stdin_path=None, stdout_path=None, peak_memory=False):
    """Runs one command and measures its wall time, or its peak resident memory."""
    program = os.path.basename(command[0])
    memory_file = tempfile.NamedTemporaryFile(prefix="bench-peak-", delete=False) if peak_memory else None
    if memory_file:
        memory_file.close()
        command = [GNU_TIME, "-f", "%M", "-o", memory_file.name] + command
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    errors = tempfile.TemporaryFile()
    try:
        start = time.perf_counter()
        try:
            status = subprocess.call(command, cwd=cwd, stdin=stdin, stdout=stdout, stderr=errors)
        except OSError as e:
            raise BenchError("cannot start %s: %s" % (program, e.strerror))
        seconds = time.perf_counter() - start
        if status != 0:
            errors.seek(0)
            message = errors.read().decode("utf-8", "replace").strip().splitlines()
            tail = message[-1] if message else "no message"
            raise BenchError("%s exited with status %d (%s)" % (program, status, tail))
        return Measure(seconds, read_peak_kib(memory_file.name) if memory_file else None)
    finally:
        errors.close()
        for f in (stdin, stdout):
            if f is not subprocess.DEVNULL:
                f.close()
        if memory_file:
            os.remove(memory_file.name)


def read_peak_kib(path):
    with open(path) as f:
        lines = f.read().split()
    if not lines or not lines[-1].isdigit():
        raise BenchError("no peak memory from %s" % GNU_TIME)
    return int(lines[-1])


def clear_directory(path):
    for name in os.listdir(path):
        full = os.path.join(path, name)
        if os.path.isdir(full):
            shutil.rmtree(full)
        else:
            os.remove(full)


def remove_if_present(paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


# ---------------------------------------------------------------------------
# Tools

class Tool:
    """One coder: how it encodes and decodes inside a work directory.

    `encode(source)` and `decode()` return the command, and the names of the
    coded files and the restored file are relative to the work directory.
    A command whose output goes to standard output names it in `*_stdout`.
    """

    def __init__(self, name, shown, programs, encode, decode, coded, restored,
                 encode_stdout=None, decode_stdin=None, decode_stdout=None):
        self.name = name
        self.shown = shown
        self.programs = programs
        self.encode = encode
        self.decode = decode
        self.coded = coded
        self.restored = restored
        self.encode_stdout = encode_stdout
        self.decode_stdin = decode_stdin
        self.decode_stdout = decode_stdout
        self.missing = None

    def locate(self, bin_dir=None):
        """Finds the tool's programs; sets `missing` to a reason when one is absent."""
        paths = []
        for program in self.programs:
            if bin_dir is not None:
                path = os.path.join(bin_dir, program)
                found = path if os.access(path, os.X_OK) else None
            else:
                found = shutil.which(program)
            if found is None:
                self.missing = "%s not found%s" % (program, " in " + bin_dir if bin_dir else "")
                return
            paths.append(os.path.abspath(found))
        self.paths = dict(zip(self.programs, paths))

    def program(self, name):
        return self.paths[name]


def vesk_tool(bin_dir):
    tool = Tool("vesk", "`vesk -e` / `vesk -d`", ("vesk", "j2kcoder"),
                encode=lambda src: [tool.program("vesk"), "-e", src, "code.bin"],
                decode=lambda: [tool.program("vesk"), "-d", "code.bin", "out.ppm"],
                coded=("code.bin", "coded_Y.jpc", "coded_U0.jpc", "coded_V0.jpc"),
                restored="out.ppm")
    tool.locate(bin_dir)
    return tool


def tolva_tool(bin_dir):
    tool = Tool("tolva", "`tolva e` / `tolva d`", ("tolva",),
                encode=lambda src: [tool.program("tolva"), "e", src, "code.tolva"],
                decode=lambda: [tool.program("tolva"), "d", "code.tolva", "out.pgm"],
                coded=("code.tolva",), restored="out.pgm")
    tool.locate(bin_dir)
    return tool


def image_peers(extension):
    """The standard lossless image coders, all single-threaded like the bench's own."""
    out = "out." + extension
    opj = Tool("JPEG 2000", "`opj_compress` / `opj_decompress`", ("opj_compress", "opj_decompress"),
               encode=lambda src: [opj.program("opj_compress"), "-i", src, "-o", "code.j2k"],
               decode=lambda: [opj.program("opj_decompress"), "-i", "code.j2k", "-o", out],
               coded=("code.j2k",), restored=out)
    jxl = Tool("JPEG XL", "`cjxl -d 0 --num_threads=1` / `djxl --num_threads=1`", ("cjxl", "djxl"),
               encode=lambda src: [jxl.program("cjxl"), "-d", "0", "--num_threads=1", src, "code.jxl"],
               decode=lambda: [jxl.program("djxl"), "--num_threads=1", "code.jxl", out],
               coded=("code.jxl",), restored=out)
    # dwebp writes greyscale images as RGB; the comparison accepts that.
    webp = Tool("WebP", "`cwebp -lossless -exact` / `dwebp -ppm`", ("cwebp", "dwebp"),
                encode=lambda src: [webp.program("cwebp"), "-quiet", "-lossless", "-exact", src, "-o", "code.webp"],
                decode=lambda: [webp.program("dwebp"), "-quiet", "code.webp", "-ppm", "-o", "out.ppm"],
                coded=("code.webp",), restored="out.ppm")
    for tool in (opj, jxl, webp):
        tool.locate()
    return [opj, jxl, webp]


def pramo_tool(bin_dir):
    tool = Tool("pramo", "`pramo e` / `pramo d`", ("pramo",),
                encode=lambda src: [tool.program("pramo"), "e", src, "code.pramo"],
                decode=lambda: [tool.program("pramo"), "d", "code.pramo", "out"],
                coded=("code.pramo",), restored="out")
    tool.locate(bin_dir)
    return tool


def stream_peer(name, program, level, extension):
    tool = Tool(name, "`%s %s` / `%s -d`" % (program, level, program), (program,),
                encode=lambda src: [tool.program(program), level, "-c", src],
                decode=lambda: [tool.program(program), "-d", "-c"],
                coded=("code." + extension,), restored="out",
                encode_stdout="code." + extension, decode_stdin="code." + extension, decode_stdout="out")
    tool.locate()
    return tool


def file_peers():
    return [stream_peer("bzip2", "bzip2", "-9", "bz2"),
            stream_peer("xz", "xz", "-9", "xz"),
            stream_peer("zstd", "zstd", "-19", "zst")]


# ---------------------------------------------------------------------------
# Measuring one input with one tool

class Result:
    def __init__(self, coded_sizes, encode_seconds, decode_seconds, peaks, difference):
        self.coded_sizes = coded_sizes
        self.coded_bytes = sum(coded_sizes.values())
        self.encode_seconds = encode_seconds
        self.decode_seconds = decode_seconds
        self.peaks = peaks
        self.difference = difference


class Coding:
    """What `code_and_restore` measured and where the restored output lies."""

    def __init__(self, coded_sizes, encode_seconds, decode_seconds, peaks, restored):
        self.coded_sizes = coded_sizes
        self.encode_seconds = encode_seconds
        self.decode_seconds = decode_seconds
        self.peaks = peaks
        self.restored = restored

    def result(self, difference):
        return Result(self.coded_sizes, self.encode_seconds, self.decode_seconds, self.peaks, difference)


def code_and_restore(tool, source, workdir, runs, peak_memory=False):
    """Encodes `source` and decodes it again, `runs` times each, in an empty `workdir`.

    The times are the medians of those runs; with `peak_memory`, one more run
    of each under GNU time gives the peak resident memory (KiB). Coded and
    restored files are removed before every run, so what is measured and
    compared is always what the last run wrote.
    """
    clear_directory(workdir)
    coded = [os.path.join(workdir, name) for name in tool.coded]
    restored = os.path.join(workdir, tool.restored)

    def in_work(name):
        return os.path.join(workdir, name) if name else None

    def encode(measure_memory=False):
        remove_if_present(coded)
        measure = run(tool.encode(source), workdir, stdout_path=in_work(tool.encode_stdout),
                      peak_memory=measure_memory)
        missing = [name for name, path in zip(tool.coded, coded) if not os.path.exists(path)]
        if missing:
            raise BenchError("%s wrote no %s" % (tool.name, ", ".join(missing)))
        return measure

    def decode(measure_memory=False):
        remove_if_present([restored])
        measure = run(tool.decode(), workdir, stdin_path=in_work(tool.decode_stdin),
                      stdout_path=in_work(tool.decode_stdout), peak_memory=measure_memory)
        if not os.path.exists(restored):
            raise BenchError("%s wrote no %s" % (tool.name, tool.restored))
        return measure

    encode_seconds = statistics.median(encode().seconds for _ in range(runs))
    if peak_memory:
        encode_peak = encode(True).peak_kib
    decode_seconds = statistics.median(decode().seconds for _ in range(runs))
    peaks = (encode_peak, decode(True).peak_kib) if peak_memory else None
    coded_sizes = {name: os.path.getsize(path) for name, path in zip(tool.coded, coded)}
    return Coding(coded_sizes, encode_seconds, decode_seconds, peaks, restored)


def measure_image(tool, source, reference, workdir, runs):
    coding = code_and_restore(tool, source, workdir, runs)
    return coding.result(compare_rasters(reference, read_netpbm(coding.restored)))


def measure_file(tool, source, workdir, runs, peak_memory):
    coding = code_and_restore(tool, source, workdir, runs, peak_memory)
    difference = None
    if not files_identical(source, coding.restored):
        difference = "restored %d bytes differ from the original %d" % (
            os.path.getsize(coding.restored), os.path.getsize(source))
    return coding.result(difference)


def files_identical(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            block_a = fa.read(1 << 20)
            if block_a != fb.read(1 << 20):
                return False
            if not block_a:
                return True


# ---------------------------------------------------------------------------
# Expected coded sizes

def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def installed_version(package):
    """The Debian version of `package`, or None where dpkg cannot tell."""
    try:
        found = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                               text=True, stdin=subprocess.DEVNULL)
    except OSError:
        return None
    return found.stdout.strip() or None if found.returncode == 0 else None


class ExpectedSizes:
    """The exact size of every file an own codec writes, by the digest of its input.

    The codecs are deterministic, so any difference from the table is a fault, with one
    exception: vesk's JPEG-2000 side files come from the OpenJPEG library, so they are checked
    only when the library is the version the table was made with, and reported otherwise.
    """

    def __init__(self, path):
        try:
            with open(path) as f:
                table = json.load(f)
        except (OSError, ValueError) as e:
            raise BenchError("%s: %s" % (path, e))
        self.table = table
        self.sizes = table["sizes"]
        self.side_files = set(table["side_files"])
        self.library = table["side_files_library"]
        self.library_found = installed_version(self.library["package"])

    def library_matches(self):
        return self.library_found == self.library["version"]

    def entry(self, codec, digest):
        return self.sizes.get(codec, {}).get(digest)

    def compare(self, codec, digest, label, coded_sizes):
        """Returns (faults, notes): sizes that differ from the table, and what was not checked."""
        expected = self.entry(codec, digest)
        if expected is None:
            return [], ["%s: no expected size (an input the table does not know)" % label]
        faults, notes = [], []
        for name, size in sorted(coded_sizes.items()):
            want = expected.get(name)
            if want == size:
                continue
            text = "%s: %s is %d bytes, expected %s" % (expected["input"], name, size, want)
            if name in self.side_files and not self.library_matches():
                notes.append("%s (made with %s %s, here %s)" % (
                    text, self.library["package"], self.library["version"], self.library_found or "unknown"))
            else:
                faults.append(text)
        return faults, notes


# ---------------------------------------------------------------------------
# Tables

class Table:
    def __init__(self, title, columns, right_aligned):
        self.title = title
        self.columns = columns
        self.right_aligned = right_aligned
        self.rows = []
        self.notes = []

    def markdown(self):
        lines = ["### " + self.title, ""]
        lines.append("| " + " | ".join(self.columns) + " |")
        lines.append("|" + "|".join("---:" if c in self.right_aligned else "---" for c in self.columns) + "|")
        for row in self.rows:
            lines.append("| " + " | ".join(cell.replace("|", "\\|") for cell in row) + " |")
        lines.extend([""] + self.notes + ([""] if self.notes else []))
        return "\n".join(lines)


class Outcome:
    """Collects the faults that make the run fail."""

    def __init__(self):
        self.failures = []
        self.absent = set()

    def fail(self, message):
        self.failures.append(message)
        print("bench: " + message, file=sys.stderr)


def progress(message):
    print(message, file=sys.stderr, flush=True)


def note_missing_tools(tools, outcome):
    """The table's first tool is the bench's own codec: missing, it fails the run."""
    if tools[0].missing:
        outcome.fail("%s: %s" % (tools[0].name, tools[0].missing))
    outcome.absent.update(tool.name for tool in tools[1:] if tool.missing)


def missing_label(tools, tool):
    return ("NOT BUILT: " if tool is tools[0] else "absent: ") + tool.missing


def check_sizes(expected, tool, source, result, table, outcome):
    """The own codec's coded sizes against the table; returns the faults found."""
    faults, notes = expected.compare(tool.name, file_digest(source), os.path.basename(source),
                                     result.coded_sizes)
    for fault in faults:
        outcome.fail("%s on %s" % (tool.name, fault))
    table.notes.extend("%s size not checked: %s" % (tool.name, note) for note in notes)
    return faults


def image_table(title, tools, images, workroot, runs, outcome, expected):
    """images: list of (name, source for the own codec, source for the peers, reference raster)."""
    table = Table(title, ["codec", "command", "bits per pixel", "encode ms/image", "decode ms/image", "restored"],
                  {"bits per pixel", "encode ms/image", "decode ms/image"})
    note_missing_tools(tools, outcome)
    for index, tool in enumerate(tools):
        if tool.missing:
            table.rows.append([tool.name, tool.shown, "-", "-", "-", missing_label(tools, tool)])
            continue
        workdir = os.path.join(workroot, "work-%d" % index)
        os.makedirs(workdir, exist_ok=True)
        results, bad = [], []
        for name, own_source, peer_source, reference in images:
            progress("  %s: %s" % (tool.name, name))
            try:
                result = measure_image(tool, own_source if index == 0 else peer_source, reference, workdir, runs)
            except BenchError as e:
                bad.append("%s: %s" % (name, e))
                outcome.fail("%s on %s: %s" % (tool.name, name, e))
                continue
            results.append((reference.pixels, result))
            if index == 0:
                bad.extend(check_sizes(expected, tool, own_source, result, table, outcome))
            if result.difference:
                bad.append("%s: %s" % (name, result.difference))
                outcome.fail("%s on %s: restored image is DIFFERENT: %s" % (tool.name, name, result.difference))
        table.rows.append(image_row(tool, results, len(images), bad))
    return table


def image_row(tool, results, image_count, bad):
    if not results:
        return [tool.name, tool.shown, "-", "-", "-", "FAILED: " + "; ".join(bad)]
    pixels = sum(p for p, _ in results)
    bits = sum(8 * r.coded_bytes for _, r in results)
    encode_ms = 1000 * statistics.mean(r.encode_seconds for _, r in results)
    decode_ms = 1000 * statistics.mean(r.decode_seconds for _, r in results)
    if bad:
        verdict = "DIFFERENT, FAILED or WRONG SIZE on %d: %s" % (len(bad), "; ".join(bad))
    else:
        verdict = "identical (%d of %d)" % (image_count, image_count)
    return [tool.name, tool.shown, "%.4f" % (bits / pixels), "%.1f" % encode_ms, "%.1f" % decode_ms, verdict]


def file_table(title, tools, files, workroot, runs, outcome, expected):
    table = Table(title, ["file", "bytes", "codec", "coded bytes", "bits/byte", "compress MB/s",
                          "decompress MB/s", "peak MiB (c/d)", "restored"],
                  {"bytes", "coded bytes", "bits/byte", "compress MB/s", "decompress MB/s", "peak MiB (c/d)"})
    note_missing_tools(tools, outcome)
    for name, source in files:
        size = os.path.getsize(source)
        for index, tool in enumerate(tools):
            if tool.missing:
                table.rows.append([name, str(size), tool.name, "-", "-", "-", "-", "-", missing_label(tools, tool)])
                continue
            workdir = os.path.join(workroot, "work-%d" % index)
            os.makedirs(workdir, exist_ok=True)
            progress("  %s: %s" % (tool.name, name))
            try:
                result = measure_file(tool, source, workdir, runs, GNU_TIME is not None)
            except BenchError as e:
                outcome.fail("%s on %s: %s" % (tool.name, name, e))
                table.rows.append([name, str(size), tool.name, "-", "-", "-", "-", "-", "FAILED: %s" % e])
                continue
            if result.difference:
                outcome.fail("%s on %s: restored file is DIFFERENT: %s" % (tool.name, name, result.difference))
            faults = check_sizes(expected, tool, source, result, table, outcome) if index == 0 else []
            table.rows.append(file_row(name, size, tool, result, faults))
    table.notes.append("Codecs: " + ", ".join("%s = %s" % (t.name, t.shown) for t in tools) + ".")
    if GNU_TIME is None:
        table.notes.append("Peak memory: absent (no /usr/bin/time).")
    return table


def file_row(name, size, tool, result, faults):
    megabytes = size / 1e6
    verdicts = (["DIFFERENT: " + result.difference] if result.difference else []) + \
        ["WRONG SIZE: " + fault for fault in faults]
    return [name, str(size), tool.name, str(result.coded_bytes),
            "%.3f" % (8 * result.coded_bytes / size) if size else "-",
            "%.2f" % (megabytes / result.encode_seconds),
            "%.2f" % (megabytes / result.decode_seconds),
            "%.1f / %.1f" % (result.peaks[0] / 1024, result.peaks[1] / 1024) if result.peaks else "-",
            "; ".join(verdicts) if verdicts else "identical"]


# ---------------------------------------------------------------------------
# Data sets

def list_inputs(folder, suffix, limit):
    if not os.path.isdir(folder):
        raise BenchError("no folder %s" % folder)
    names = sorted(n for n in os.listdir(folder)
                   if n.endswith(suffix) and os.path.isfile(os.path.join(folder, n)))
    if not names:
        raise BenchError("no %sfiles in %s" % (suffix + " " if suffix else "", folder))
    return names[:limit] if limit else names


def data_folders(data):
    """The folders of the colour images, the greyscale images and the files."""
    if data is None:
        return SAMPLES, SAMPLES, SAMPLES
    return os.path.join(data, "kodak"), os.path.join(data, "grey"), os.path.join(data, "corpus")


def colour_images(folder, limit, workroot):
    """vesk reads the image as it is; the peers get a copy with a conventional header.

    Some peers read only a header with its fields on separate lines, and an
    image such as the colour sample has all of it on one line.
    """
    os.makedirs(os.path.join(workroot, "colour-inputs"))
    images = []
    for name in list_inputs(folder, ".ppm", limit):
        source = os.path.join(folder, name)
        reference = read_netpbm(source)
        if reference.channels != 3 or reference.depth != 8:
            raise BenchError("%s: not an 8-bit colour PPM" % source)
        peer = os.path.join(workroot, "colour-inputs", name)
        write_netpbm8(peer, reference)
        images.append((name, source, peer, reference))
    return images


def grey_images(folder, limit, workroot):
    """tolva reads two bytes a sample; the peers get the same values as 8-bit PGM.

    tolva codes a copy in the work folder, so that no run touches the data
    folder.
    """
    os.makedirs(os.path.join(workroot, "grey-inputs"))
    images = []
    for name in list_inputs(folder, ".pgm", limit):
        source = os.path.join(folder, name)
        reference = read_netpbm(source)
        if reference.channels != 1 or reference.depth != 8:
            raise BenchError("%s: not a greyscale PGM of 8-bit values" % source)
        own = os.path.join(workroot, "grey-inputs", name)
        shutil.copyfile(source, own)
        peer = os.path.join(workroot, "grey-inputs", "8bit-" + name)
        write_netpbm8(peer, reference)
        images.append((name, own, peer, reference))
    return images


def corpus_files(folder, limit, workroot):
    """The files and, as one more input, their concatenation."""
    names = list_inputs(folder, "", limit)
    files = [(name, os.path.join(folder, name)) for name in names]
    return files + [concatenation(files, workroot)]


def concatenation(files, workroot):
    joined = os.path.join(workroot, "concatenated-%d" % len(files))
    with open(joined, "wb") as out:
        for _, path in files:
            with open(path, "rb") as f:
                shutil.copyfileobj(f, out)
    return ("all %d concatenated" % len(files), joined)


# ---------------------------------------------------------------------------
# The size run: every input once through the own codecs, against the table or into it

OWN_TOOLS = {"vesk": vesk_tool, "tolva": tolva_tool, "pramo": pramo_tool}


class Coded:
    """An input that an own codec coded and restored exactly, and the sizes of what it wrote."""

    def __init__(self, codec, label, digest, sizes):
        self.codec = codec
        self.label = label
        self.digest = digest
        self.sizes = sizes


def size_run_inputs(data, codecs, workroot):
    """The inputs of the size run, by codec: (label, source, reference raster or None, digest).

    They are the inputs any benchmark run can meet: with a data set, every image of kodak/ and
    grey/, every file of corpus/, the concatenation of all of them and that of the quick run's
    first files; and always the samples, which stand in for a missing data set. Inputs of the
    same content are coded once.
    """
    inputs = {codec: [] for codec in codecs}
    seen = set()

    def add(codec, label, source, reference):
        digest = file_digest(source)
        if (codec, digest) not in seen:
            seen.add((codec, digest))
            inputs[codec].append((label, source, reference, digest))

    for index, folder in enumerate(([data] if data is not None else []) + [None]):
        colour_folder, grey_folder, file_folder = data_folders(folder)
        root = os.path.join(workroot, "inputs-%d" % index)
        os.makedirs(root)
        if "vesk" in codecs:
            for name, own, _, reference in colour_images(colour_folder, None, root):
                add("vesk", name, own, reference)
        if "tolva" in codecs:
            for name, own, _, reference in grey_images(grey_folder, None, root):
                add("tolva", name, own, reference)
        if "pramo" in codecs:
            files = corpus_files(file_folder, None, root)
            if len(files) - 1 > QUICK_FILES:
                files.append(concatenation(files[:QUICK_FILES], root))
            for name, source in files:
                add("pramo", name, source, None)
    return inputs


def size_run(args, outcome):
    """Codes and restores every input once with each own codec; returns what was restored exactly."""
    bin_dir = program_folder(args, outcome)
    if args.data is None:
        progress("bench: no data set; coding the samples in samples/ only")
    coded = []
    with tempfile.TemporaryDirectory(prefix="bench-sizes-") as workroot:
        inputs = size_run_inputs(args.data, args.codecs, workroot)
        for codec in args.codecs:
            tool = OWN_TOOLS[codec](bin_dir)
            if tool.missing:
                outcome.fail("%s: %s" % (codec, tool.missing))
                continue
            progress("%s: %d input%s" % (codec, len(inputs[codec]), "" if len(inputs[codec]) == 1 else "s"))
            workdir = os.path.join(workroot, "work-" + codec)
            os.makedirs(workdir)
            for label, source, reference, digest in inputs[codec]:
                try:
                    if reference is None:
                        result = measure_file(tool, source, workdir, 1, False)
                    else:
                        result = measure_image(tool, source, reference, workdir, 1)
                except BenchError as e:
                    outcome.fail("%s on %s: %s" % (codec, label, e))
                    continue
                if result.difference:
                    outcome.fail("%s on %s: restored output is DIFFERENT: %s" % (codec, label, result.difference))
                    continue
                coded.append(Coded(codec, label, digest, result.coded_sizes))
    return coded


def check_table(expected, coded, outcome):
    """Every coded size against the table; an input the table does not know is a fault here."""
    for c in coded:
        if expected.entry(c.codec, c.digest) is None:
            outcome.fail("%s on %s: an input the table does not know (--write-expected adds it)" % (c.codec, c.label))
            continue
        faults, notes = expected.compare(c.codec, c.digest, c.label, c.sizes)
        for fault in faults:
            outcome.fail("%s on %s" % (c.codec, fault))
        for note in notes:
            progress("bench: %s size not checked: %s" % (c.codec, note))


def rewritten_table(expected, coded, outcome):
    """The table with an entry made from what the codecs wrote for every coded input.

    Returns the table and the changes, one line each. Entries of inputs this run did not code
    stay as they are. vesk's side-file sizes are taken from this run when the installed
    OpenJPEG library is the table's, or when this run codes every image the table has side
    files for (the table then names the installed version); otherwise the table's side-file
    sizes are kept, and an input without them is a fault.
    """
    table = copy.deepcopy(expected.table)
    library = table["side_files_library"]
    changes = []
    keep_side_files = False
    if not expected.library_matches():
        known = set(table["sizes"].get("vesk", {}))
        recoded = {c.digest for c in coded if c.codec == "vesk"}
        if expected.library_found is not None and known <= recoded:
            changes.append("side files made with %s: %s -> %s" % (
                library["package"], library["version"], expected.library_found))
            library["version"] = expected.library_found
        else:
            keep_side_files = True
            progress("bench: side-file sizes kept: the table's come from %s %s, here %s, and this run does not "
                     "code every image the table has them for" % (
                         library["package"], library["version"], expected.library_found or "unknown"))
    for c in coded:
        entries = table["sizes"].setdefault(c.codec, {})
        old = entries.get(c.digest)
        new = dict(c.sizes, input=c.label)
        if keep_side_files:
            for name in expected.side_files & set(c.sizes):
                if old is None or name not in old:
                    outcome.fail("%s on %s: no %s size in the table to keep" % (c.codec, c.label, name))
                else:
                    new[name] = old[name]
        if old is None:
            changes.append("%s %s: new entry, %s" % (c.codec, c.label, ", ".join(
                "%s %d" % (name, size) for name, size in sorted(c.sizes.items()))))
        else:
            for key in sorted(set(old) | set(new)):
                if old.get(key) != new.get(key):
                    changes.append("%s %s: %s %s -> %s" % (c.codec, c.label, key, old.get(key, "none"),
                                                         new.get(key, "none")))
        entries[c.digest] = new
    recoded = {(c.codec, c.digest) for c in coded}
    kept = {codec: sum((codec, digest) not in recoded for digest in entries)
            for codec, entries in sorted(table["sizes"].items())}
    if any(kept.values()):
        progress("bench: entries of inputs this run did not code are kept: %s" % ", ".join(
            "%s %d" % (codec, count) for codec, count in kept.items() if count))
    return table, changes


def write_table(path, table):
    """Writes the table in its one form (keys sorted, one-space indent), through a file beside it."""
    text = json.dumps(table, indent=1, sort_keys=True) + "\n"
    temporary = path + ".new"
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)


def sizes_main(args):
    outcome = Outcome()
    try:
        expected = ExpectedSizes(EXPECTED_SIZES)
        coded = size_run(args, outcome)
    except BenchError as e:
        print("bench: " + str(e), file=sys.stderr)
        return 2
    shown = os.path.relpath(EXPECTED_SIZES, REPO)
    if args.check_sizes:
        check_table(expected, coded, outcome)
    else:
        table, changes = rewritten_table(expected, coded, outcome)
        if not outcome.failures:
            for change in changes:
                print(change)
            if table != expected.table:
                write_table(EXPECTED_SIZES, table)
    if outcome.failures:
        print("bench: FAILED: %d fault(s)%s:" % (
            len(outcome.failures), "" if args.check_sizes else ", %s left as it was" % shown), file=sys.stderr)
        for failure in outcome.failures:
            print("  " + failure, file=sys.stderr)
        return 1
    counts = ", ".join("%s %d" % (codec, sum(c.codec == codec for c in coded)) for codec in args.codecs)
    if args.check_sizes:
        print("bench: every input restored exactly and every coded size as %s gives (%s)" % (shown, counts),
              file=sys.stderr)
    elif changes:
        print("bench: %s rewritten from this run (%s): %d change(s)" % (shown, counts, len(changes)), file=sys.stderr)
    else:
        print("bench: %s unchanged: every size as this run wrote it (%s)" % (shown, counts), file=sys.stderr)
    return 0


# ---------------------------------------------------------------------------
# Building

def build_codecs(build_dir, codecs, outcome):
    """Builds the codecs' targets; a codec whose target fails is reported, not built."""
    if shutil.which("cmake") is None:
        for codec in codecs:
            outcome.fail("%s: cannot build, cmake is not installed" % codec)
        return
    os.makedirs(build_dir, exist_ok=True)
    log = os.path.join(build_dir, "bench-configure.log")
    progress("building in %s" % build_dir)
    with open(log, "wb") as f:
        configured = subprocess.call(["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                                      "-DBENCH_TESTS=OFF"], stdout=f, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
    if configured != 0:
        for codec in codecs:
            outcome.fail("%s: cannot build, cmake configuration failed (see %s)" % (codec, log))
        return
    jobs = str(min(8, os.cpu_count() or 1))
    for codec in codecs:
        for target in BUILD_TARGETS[codec]:
            log = os.path.join(build_dir, "bench-build-%s.log" % target)
            with open(log, "wb") as f:
                status = subprocess.call(["cmake", "--build", build_dir, "--target", target, "-j", jobs],
                                         stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            if status != 0:
                outcome.fail("%s: target %s failed to build (see %s)" % (codec, target, log))
                break


# ---------------------------------------------------------------------------

def default_data():
    path = os.path.normpath(os.path.join(REPO, "..", "shared", "data"))
    return path if os.path.isdir(path) else None


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="bench", description="Lossless codecs of this bench against the standard tools.")
    parser.add_argument("--data", default=default_data(),
                        help="folder with kodak/, grey/ and corpus/ (default ../shared/data beside the "
                             "repository, else the samples in samples/)")
    parser.add_argument("--runs", type=int, help="runs of every command; times are medians (default 3, --quick 1)")
    parser.add_argument("--quick", action="store_true",
                        help="small subset: %d images per image set, %d corpus files, 1 run" % (QUICK_IMAGES, QUICK_FILES))
    parser.add_argument("--codecs", default=",".join(CODECS),
                        help="comma-separated codecs to measure (default %s)" % ",".join(CODECS))
    parser.add_argument("--bin", help="use the executables in this folder instead of building them")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench-release"),
                        help="build folder (default build/bench-release)")
    parser.add_argument("--output", help="also write the tables to this Markdown file")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--check-sizes", action="store_true",
                      help="only code and restore, once with each own codec, every input of the data set "
                           "and the samples, and check every coded size against %s (no peers, no timing; "
                           "a --data folder that does not exist leaves the samples alone)"
                           % os.path.relpath(EXPECTED_SIZES, REPO))
    mode.add_argument("--write-expected", action="store_true",
                      help="the same run, rewriting %s from what the codecs write and printing every "
                           "change" % os.path.relpath(EXPECTED_SIZES, REPO))
    args = parser.parse_args(argv)
    args.size_run = args.check_sizes or args.write_expected
    if args.size_run:
        given = [option for option, value in (("--quick", args.quick), ("--runs", args.runs is not None),
                                              ("--output", args.output is not None)) if value]
        if given:
            parser.error("%s: not with --check-sizes or --write-expected" % ", ".join(given))
    args.codecs = [c.strip() for c in args.codecs.split(",") if c.strip()]
    unknown = [c for c in args.codecs if c not in CODECS]
    if unknown or not args.codecs:
        parser.error("--codecs takes names from %s" % ", ".join(CODECS))
    if args.runs is None:
        args.runs = 1 if args.quick else 3
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.data is not None and not os.path.isdir(args.data):
        if not args.size_run:
            parser.error("--data %s is not a folder" % args.data)
        # The size run of a clone without the shared data: the samples alone.
        progress("bench: no folder %s" % args.data)
        args.data = None
    return args


def machine_line():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "Measured %s on %s (%d logical cores), %s." % (
        datetime.date.today().isoformat(), model, os.cpu_count() or 0, platform.system())


def shown_folder(folder):
    return os.path.basename(folder) + "/"


def program_folder(args, outcome):
    """The folder of the own programs: --bin, or the build folder after building them there."""
    if args.bin:
        return os.path.abspath(args.bin)
    build_codecs(os.path.abspath(args.build_dir), args.codecs, outcome)
    return os.path.join(os.path.abspath(args.build_dir), "bin")


def benchmark(args, outcome):
    bin_dir = program_folder(args, outcome)
    image_limit = QUICK_IMAGES if args.quick else None
    file_limit = QUICK_FILES if args.quick else None
    runs_text = "median of %d run%s" % (args.runs, "" if args.runs == 1 else "s")
    colour_folder, grey_folder, file_folder = data_folders(args.data)
    if args.data is None:
        progress("bench: no ../shared/data beside the repository; measuring the samples in samples/ instead")
    expected = ExpectedSizes(EXPECTED_SIZES)
    tables = []
    with tempfile.TemporaryDirectory(prefix="bench-") as workroot:
        if "vesk" in args.codecs:
            progress("colour images")
            os.makedirs(os.path.join(workroot, "colour"))
            images = colour_images(colour_folder, image_limit, os.path.join(workroot, "colour"))
            tables.append(image_table(
                "Colour images: vesk (%d images of %s, %s)" % (len(images), shown_folder(colour_folder), runs_text),
                [vesk_tool(bin_dir)] + image_peers("ppm"), images,
                os.path.join(workroot, "colour"), args.runs, outcome, expected))
        if "tolva" in args.codecs:
            progress("greyscale images")
            os.makedirs(os.path.join(workroot, "grey"))
            images = grey_images(grey_folder, image_limit, os.path.join(workroot, "grey"))
            tables.append(image_table(
                "Greyscale images: tolva (%d images of %s, %s)" % (len(images), shown_folder(grey_folder), runs_text),
                [tolva_tool(bin_dir)] + image_peers("pgm"), images,
                os.path.join(workroot, "grey"), args.runs, outcome, expected))
        if "pramo" in args.codecs:
            progress("files")
            os.makedirs(os.path.join(workroot, "files"))
            files = corpus_files(file_folder, file_limit, os.path.join(workroot, "files"))
            tables.append(file_table(
                "Files: pramo (%d files of %s and their concatenation, %s)" % (
                    len(files) - 1, shown_folder(file_folder), runs_text),
                [pramo_tool(bin_dir)] + file_peers(), files,
                os.path.join(workroot, "files"), args.runs, outcome, expected))
    return tables


def main(argv):
    args = parse_arguments(argv)
    if args.size_run:
        return sizes_main(args)
    outcome = Outcome()
    try:
        tables = benchmark(args, outcome)
    except BenchError as e:
        print("bench: " + str(e), file=sys.stderr)
        return 2
    text = "\n".join([machine_line(), ""] + [t.markdown() for t in tables])
    print(text)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    if outcome.failures:
        print("bench: FAILED: %d fault(s):" % len(outcome.failures), file=sys.stderr)
        for failure in outcome.failures:
            print("  " + failure, file=sys.stderr)
        return 1
    absent = " (absent, not measured: %s)" % ", ".join(sorted(outcome.absent)) if outcome.absent else ""
    print("bench: every restored output is identical to its input, every own codec's coded size as expected"
          + absent, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
