"""Checks of bench/bench.py: its PPM/PGM reading and pixel comparison, its comparison of coded
sizes with bench/expected_sizes.json, and, with built programs, the quick benchmark, the size check
and the table's rewriting on samples/ alone, as in a clone without the shared data.

    python3 -m unittest bench/test_bench.py

The runs on the samples take the programs of BENCH_BIN, else of build/release/bin or
build/bench-release/bin, and are skipped when none of these holds them.
"""

import hashlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# Loaded by path: from the repository's top, "bench" would name the folder.
_spec = importlib.util.spec_from_file_location(
    "bench_script", os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench.py"))
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)

GREY_2x2 = bytes([0, 7, 200, 255])


def pgm16(samples, header=b"P5 2 2 65535\n"):
    return header + b"".join(bytes([v >> 8, v & 0xFF]) for v in samples)


class ParseNetpbm(unittest.TestCase):
    def test_headers_and_sample_widths(self):
        cases = [
            ("line feeds", b"P5\n2 2\n255\n" + GREY_2x2, (1, 8, GREY_2x2)),
            ("spaces", b"P5 2 2 255 " + GREY_2x2, (1, 8, GREY_2x2)),
            ("comment lines", b"P5\n# made by a tool\n2 2\n# more\n255\n" + GREY_2x2, (1, 8, GREY_2x2)),
            ("16-bit holding 8-bit values", pgm16(GREY_2x2), (1, 8, GREY_2x2)),
            ("16-bit values above 255", pgm16([0, 256, 1, 65535]),
             (1, 16, bytes([0, 0, 1, 0, 0, 1, 255, 255]))),
            ("colour", b"P6 2 2 255\n" + bytes(range(12)), (3, 8, bytes(range(12)))),
            ("sample bytes that look like white space", b"P5 2 2 255\n\n\n\n\n", (1, 8, b"\n\n\n\n")),
        ]
        for name, data, (channels, depth, samples) in cases:
            with self.subTest(name):
                raster = bench.parse_netpbm(data)
                self.assertEqual((raster.width, raster.height, raster.channels, raster.depth, raster.samples),
                                 (2, 2, channels, depth, samples))

    def test_rejects_malformed_files(self):
        cases = [
            ("ASCII form", b"P2 2 2 255\n0 7 200 255\n"),
            ("truncated header", b"P5 2 2"),
            ("no separator after the maximum", b"P5 2 2 255"),
            ("truncated samples", b"P5 2 2 255\n" + GREY_2x2[:3]),
            ("bytes after the samples", b"P5 2 2 255\n" + GREY_2x2 + b"\0"),
            ("zero width", b"P5 0 2 255\n"),
            ("maximum above 16 bits", b"P5 1 1 65536\n\0\0"),
            ("letter in a field", b"P5 2x 2 255\n" + GREY_2x2),
        ]
        for name, data in cases:
            with self.subTest(name):
                with self.assertRaises(bench.BenchError):
                    bench.parse_netpbm(data)


class CompareRasters(unittest.TestCase):
    def test_identity_by_pixels(self):
        grey = bench.parse_netpbm(b"P5 2 2 255\n" + GREY_2x2)
        cases = [
            ("same pixels, other header", b"P5\n# c\n2 2\n255\n" + GREY_2x2, True),
            ("same values in two bytes a sample", pgm16(GREY_2x2), True),
            ("grey restored as equal RGB channels", b"P6 2 2 255\n" + bytes(v for v in GREY_2x2 for _ in range(3)), True),
            ("RGB channels that are not all the grey", b"P6 2 2 255\n" + bytes([0, 0, 0, 7, 7, 7, 200, 200, 201, 255, 255, 255]), False),
            ("one sample off", b"P5 2 2 255\n" + bytes([0, 7, 200, 254]), False),
            ("transposed size", b"P5 4 1 255\n" + GREY_2x2, False),
            ("values beyond 8 bits", pgm16([0, 7, 200, 255 + 256]), False),
        ]
        for name, restored, identical in cases:
            with self.subTest(name):
                difference = bench.compare_rasters(grey, bench.parse_netpbm(restored))
                self.assertEqual(difference is None, identical, difference)


class ExpectedSizes(unittest.TestCase):
    """An own codec's coded size that differs from the table fails the run, but for the side
    files of another OpenJPEG version, which are only reported."""

    def test_faults_and_notes(self):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "image.ppm")
            with open(source, "wb") as f:
                f.write(b"P6 2 2 255\n" + bytes(12))
            table = {"side_files_library": {"package": "libopenjp2-7", "version": "1.0"},
                     "side_files": ["coded_Y.jpc"],
                     "sizes": {"vesk": {bench.file_digest(source): {"input": "image.ppm", "code.bin": 10,
                                                                     "coded_Y.jpc": 20}}}}
            path = os.path.join(folder, "expected.json")
            with open(path, "w") as f:
                json.dump(table, f)
            expected = bench.ExpectedSizes(path)
            cases = [
                ("sizes as pinned", "vesk", "1.0", {"code.bin": 10, "coded_Y.jpc": 20}, 0, 0),
                ("code file one byte longer", "vesk", "1.0", {"code.bin": 11, "coded_Y.jpc": 20}, 1, 0),
                ("side file differs, same library", "vesk", "1.0", {"code.bin": 10, "coded_Y.jpc": 21}, 1, 0),
                ("side file differs, other library", "vesk", "2.0", {"code.bin": 10, "coded_Y.jpc": 21}, 0, 1),
                ("code file differs, other library", "vesk", "2.0", {"code.bin": 9, "coded_Y.jpc": 20}, 1, 0),
                ("a file the table lacks", "vesk", "1.0", {"code.bin": 10, "coded_Y.jpc": 20, "x": 1}, 1, 0),
                ("input the table does not know", "tolva", "1.0", {"code.tolva": 5}, 0, 1),
            ]
            for name, codec, library, sizes, faults, notes in cases:
                with self.subTest(name):
                    expected.library_found = library
                    found = expected.compare(codec, bench.file_digest(source), "image.ppm", sizes)
                    self.assertEqual((len(found[0]), len(found[1])), (faults, notes), found)


def built_programs():
    """The first folder that holds every program the benchmark runs, or None."""
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    candidates = [os.environ["BENCH_BIN"]] if os.environ.get("BENCH_BIN") else [
        os.path.join(repo, "build", "release", "bin"), os.path.join(repo, "build", "bench-release", "bin")]
    programs = {p for targets in bench.BUILD_TARGETS.values() for p in targets}
    for folder in candidates:
        if all(os.access(os.path.join(folder, p), os.X_OK) for p in programs):
            return os.path.abspath(folder)
    return None


class SamplesAlone(unittest.TestCase):
    """The script and its table copied into a folder with samples/ and no ../shared/data beside
    it, which is what a fresh clone without the data set is to the benchmark."""

    def setUp(self):
        self.bin = built_programs()
        if self.bin is None:
            self.skipTest("no built programs (set BENCH_BIN, or build build/release)")
        self.folder = tempfile.TemporaryDirectory(prefix="bench-clone-")
        self.repo = os.path.join(self.folder.name, "clone")
        source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        os.makedirs(os.path.join(self.repo, "bench"))
        for name in ("bench.py", "expected_sizes.json"):
            shutil.copy(os.path.join(source, "bench", name), os.path.join(self.repo, "bench", name))
        shutil.copytree(os.path.join(source, "samples"), os.path.join(self.repo, "samples"))
        self.table = os.path.join(self.repo, "bench", "expected_sizes.json")

    def tearDown(self):
        self.folder.cleanup()

    def bench(self, *arguments):
        return subprocess.run([sys.executable, os.path.join(self.repo, "bench", "bench.py"), "--bin", self.bin]
                              + list(arguments), capture_output=True, text=True, timeout=600,
                              stdin=subprocess.DEVNULL)

    def test_quick_benchmark(self):
        peers = [p for p in ("opj_compress", "cjxl", "cwebp") if shutil.which(p)]
        if not peers:
            self.skipTest("none of the peer image tools is installed")
        run = self.bench("--quick")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("measuring the samples in samples/", run.stderr)
        # The own codec and every installed peer restore both samples.
        self.assertEqual(run.stdout.count("identical (1 of 1)"), 2 * (1 + len(peers)), run.stdout)

    def test_size_check_and_rewrite(self):
        """A wrong size and a missing entry fail the check; the rewrite restores the pinned table
        byte for byte, and printed exactly those two changes."""
        with open(self.table) as f:
            pinned = f.read()
        table = json.loads(pinned)
        vesk = next(e for e in table["sizes"]["vesk"].values() if e["input"] == "sample.ppm")
        vesk["code.bin"] += 1
        with open(os.path.join(self.repo, "samples", "sample.pgm"), "rb") as a, \
                open(os.path.join(self.repo, "samples", "sample.ppm"), "rb") as b:
            joined = hashlib.sha256(a.read() + b.read()).hexdigest()
        pramo = table["sizes"]["pramo"].pop(joined)
        with open(self.table, "w") as f:
            json.dump(table, f)

        # --data naming a missing folder is a clone without the shared data: the samples alone.
        missing = os.path.join(self.folder.name, "no-data")
        check = self.bench("--check-sizes", "--data", missing)
        self.assertEqual(check.returncode, 1, check.stderr)
        self.assertIn("vesk on sample.ppm: code.bin is %d bytes, expected %d" % (vesk["code.bin"] - 1, vesk["code.bin"]),
                      check.stderr)
        self.assertIn("pramo on all 2 concatenated: an input the table does not know", check.stderr)

        rewrite = self.bench("--write-expected", "--data", missing)
        self.assertEqual(rewrite.returncode, 0, rewrite.stderr)
        self.assertEqual(rewrite.stdout.splitlines(), [
            "vesk sample.ppm: code.bin %d -> %d" % (vesk["code.bin"], vesk["code.bin"] - 1),
            "pramo all 2 concatenated: new entry, code.pramo %d" % pramo["code.pramo"]])
        with open(self.table) as f:
            self.assertEqual(f.read(), pinned, "the rewritten table is not the pinned one")
        check = self.bench("--check-sizes", "--data", missing)
        self.assertEqual(check.returncode, 0, check.stderr)


if __name__ == "__main__":
    unittest.main()
